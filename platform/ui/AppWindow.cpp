#include "platform/ui/AppWindow.h"

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QThread>
#include <QWindow>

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
        if (widget_->isMinimized()) widget_->showNormal();
        widget_->raise();
        widget_->activateWindow();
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

// Opens a dialog once its owner is no longer minimised; it goes with the dialog.
class OpenWhenShown : public QObject {
public:
    OpenWhenShown(QDialog* dialog, QWidget* owner) : QObject(dialog), dialog_(dialog), owner_(owner) {
        owner_->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (obj == owner_ && e->type() == QEvent::WindowStateChange && !owner_->isMinimized()) {
            owner_->removeEventFilter(this);
            dialog_->open();
            deleteLater();
        }
        return false;
    }

private:
    QDialog* dialog_;
    QWidget* owner_;
};

}  // namespace

void OpenWithOwner(QDialog* dialog) {
    QWidget* parent = dialog->parentWidget();
    if (parent && parent->window()->isMinimized()) {
        new OpenWhenShown(dialog, parent->window());
    } else {
        dialog->open();
    }
}

int AppMessageBox(QWidget* parent, const std::string& text, const std::string& caption, MessageBoxButtons buttons) {
    QMessageBox box(parent);
    box.setWindowTitle(QString::fromStdString(caption));
    box.setText(QString::fromStdString(text));
    QAbstractButton* ok = nullptr;
    QAbstractButton* cancel = nullptr;
    switch (buttons) {
        case MB_OK:
            ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
            break;
        case MB_OKCANCEL:
            ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
            cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
            break;
        case MB_YESNO:
            ok = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
            cancel = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
            break;
    }
    box.exec();
    bool yes = box.clickedButton() == ok;
    if (buttons == MB_YESNO) return yes ? IDYES : IDNO;
    if (buttons == MB_OK) return IDOK;
    (void)cancel;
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
