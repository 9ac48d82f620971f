/*
 * Shared placement for caption controls: skin anchor words map to indices, and anchors to
 * positions in the bar. The mixin stores each control's anchor, offsets, size and id, and once
 * there is a widget the id lives in its object name.
 */
#include "client/skin/Q507CtrlEx.h"

#include <QWidget>

#include <cstring>

int Q507AlignFromWord(const char* word) {
    static const char* const words[] = {"left",    "right",     "top",        "bottom",       "topleft",     "topcenter",
                                        "topright", "center",   "bottomleft", "bottomcenter", "bottomright"};
    for (int i = 0; i < static_cast<int>(std::size(words)); ++i) {
        // A null or unknown word falls through to left; the index order matches Q507Align.
        if (word && std::strcmp(word, words[i]) == 0) return i;
    }
    return kAlignLeft;
}

QPoint Q507AnchorPosition(int align, QPoint offset, QSize ctrl, QSize bar, QPoint current) {
    const int w = ctrl.width(), h = ctrl.height(), W = bar.width(), H = bar.height();
    const int ox = offset.x(), oy = offset.y();
    switch (align) {
        // Right-anchored controls are centred vertically: a 27x20 control with offset 10 in a
        // 1000x60 bar goes to (963, 20).
        case kAlignRight: return {W - w - ox, (H - h) / 2};
        case kAlignTop:
        case kAlignBottom: return current;
        case kAlignTopLeft: return {ox, oy};
        case kAlignTopCenter: return {(W - w) / 2, oy};
        case kAlignTopRight: return {W - w - ox, oy};
        case kAlignCenter: return {(W - w) / 2, (H - h) / 2};
        case kAlignBottomLeft: return {ox, H - h - oy};
        case kAlignBottomCenter: return {(W - w) / 2, H - h - oy};
        case kAlignBottomRight: return {W - w - ox, H - h - oy};
        default: return {ox, (H - h) / 2};
    }
}

QFont Q507Font(const char* family, int pixelHeight) {
    QFont font;
    // The requested family comes first and the CJK families follow in order.
    font.setFamilies({QString::fromUtf8(family), QStringLiteral("SimSun"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Serif CJK SC"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPixelSize(pixelHeight);
    font.setWeight(QFont::Normal);
    return font;
}

int CQ507CtrlEx::GetId() const {
    // A non-numeric object name converts to 0.
    if (QWidget* w = CtrlWidget()) return w->objectName().toInt();
    return m_nId;
}

void CQ507CtrlEx::SetId(int id) {
    m_nId = id;
    QWidget* w = CtrlWidget();
    if (w && w->objectName().toInt() != id) w->setObjectName(QString::number(id));
}
