#include "platform/ui/AppWindow.h"

#include <QApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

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

// Gives a dialog that opens its size, as the toolkit would give it when showing it, and its place
// on the middle of its owner (of the screen without one), while its window is not mapped.
void PlaceDialog(QWidget* dialog) {
    dialog->ensurePolished();
    if (QLayout* layout = dialog->layout()) layout->activate();
    if (!dialog->testAttribute(Qt::WA_Resized)) dialog->adjustSize();
    if (OwnerOf(dialog)) {
        CentreOnOwner(dialog);
    } else if (QScreen* screen = dialog->screen()) {
        dialog->setGeometry(QRect(screen->availableGeometry().center() - dialog->rect().center(), dialog->size()));
    }
}

// Keeps a window of ours (the subject) with its owners: it opens once every owner is on the
// screen, and an owner that goes off the screen (minimised or hidden) takes it off the screen
// until every owner is back. The link goes with the subject; it ends when the subject is
// answered, closed or hidden by the program, and then tells `ended`.
class OwnerLink : public QObject {
public:
    enum class Kind { kWindowModal, kModal, kTool };

    OwnerLink(QWidget* subject, Kind kind) : QObject(subject), subject_(subject), kind_(kind) {
        subject_->installEventFilter(this);
        if (auto* dialog = qobject_cast<QDialog*>(subject_)) connect(dialog, &QDialog::finished, this, [this] { End(); });
        for (QWidget* owner = OwnerOf(subject_); owner; owner = OwnerOf(owner)) {
            owners_.emplace_back(owner);
            owner->installEventFilter(this);
        }
        WatchHandles();
    }

    // The subject's link that still runs, or null.
    static OwnerLink* Of(const QWidget* subject) {
        for (QObject* child : subject->children()) {
            if (auto* link = dynamic_cast<OwnerLink*>(child); link && !link->done_) return link;
        }
        return nullptr;
    }
    static OwnerLink* For(QWidget* subject, Kind kind) {
        OwnerLink* link = Of(subject);
        if (!link) link = new OwnerLink(subject, kind);
        link->kind_ = kind;
        return link;
    }

    // Shows the subject now when its owners are on the screen; otherwise it waits for them.
    void Want() { Update(); }

    std::function<void()> ended;

protected:
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (done_) return false;
        if (obj == subject_) {
            // Closed before it could open, or hidden by the program: it is done. (A minimised
            // owner's windows get spontaneous hides of their own.)
            if ((e->type() == QEvent::Close && !subject_->isVisible()) ||
                (e->type() == QEvent::Hide && !e->spontaneous() && !hiding_))
                End();
            return false;
        }
        switch (e->type()) {
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::WindowStateChange:
            case QEvent::Expose:  // the window system's map comes as an expose of the owner's window
                Update();
                break;
            default:
                break;
        }
        return false;
    }

private:
    // An owner's window may get its handle only when it is first shown.
    void WatchHandles() {
        for (const QPointer<QWidget>& owner : owners_) {
            QWindow* handle = owner ? owner->windowHandle() : nullptr;
            if (!handle) continue;
            bool known = false;
            for (const QPointer<QWindow>& h : handles_) known = known || h == handle;
            if (known) continue;
            handles_.emplace_back(handle);
            handle->installEventFilter(this);
        }
    }

    void Update() {
        if (done_) return;
        WatchHandles();
        if (OwnersOnScreen(subject_)) {
            if (!subject_->isVisible() && (!opened_ || away_)) Show();
        } else if (subject_->isVisible()) {
            // Also with a minimised owner: the window manager iconifies the subject with it only
            // when the subject was mapped before, and one mapped while it iconifies the owner
            // would stand alone on the desktop.
            hiding_ = true;
            subject_->hide();
            hiding_ = false;
            away_ = true;
        }
    }

    void Show() {
        const bool first = !opened_;
        opened_ = true;
        away_ = false;
        // Iconified with an owner before it was taken off the screen: shown so, the window manager
        // would iconify the owner with it again.
        if (subject_->isMinimized()) subject_->setWindowState(subject_->windowState() & ~Qt::WindowMinimized);
        if (kind_ != Kind::kTool) PlaceDialog(subject_);
        if (kind_ == Kind::kWindowModal && first) {
            static_cast<QDialog*>(subject_)->open();
            return;
        }
        if (kind_ == Kind::kModal && first && subject_->windowModality() == Qt::NonModal)
            subject_->setWindowModality(Qt::ApplicationModal);
        subject_->show();
    }

    void End() {
        if (done_) return;
        done_ = true;
        subject_->removeEventFilter(this);
        for (const QPointer<QWidget>& owner : owners_) {
            if (owner) owner->removeEventFilter(this);
        }
        for (const QPointer<QWindow>& handle : handles_) {
            if (handle) handle->removeEventFilter(this);
        }
        std::function<void()> f = std::move(ended);
        ended = nullptr;
        deleteLater();
        if (f) f();
    }

    QWidget* subject_;
    Kind kind_;
    std::vector<QPointer<QWidget>> owners_;
    std::vector<QPointer<QWindow>> handles_;
    bool opened_ = false;  // shown at least once
    bool away_ = false;    // taken off the screen with an owner
    bool hiding_ = false;
    bool done_ = false;
};

bool g_ending = false;

}  // namespace

bool OffScreen(const QWidget* window) {
    if (!window->isVisible() || window->isMinimized()) return true;
    const QWindow* handle = window->windowHandle();
    return !handle || !handle->isExposed();
}

bool OwnersOnScreen(const QWidget* window) {
    for (const QWidget* owner = OwnerOf(window); owner; owner = OwnerOf(owner)) {
        if (OffScreen(owner)) return false;
    }
    return true;
}

void OpenWithOwner(QDialog* dialog) { OwnerLink::For(dialog, OwnerLink::Kind::kWindowModal)->Want(); }

int ExecWithOwner(QDialog* dialog) {
    QPointer<QDialog> guard(dialog);
    QEventLoop loop;
    bool ended = false;
    OwnerLink* link = OwnerLink::For(dialog, OwnerLink::Kind::kModal);
    link->ended = [&] {
        ended = true;
        loop.quit();
    };
    QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
    link->Want();
    if (!ended && guard) loop.exec(QEventLoop::DialogExec);
    if (!guard) return QDialog::Rejected;
    // The program ended first: the link must not call into this frame any more.
    if (OwnerLink* still = OwnerLink::Of(dialog)) {
        still->ended = nullptr;
        delete still;
    }
    return dialog->result();
}

void ShowWithOwner(QWidget* window) { OwnerLink::For(window, OwnerLink::Kind::kTool)->Want(); }

void HideWithOwner(QWidget* window) {
    delete OwnerLink::Of(window);
    window->hide();
}

bool ShowPending(const QWidget* window) { return OwnerLink::Of(window) && !window->isVisible(); }

void RestoreWindow(QWidget* window) {
    if (!window->isVisible() || !OffScreen(window)) return;
    const Qt::WindowStates state = window->windowState();
    // A toolkit that thinks the window back asks nothing more of the window system: it is told
    // the window is minimised first, so that the restore is asked for again.
    if (!(state & Qt::WindowMinimized)) window->setWindowState(state | Qt::WindowMinimized);
    window->setWindowState(state & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

void EndProgram(int code) {
    g_ending = true;
    QCoreApplication::exit(code);
}

bool ProgramEnding() { return g_ending; }

MessageBox::MessageBox(QWidget* parent, const std::string& text, const std::string& caption,
                       MessageBoxButtons buttons)
    : AppDialog(parent) {
    setWindowTitle(QString::fromStdString(caption));
    auto* label = new QLabel(this);
    // Texts from outside (a server's error, a page) are shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(text));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long text wraps at half the screen's width, at most 500 pixels, as the toolkit's box does.
    const QScreen* screen = this->screen();
    const int wrap = std::min(screen ? screen->availableGeometry().width() / 2 : 500, 500);
    if (label->sizeHint().width() > wrap) {
        label->setWordWrap(true);
        label->setFixedWidth(wrap);
    }
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto add = [&](const char* name, int answer) {
        auto* button = new QPushButton(QString::fromUtf8(name), this);
        connect(button, &QPushButton::clicked, this, [this, answer] { done(answer); });
        row->addWidget(button);
        buttons_.push_back(button);
        escape_ = answer;
    };
    switch (buttons) {
        case MB_OK: add("确定", IDOK); break;
        case MB_OKCANCEL:
            add("确定", IDOK);
            add("取消", IDCANCEL);
            break;
        case MB_YESNO:
            add("是", IDYES);
            add("否", IDNO);
            break;
    }
    buttons_.front()->setDefault(true);
    buttons_.front()->setFocus();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addLayout(row);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void MessageBox::reject() { done(escape_); }

QDialog* MakeMessageBox(QWidget* parent, const std::string& text, const std::string& caption,
                        MessageBoxButtons buttons) {
    return new MessageBox(parent, text, caption, buttons);
}

int AppMessageBox(QWidget* parent, const std::string& text, const std::string& caption, MessageBoxButtons buttons) {
    // On the heap: a parent that goes while the box waits takes the box with it.
    QPointer<QDialog> box = MakeMessageBox(parent, text, caption, buttons);
    const int answer = ExecWithOwner(box);
    delete box.data();
    if (buttons == MB_OK) return IDOK;
    // Unanswered (the box went, or the program ends): no.
    if (answer == IDOK || answer == IDYES) return answer;
    return buttons == MB_YESNO ? IDNO : IDCANCEL;
}

void CentreOnOwner(QWidget* window) {
    // The window's own area, not the frame a window manager may put around it: with no frame to
    // add, the toolkit creates the window where it then stands.
    if (QWidget* owner = OwnerOf(window))
        window->setGeometry(QRect(owner->frameGeometry().center() - window->rect().center(), window->size()));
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
