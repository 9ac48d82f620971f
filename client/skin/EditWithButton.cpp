/*
 * Draws the state bitmap under a transparent line edit, keeps the control sized to that bitmap
 * with the text held inside the text rectangle by margins, and turns a left click released on the
 * button rectangle into an application message.
 */
#include "client/skin/EditWithButton.h"

#include <QMouseEvent>
#include <QPainter>

#include "platform/ui/AppWindow.h"

CEditWithButton::CEditWithButton(QWidget* parent)
    : QLineEdit(parent),
      m_empty(QStringLiteral(":/bitmaps/315.bmp")),
      m_full(QStringLiteral(":/bitmaps/316.bmp")),
      m_nMessage(tav::ui::WM_HEAD_SEARCH) {
    setFrame(false);
    setMouseTracking(true);
    // The bitmap is the background; the edit's own panel stays transparent.
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
    // The bitmap, and so the size, depends on whether there is text, so each text change lays out
    // again.
    connect(this, &QLineEdit::textChanged, this, [this] { Layout(); });
}

const QPixmap& CEditWithButton::CurrentBitmap() const { return text().isEmpty() ? m_empty : m_full; }

void CEditWithButton::Layout() {
    // Nothing is laid out until a text rectangle is set; the flag stops the resizeEvent that
    // resize can raise from entering Layout again.
    if (m_textRect.isEmpty() || m_bInLayout) return;
    m_bInLayout = true;
    resize(CurrentBitmap().size());
    // QRect right and bottom are inclusive, hence the -1: width 200 with a right edge at 169
    // leaves a right margin of 30.
    setTextMargins(m_textRect.left(), m_textRect.top(), width() - m_textRect.right() - 1,
                   std::max(0, height() - m_textRect.bottom() - 1));
    m_bInLayout = false;
    update();
}

void CEditWithButton::paintEvent(QPaintEvent* e) {
    {
        QPainter p(this);
        p.drawPixmap(0, 0, CurrentBitmap());
    }
    QLineEdit::paintEvent(e);
}

void CEditWithButton::keyPressEvent(QKeyEvent* e) {
    update();
    QLineEdit::keyPressEvent(e);
}

void CEditWithButton::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && m_buttonRect.contains(e->position().toPoint()) &&
        (!text().isEmpty() || m_bWorksWhenEmpty)) {
        tav::ui::MessageTarget* target = m_pNotify ? m_pNotify : dynamic_cast<tav::ui::MessageTarget*>(parentWidget());
        if (target) tav::ui::SendAppMessage(target, m_nMessage, 0, 0);
    }
    QLineEdit::mouseReleaseEvent(e);
}

void CEditWithButton::mouseMoveEvent(QMouseEvent* e) {
    setCursor(m_textRect.contains(e->position().toPoint()) ? Qt::IBeamCursor : Qt::ArrowCursor);
    QLineEdit::mouseMoveEvent(e);
}

void CEditWithButton::changeEvent(QEvent* e) {
    QLineEdit::changeEvent(e);
    if (e->type() == QEvent::FontChange) Layout();
}

void CEditWithButton::resizeEvent(QResizeEvent* e) {
    QLineEdit::resizeEvent(e);
    Layout();
}
