/*
 * Draws a percentage bar from two bitmaps with a centred label; SetPos only stores the clamped
 * value, so the owner must repaint.
 */
#include "client/skin/ProgressStatic.h"

#include <QPainter>

#include <algorithm>

#include "client/skin/Q507CtrlEx.h"

CProgressStatic::CProgressStatic(QWidget* parent) : QWidget(parent), m_font(Q507Font("宋体", 14)) {}

void CProgressStatic::SetBitmaps(const QPixmap& rest, const QPixmap& done) {
    m_rest = rest;
    m_done = done;
}

void CProgressStatic::SetPos(int pos) { m_nPos = std::clamp(pos, 0, 100); }

void CProgressStatic::paintEvent(QPaintEvent*) {
    if (m_rest.isNull() || m_done.isNull()) return;
    // The done bitmap covers width*pos/100 pixels from the left and the rest bitmap starts there;
    // at width 200 and position 30, fill is 60.
    const int fill = width() * m_nPos / 100;
    QPainter p(this);
    if (fill > 0) p.drawPixmap(QPoint(0, 0), m_done, QRect(0, 0, fill, m_done.height()));
    if (m_rest.width() > fill) p.drawPixmap(QPoint(fill, 0), m_rest, QRect(0, 0, m_rest.width() - fill, m_rest.height()));
    p.setFont(m_font);
    p.drawText(QRect(0, 0, width(), height()), Qt::AlignHCenter | Qt::AlignTop, Text());
}
