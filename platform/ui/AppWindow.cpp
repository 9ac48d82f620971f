#include "platform/ui/AppWindow.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QWindow>

#include <functional>
#include <mutex>
#include <unordered_map>

#include "platform/Instance.h"

namespace tav::ui {

namespace {

struct Entry {
    QWidget* widget;
    std::string title;
};

// Every live message target. Posting looks a target up under the lock, and a target
// leaves the table under the same lock before its widget is destroyed; Qt discards
// events still queued for a destroyed object.
std::mutex g_lock;
std::unordered_map<MessageTarget*, Entry>& Targets() {
    static auto* targets = new std::unordered_map<MessageTarget*, Entry>;
    return *targets;
}

}  // namespace

QEvent::Type AppMessageEventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

bool OnUiThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

MessageTarget::MessageTarget(QWidget* self) : widget_(self) {
    std::lock_guard lock(g_lock);
    Targets()[this] = Entry{self, {}};
}

MessageTarget::~MessageTarget() {
    // The beacon's thread posts to us: stop it first.
    beacon_.reset();
    std::lock_guard lock(g_lock);
    Targets().erase(this);
}

intptr_t MessageTarget::OnAppMessage(const AppMessage& m) {
    if (m.msg == WM_CLOSE) {
        widget_->close();
    } else if (m.msg == WM_APP_RESTORE) {
        RestoreWindow(widget_);
    } else if (m.msg == WM_SYSCOMMAND) {
        // There is no context help here: SC_CONTEXTHELP does nothing.
        switch (m.wParam & 0xFFF0) {
            case SC_MINIMIZE: widget_->showMinimized(); break;
            case SC_MAXIMIZE: widget_->showMaximized(); break;
            case SC_RESTORE: widget_->showNormal(); break;
            case SC_CLOSE: widget_->close(); break;
            default: break;
        }
    }
    return 0;
}

void MessageTarget::SetAppTitle(const std::string& title, bool announce) {
    widget_->setWindowTitle(QString::fromStdString(title));
    {
        std::lock_guard lock(g_lock);
        Targets()[this].title = title;
    }
    beacon_.reset();
    if (announce) {
        auto beacon = std::make_unique<tav::WindowBeacon>();
        if (beacon->Open(title, [this] { PostAppMessage(this, WM_APP_RESTORE); })) beacon_ = std::move(beacon);
    }
}

std::string MessageTarget::AppTitle() const {
    std::lock_guard lock(g_lock);
    auto it = Targets().find(const_cast<MessageTarget*>(this));
    return it == Targets().end() ? std::string() : it->second.title;
}

bool MessageTarget::Announced() const { return beacon_ != nullptr; }

bool PostAppMessage(MessageTarget* target, uint32_t msg, uint64_t wParam, int64_t lParam, std::string text) {
    if (!target) return false;
    std::lock_guard lock(g_lock);
    auto it = Targets().find(target);
    if (it == Targets().end()) return false;
    QCoreApplication::postEvent(it->second.widget,
                                new AppMessageEvent(AppMessage{msg, wParam, lParam, std::move(text)}));
    return true;
}

bool PostAppMessageToTitle(const std::string& title, uint32_t msg, uint64_t wParam, int64_t lParam,
                           std::string text) {
    std::lock_guard lock(g_lock);
    for (auto& [target, entry] : Targets()) {
        if (entry.title == title) {
            QCoreApplication::postEvent(entry.widget,
                                        new AppMessageEvent(AppMessage{msg, wParam, lParam, std::move(text)}));
            return true;
        }
    }
    return false;
}

intptr_t SendAppMessage(MessageTarget* target, uint32_t msg, uint64_t wParam, int64_t lParam, std::string text) {
    if (!target || !OnUiThread()) return -1;
    {
        std::lock_guard lock(g_lock);
        if (!Targets().count(target)) return -1;
    }
    return target->OnAppMessage(AppMessage{msg, wParam, lParam, std::move(text)});
}

MessageTarget* FindAppWindow(const std::string& title) {
    if (!OnUiThread()) return nullptr;
    std::lock_guard lock(g_lock);
    for (auto& [target, entry] : Targets()) {
        if (entry.title == title) return target;
    }
    return nullptr;
}

bool AppWindowExists(const std::string& title) {
    {
        std::lock_guard lock(g_lock);
        for (auto& [target, entry] : Targets()) {
            if (entry.title == title) return true;
        }
    }
    return tav::WindowExists(title);
}

bool RestoreAppWindow(const std::string& title) {
    if (PostAppMessageToTitle(title, WM_APP_RESTORE)) return true;
    return tav::RequestWindowRestore(title);
}

namespace {

QWidget* OwnerOf(const QWidget* window) {
    QWidget* parent = window->parentWidget();
    return parent ? parent->window() : nullptr;
}

// Waits until an owner window is back on the screen, for a window that is to open over it
// (the subject), and then calls back. It goes with the subject; a close of the subject while
// it waits ends the wait with the other call.
class OwnerWatch : public QObject {
public:
    OwnerWatch(QWidget* subject, QWidget* owner, std::function<void()> back, std::function<void()> closed = {})
        : QObject(subject),
          subject_(subject),
          owner_(owner),
          handle_(owner->windowHandle()),
          back_(std::move(back)),
          closed_(std::move(closed)) {
        owner_->installEventFilter(this);
        // The window system's map comes as an expose of the owner's window.
        if (handle_) handle_->installEventFilter(this);
        subject_->installEventFilter(this);
    }

    static OwnerWatch* Of(QWidget* subject) {
        for (QObject* child : subject->children()) {
            if (auto* watch = dynamic_cast<OwnerWatch*>(child)) return watch;
        }
        return nullptr;
    }

protected:
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (done_) return false;
        if ((obj == owner_ && e->type() == QEvent::WindowStateChange) ||
            (obj == handle_ && e->type() == QEvent::Expose)) {
            if (!OffScreen(owner_)) Finish(back_);
        } else if (obj == subject_ && e->type() == QEvent::Close && !subject_->isVisible()) {
            Finish(closed_);
        }
        return false;
    }

private:
    void Finish(std::function<void()>& call) {
        done_ = true;
        owner_->removeEventFilter(this);
        if (handle_) handle_->removeEventFilter(this);
        subject_->removeEventFilter(this);
        std::function<void()> f = std::move(call);
        deleteLater();
        if (f) f();
    }

    QWidget* subject_;
    QWidget* owner_;
    QPointer<QWindow> handle_;
    std::function<void()> back_, closed_;
    bool done_ = false;
};

}  // namespace

bool OffScreen(const QWidget* window) {
    if (window->isMinimized()) return true;
    const QWindow* handle = window->windowHandle();
    return window->isVisible() && handle && !handle->isExposed();
}

namespace {

// Shows the window now, or once its owner is back (once, however often asked while it waits).
void ShowOverOwner(QWidget* window, std::function<void()> show) {
    QWidget* owner = OwnerOf(window);
    if (!owner || !OffScreen(owner)) {
        show();
    } else if (!OwnerWatch::Of(window)) {
        new OwnerWatch(window, owner, std::move(show));
    }
}

}  // namespace

void OpenWithOwner(QDialog* dialog) {
    ShowOverOwner(dialog, [dialog] { dialog->open(); });
}

int ExecWithOwner(QDialog* dialog) {
    QWidget* owner = OwnerOf(dialog);
    if (owner && OffScreen(owner)) {
        QPointer<QDialog> guard(dialog);
        QEventLoop loop;
        bool back = false;
        QPointer<OwnerWatch> watch = new OwnerWatch(
            dialog, owner,
            [&] {
                back = true;
                loop.quit();
            },
            [&] { loop.quit(); });
        QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::DialogExec);
        delete watch.data();
        if (!guard) return QDialog::Rejected;
        if (!back) return dialog->result();
    }
    return dialog->exec();
}

void ShowWithOwner(QWidget* window) {
    ShowOverOwner(window, [window] { window->show(); });
}

void HideWithOwner(QWidget* window) {
    delete OwnerWatch::Of(window);
    window->hide();
}

void RestoreWindow(QWidget* window) {
    if (!OffScreen(window)) return;
    const Qt::WindowStates state = window->windowState();
    // A toolkit that thinks the window back asks nothing more of the window system: it is told
    // the window is minimised first, so that the restore is asked for again.
    if (!(state & Qt::WindowMinimized)) window->setWindowState(state | Qt::WindowMinimized);
    window->setWindowState(state & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

int AppMessageBox(QWidget* parent, const std::string& text, const std::string& caption, MessageBoxButtons buttons) {
    // On the heap: a parent that goes while the box waits takes the box with it.
    QPointer<QMessageBox> box = new QMessageBox(parent);
    box->setWindowTitle(QString::fromStdString(caption));
    // Texts from outside (a server's error, a page) are shown as they are, never as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(text));
    QAbstractButton* ok = nullptr;
    switch (buttons) {
        case MB_OK:
            ok = box->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
            break;
        case MB_OKCANCEL:
            ok = box->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
            box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
            break;
        case MB_YESNO:
            ok = box->addButton(QStringLiteral("是"), QMessageBox::YesRole);
            box->addButton(QStringLiteral("否"), QMessageBox::NoRole);
            break;
    }
    ExecWithOwner(box);
    const bool yes = box && box->clickedButton() == ok;
    delete box.data();
    if (buttons == MB_YESNO) return yes ? IDYES : IDNO;
    if (buttons == MB_OK) return IDOK;
    return yes ? IDOK : IDCANCEL;
}

void MakeFrameless(QWidget* window) {
    window->setWindowFlags(window->windowFlags() | Qt::Window | Qt::FramelessWindowHint);
}

void ToggleMaximized(QWidget* window) {
    if (window->isMaximized()) {
        window->showNormal();
    } else {
        window->showMaximized();
    }
}

namespace {

// Moves the caption's window. A window manager does it best (startSystemMove); bare X
// servers have none, and then the window follows the mouse by hand. The move starts only
// once the mouse has left the press point, so that the window manager does not take the
// second press of a double click.
class CaptionMover : public QObject {
public:
    explicit CaptionMover(QWidget* caption) : QObject(caption), caption_(caption) {}

protected:
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (obj != caption_) return false;
        QWidget* window = caption_->window();
        switch (e->type()) {
            case QEvent::MouseButtonPress: {
                auto* me = static_cast<QMouseEvent*>(e);
                if (me->button() != Qt::LeftButton) return false;
                pressed_ = true;
                manual_ = false;
                press_ = me->globalPosition().toPoint();
                grab_ = press_ - window->frameGeometry().topLeft();
                return true;
            }
            case QEvent::MouseMove: {
                auto* me = static_cast<QMouseEvent*>(e);
                if (!(me->buttons() & Qt::LeftButton)) return false;
                QPoint at = me->globalPosition().toPoint();
                if (pressed_ && (at - press_).manhattanLength() >= QApplication::startDragDistance()) {
                    pressed_ = false;
                    if (window->isMaximized()) return true;
                    QWindow* handle = window->windowHandle();
                    if (handle && handle->startSystemMove()) return true;
                    manual_ = true;
                }
                if (manual_) {
                    window->move(at - grab_);
                    return true;
                }
                return false;
            }
            case QEvent::MouseButtonRelease:
                pressed_ = manual_ = false;
                return false;
            case QEvent::MouseButtonDblClick:
                if (static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
                    pressed_ = manual_ = false;
                    ToggleMaximized(window);
                    return true;
                }
                return false;
            default:
                return false;
        }
    }

private:
    QWidget* caption_;
    bool pressed_ = false;
    bool manual_ = false;
    QPoint press_, grab_;
};

}  // namespace

void InstallCaptionMover(QWidget* caption) { caption->installEventFilter(new CaptionMover(caption)); }

}  // namespace tav::ui
