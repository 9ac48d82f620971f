#pragma once
// A one-line edit drawn on a bitmap with a button in it: bitmap 315 while empty, 316
// while it holds text. A click on the button sends a message (WM_HEAD_SEARCH by default)
// to the window to notify, when there is text (or when it works empty).
#include <QLineEdit>
#include <QPixmap>
#include <QRect>

#include <cstdint>

namespace tav::ui {
class MessageTarget;
}

class CEditWithButton : public QLineEdit {
    Q_OBJECT

public:
    explicit CEditWithButton(QWidget* parent = nullptr);

    // Rectangles in the control's own coordinates.
    void SetTextRect(const QRect& r) { m_textRect = r; }
    void SetButtonRect(const QRect& r) { m_buttonRect = r; }
    QRect TextRect() const { return m_textRect; }
    QRect ButtonRect() const { return m_buttonRect; }
    void SetMessage(uint32_t msg) { m_nMessage = msg; }
    // Null: the parent (when it is a message window).
    void SetNotify(tav::ui::MessageTarget* target) { m_pNotify = target; }
    void SetWorksWhenEmpty(bool on) { m_bWorksWhenEmpty = on; }
    // Sizes the control to the bitmap of its state and puts the text into the text rectangle.
    void Layout();
    // The bitmap of the current state.
    const QPixmap& CurrentBitmap() const;

protected:
    void paintEvent(QPaintEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    QPixmap m_empty, m_full;
    QRect m_textRect, m_buttonRect;
    uint32_t m_nMessage;
    tav::ui::MessageTarget* m_pNotify = nullptr;
    bool m_bWorksWhenEmpty = false;
    bool m_bInLayout = false;
};
