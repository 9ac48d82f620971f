#pragma once
// The main frame's two small modal dialogs: the question before leaving a room for
// another, and the wait dialog shown while a room is entered or left.
#include <QPixmap>
#include <QString>

#include <string>

#include "platform/ui/AppWindow.h"

class QFontMetrics;
class QLabel;
class CBitmapButtonEx;
class CPictureEx;

// A line of a message as it fits width in that font. A line with a path (a '/') keeps its
// file name, the part from its last '/' on: whole folders are left out from the end of the
// path first, and only a file name too wide alone is shortened in its middle. Any other line
// too wide is shortened in its middle.
QString FittedMessageLine(const QString& line, const QFontMetrics& metrics, int width);

// "您现在已经处于房间中，是否退出？" on bitmap 314, with the bitmap buttons "确定" (1) and
// "取消" (2); Esc is 2. With another text and no cancel button it tells the user something. It
// opens on the middle of its parent's window (tav::ui::OpenWithOwner, ExecWithOwner).
class CQueryDialog : public tav::ui::AppDialog {
public:
    static constexpr const char* kQuestion = "您现在已经处于房间中，是否退出？";
    explicit CQueryDialog(QWidget* parent = nullptr, const std::string& text = kQuestion, bool cancel = true);
    void reject() override { done(tav::ui::IDCANCEL); }

    // The question, not yet shown; it goes once answered. Its result: 1 (OK: leave the open
    // room) or 2 (cancel).
    static CQueryDialog* Question(QWidget* parent);
    // Shows the text with "确定" over the parent, modal to it, until the user answers (once the
    // parent's window is on the screen: tav::ui::OpenWithOwner); returns at once. A text already
    // waiting for its answer there is not shown twice.
    static void Tell(QWidget* parent, const std::string& text);
    // The same message, not yet shown, for a caller that runs it and may take it back; null
    // when the same text waits for its answer there already.
    static CQueryDialog* Warning(QWidget* parent, const std::string& text);
    const std::string& Text() const { return m_strText; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    // Marks the dialog as telling its text over the parent; false when the same text is told
    // there already.
    bool TellOnce(QWidget* parent);

    std::string m_strText;
    bool m_bTelling = false;  // told over its parent, not answered yet
    QPixmap m_back;
    CBitmapButtonEx* m_pOk;
    CBitmapButtonEx* m_pCancel;
    QLabel* m_pText;
};

// Found by its title "Q507WaitDialog". Without a picture it shows "BMP/wait.gif" (entering);
// with one it is in leave mode and posts WM_LEAVE_ROOM to the main frame once shown, so the
// room is left while the dialog is up. It plays its picture while it is shown, and stays on
// the middle of its parent (placed there as it opens), also when the window manager places the
// parent only after the dialog has shown. WM_CLOSE ends it as Esc does.
class CWaitDialog : public tav::ui::AppDialog {
public:
    static constexpr const char* kTitle = "Q507WaitDialog";
    explicit CWaitDialog(QWidget* parent = nullptr);
    ~CWaitDialog() override;

    // The dialog, not yet shown, that goes once it is closed.
    static CWaitDialog* Make(QWidget* parent, const std::string& picture);

    void SetPicture(const std::string& path) { m_strPicture = path; }
    bool LeaveMode() const { return m_bLeave; }
    const std::string& Picture() const { return m_strPicture; }
    CPictureEx* PictureControl() const { return m_pPicture; }
    intptr_t OnAppMessage(const tav::ui::AppMessage& m) override;

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    CPictureEx* m_pPicture;
    std::string m_strPicture;
    bool m_bLeave = false;
    bool m_bLoaded = false;  // the picture is chosen and loaded (at the first show)
    bool m_bPosted = false;
};
