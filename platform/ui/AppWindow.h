#pragma once
// Windows of the client on Qt Widgets: application messages posted from any thread and
// delivered in order on the user-interface thread, windows found by title inside the
// process and across processes, message boxes, and frameless windows moved by a caption.
#include <QDialog>
#include <QEvent>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/AppMessages.h"

class QPushButton;

namespace tav {
class WindowBeacon;
}

namespace tav::ui {

struct AppMessage {
    uint32_t msg = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    // A poster's own copy of any text that goes with the message.
    std::string text;
};

// The receiving side of application messages. AppWindowT mixes it into a widget class.
class MessageTarget {
public:
    MessageTarget(const MessageTarget&) = delete;
    MessageTarget& operator=(const MessageTarget&) = delete;

    QWidget* Widget() const { return widget_; }

    // Runs on the user-interface thread. The default closes on WM_CLOSE and restores
    // a minimised window on WM_APP_RESTORE (RestoreWindow); WM_SYSCOMMAND minimises, maximises, restores or
    // closes; everything else returns 0.
    virtual intptr_t OnAppMessage(const AppMessage& m);

    // Sets the window title by which other windows find this one. With announce the
    // title is also visible to other processes of the user (one process at a time), and
    // their restore requests arrive as WM_APP_RESTORE.
    void SetAppTitle(const std::string& title, bool announce = false);
    std::string AppTitle() const;
    bool Announced() const;

protected:
    explicit MessageTarget(QWidget* self);
    virtual ~MessageTarget();

private:
    QWidget* widget_;
    std::unique_ptr<tav::WindowBeacon> beacon_;
};

// The event type that carries an AppMessage.
QEvent::Type AppMessageEventType();

class AppMessageEvent : public QEvent {
public:
    explicit AppMessageEvent(AppMessage m) : QEvent(AppMessageEventType()), message(std::move(m)) {}
    AppMessage message;
};

template <class Base>
class AppWindowT : public Base, public MessageTarget {
public:
    template <class... Args>
    explicit AppWindowT(Args&&... args) : Base(std::forward<Args>(args)...), MessageTarget(this) {}

protected:
    bool event(QEvent* e) override {
        if (e->type() == AppMessageEventType()) {
            OnAppMessage(static_cast<AppMessageEvent*>(e)->message);
            return true;
        }
        return Base::event(e);
    }
};

using AppWindow = AppWindowT<QWidget>;
using AppDialog = AppWindowT<QDialog>;

// Callable from any thread. Delivered on the user-interface thread after every message
// posted before it; dropped (false) when the target is gone or was never a live window.
bool PostAppMessage(MessageTarget* target, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
                    std::string text = {});
// Posts to the first live window of this process with that title; false when none.
bool PostAppMessageToTitle(const std::string& title, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
                           std::string text = {});
// A direct call on the user-interface thread only; from any other thread nothing is
// called and -1 returned (workers post).
intptr_t SendAppMessage(MessageTarget* target, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
                        std::string text = {});

// The live window of this process with that title, or null. User-interface thread only.
MessageTarget* FindAppWindow(const std::string& title);
// True when a window with that title exists here or is announced by another process.
bool AppWindowExists(const std::string& title);
// Asks the window with that title, here or in another process, to restore itself when
// minimised and come to the front. False when there is none.
bool RestoreAppWindow(const std::string& title);

bool OnUiThread();

// Message boxes with the classic results; buttons "确定", "取消", "是", "否". A box over a
// parent opens once the parent's window is on the screen (ExecWithOwner below).
enum MessageBoxButtons { MB_OK = 0, MB_OKCANCEL = 1, MB_YESNO = 4 };
enum MessageBoxResult { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };
int AppMessageBox(QWidget* parent, const std::string& text, const std::string& caption,
                  MessageBoxButtons buttons = MB_OK);
// Such a box, not yet shown, for a caller that runs it itself (and may take it back).
QDialog* MakeMessageBox(QWidget* parent, const std::string& text, const std::string& caption,
                        MessageBoxButtons buttons = MB_OK);

// The box behind both: its text as it is (never markup), its buttons in their order, the one that
// says yes first and the default. Its size follows from its text and buttons before it is shown
// (the toolkit's own message box sizes itself only once its window exists, which then moves
// under the window manager). Its result is the answer; Esc and closing answer as the last button.
class MessageBox : public AppDialog {
public:
    MessageBox(QWidget* parent, const std::string& text, const std::string& caption, MessageBoxButtons buttons);
    const std::vector<QPushButton*>& Buttons() const { return buttons_; }
    void reject() override;

private:
    std::vector<QPushButton*> buttons_;
    int escape_ = IDOK;
};

// Windows over an owner window. A window manager hands the activation of a window to its
// modal dialog, and so never brings back a minimised window under a dialog that stands alone
// on the desktop; a window of ours therefore opens over its owner only while the owner, and
// every owner above it, is on the screen, and otherwise once they are back. One that is up
// goes and comes with its owners: an owner that is minimised or hidden takes it off the screen
// until the owner is back. (A window manager iconifies an owner's windows with it only when they
// were mapped before it iconifies the owner; one mapped meanwhile would stand alone.) The owner
// is the window of the parent widget.
//
// A window gets its size and place before the toolkit creates and maps its window: one moved or
// resized in between is placed by the window manager while the toolkit may keep another place
// for it (the screen's corner), where a screen reader or an automation tool would look for it. A
// dialog opens on the middle of its owner as the owner stands then (of the screen without one);
// a tool window is placed by the caller before it is shown.
//
// True when a window is not on the screen: hidden, minimised, or shown but not mapped by the
// window system although the toolkit thinks it back (a restore the window manager refused).
bool OffScreen(const QWidget* window);
// True when every owner of the window (its owner, the owner's owner, ...) is on the screen.
bool OwnersOnScreen(const QWidget* window);
// Opens the dialog window-modal (QDialog::open) now, or once its owners are back; returns at once.
void OpenWithOwner(QDialog* dialog);
// Runs the dialog modally now, or once its owners are back, and returns its result. The wait
// runs an event loop of its own, as exec does, and ends when the dialog is answered, closed
// (also before it could open) or destroyed, or when the program ends; the result is then the
// dialog's as it stands (0 unless set; Rejected for a destroyed one).
int ExecWithOwner(QDialog* dialog);
// Shows a window that is not modal (a tool window) now, or once its owners are back; a later
// HideWithOwner takes back a show still waiting.
void ShowWithOwner(QWidget* window);
void HideWithOwner(QWidget* window);
// True while a show of the window waits for its owners (not yet shown, or away with a hidden owner).
bool ShowPending(const QWidget* window);
// Brings a window that is off the screen back, in the state it had before, and to the front;
// leaves a window on the screen, or one the program hides, as it is. The toolkit's own state
// is not trusted: after a restore the window manager refused it thinks the window back.
void RestoreWindow(QWidget* window);

// Ends the program's event loops (every modal wait with them) and remembers that it ends, for
// a caller whose wait returned to decide that nothing more is to be started.
void EndProgram(int code = 0);
bool ProgramEnding();

// Moves a window onto the middle of its owner (the window of its parent widget) as that stands
// now; a window without a parent stays where it is. For a window on the screen that follows its
// owner; a dialog that opens is placed by the calls above.
void CentreOnOwner(QWidget* window);

// A top-level window without the system frame.
void MakeFrameless(QWidget* window);
// Makes a caption widget move its top-level window when dragged (through the window
// manager when there is one, by hand otherwise) and toggle maximise on a double click.
void InstallCaptionMover(QWidget* caption);
void ToggleMaximized(QWidget* window);

}  // namespace tav::ui
