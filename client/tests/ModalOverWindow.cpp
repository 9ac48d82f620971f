// A window of another program, modal and transient for the X window whose id is the argument:
// the window manager then hands every activation of that window to this one. Prints
// "ready <own window id>" once it is on the screen, and stays until it is ended.
#include <QExposeEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>

#include <cstdio>
#include <cstdlib>

namespace {

class ModalWindow : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(QPoint(0, 0), size()), QColor(180, 40, 40));
    }
    void exposeEvent(QExposeEvent* e) override {
        QRasterWindow::exposeEvent(e);
        if (isExposed() && !told_) {
            told_ = true;
            std::printf("ready %llu\n", static_cast<unsigned long long>(winId()));
            std::fflush(stdout);
        }
    }

private:
    bool told_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <X window id>\n", argv[0]);
        return 2;
    }
    QWindow* owner = QWindow::fromWinId(static_cast<WId>(std::strtoull(argv[1], nullptr, 0)));
    ModalWindow window;
    window.setTitle(QStringLiteral("TavModalOverWindow"));
    // Only a dialog gets WM_TRANSIENT_FOR from the toolkit.
    window.setFlags(Qt::Dialog);
    window.resize(320, 120);
    window.setTransientParent(owner);
    window.setModality(Qt::ApplicationModal);
    window.show();
    return app.exec();
}
