/*
 * Paints a button from one of two halves of a bitmap, switching halves and repainting only when
 * the hover state changes.
 */
#include "client/skin/BitmapButtonEx.h"

#include <QPainter>

CBitmapButtonEx::CBitmapButtonEx(QWidget* parent) : QPushButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
    setFocusPolicy(Qt::NoFocus);
}

void CBitmapButtonEx::SetBitmap(const QPixmap& bitmap) {
    m_bitmap = bitmap;
    update();
}

bool CBitmapButtonEx::LoadBitmap(const QString& path) {
    QPixmap pm(path);
    SetBitmap(pm);
    return !pm.isNull();
}

void CBitmapButtonEx::paintEvent(QPaintEvent*) {
    if (m_bitmap.isNull()) return;
    const int half = m_bitmap.width() / 2;
    QPainter p(this);
    // Only the bitmap is painted, never the base button; an 80-pixel-wide bitmap draws source x 0
    // to 39 normally and 40 to 79 while hovered.
    p.drawPixmap(QPoint(0, 0), m_bitmap, QRect(m_bHover ? half : 0, 0, half, m_bitmap.height()));
}

void CBitmapButtonEx::enterEvent(QEnterEvent* e) {
    QPushButton::enterEvent(e);
    if (!m_bHover) {
        m_bHover = true;
        update();
    }
}

void CBitmapButtonEx::leaveEvent(QEvent* e) {
    QPushButton::leaveEvent(e);
    if (m_bHover) {
        m_bHover = false;
        update();
    }
}
