// Plain stand-ins of the frame's parts: a hall and a notice line without web pages, and
// dialogs that say they are not there yet.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>

#include <pugixml.hpp>

#include "client/ui/FrameParts.h"
#include "client/ui/MainFrame.h"
#include "platform/ui/AppWindow.h"
#include "platform/ui/FlashXml.h"

namespace {

// Serves as the hall with a plain label: script calls and navigation only change the label text.
class PlainHallView : public QLabel, public IHallView {
public:
    explicit PlainHallView(QWidget* parent) : QLabel(parent) {
        setObjectName("HallView");
        setAlignment(Qt::AlignCenter);
        setWordWrap(true);
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, QColor(250, 248, 252));
        setPalette(pal);
        Show(QStringLiteral("大厅\n（网页视图尚未接入）"));
    }
    QWidget* Widget() override { return this; }
    // Returns a default RoomLinkInfo member that nothing in this class fills.
    RoomLinkInfo& LinkInfo() override { return link_; }
    void CallScriptFunction(const std::string& function, const std::string& argument) override {
        Show(QStringLiteral("大厅\n%1(%2)").arg(QString::fromStdString(function), QString::fromStdString(argument)));
    }
    void Navigate(const std::string& url) override {
        Show(QStringLiteral("大厅\n%1").arg(QString::fromStdString(url)));
    }

private:
    void Show(const QString& text) { setText(text); }
    RoomLinkInfo link_;
};

// Serves as the notice line with a label; each notice replaces the previous one.
class PlainNoticeView : public QLabel, public INoticeView {
public:
    explicit PlainNoticeView(QWidget* parent) : QLabel(parent) {
        setObjectName("NoticeView");
        setIndent(8);
        setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    }
    QWidget* Widget() override { return this; }
    void ReceiveNotice(const std::string& text) override { setText(QString::fromStdString(text)); }
};

}  // namespace

// The frame becomes the Qt parent, so the view shows inside the frame.
std::unique_ptr<IHallView> MakePlainHallView(CMainFrame& frame) { return std::make_unique<PlainHallView>(&frame); }

std::unique_ptr<INoticeView> MakePlainNoticeView(CMainFrame& frame) {
    return std::make_unique<PlainNoticeView>(&frame);
}

namespace {

// A message nobody waits for: it opens over the frame and goes once answered.
void OpenPlainMessage(QWidget* parent, const std::string& text, const std::string& caption) {
    QDialog* box = tav::ui::MakeMessageBox(parent, text, caption);
    // deleteLater on finished frees the box once it is answered, so no caller has to keep or
    // delete it.
    QObject::connect(box, &QDialog::finished, box, &QObject::deleteLater);
    tav::ui::OpenWithOwner(box);
}

}  // namespace

void ShowPlainSystemCheck(QWidget* parent) { OpenPlainMessage(parent, "系统检测尚未提供。", "系统检测"); }

void ShowPlainOptions(QWidget* parent) { OpenPlainMessage(parent, "设置尚未提供。", "设置"); }
