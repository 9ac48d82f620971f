#pragma once
// What the caption bar knows of each of its controls: the anchor and offsets by which it
// is placed, its size, its command id, and the bar's stretched background.
#include <QFont>
#include <QImage>
#include <QPoint>
#include <QSize>

class QWidget;

// Anchors of the skin's "align" attribute; any other word means left.
enum Q507Align {
    kAlignLeft = 0,
    kAlignRight = 1,
    kAlignTop = 2,
    kAlignBottom = 3,
    kAlignTopLeft = 4,
    kAlignTopCenter = 5,
    kAlignTopRight = 6,
    kAlignCenter = 7,
    kAlignBottomLeft = 8,
    kAlignBottomCenter = 9,
    kAlignBottomRight = 10,
};

int Q507AlignFromWord(const char* word);

// Where a control of size ctrl anchored by align goes in a bar of size bar; "top" and
// "bottom" keep the current position.
QPoint Q507AnchorPosition(int align, QPoint offset, QSize ctrl, QSize bar, QPoint current);

// A font of the given family and pixel height; the family falls back to the installed CJK
// font when it is not there (the Windows faces "宋体" and "MS Shell Dlg" never are).
QFont Q507Font(const char* family, int pixelHeight);

class CQ507CtrlEx {
public:
    virtual ~CQ507CtrlEx() = default;

    // The caption bar's background stretched to the bar; not owned.
    virtual void SetBackImage(const QImage* image) { m_pBackImage = image; }
    virtual int GetAlign() const { return m_nAlign; }
    virtual void SetAlign(int align) { m_nAlign = align; }
    virtual QPoint GetAlignOffset() const { return QPoint(m_nAlignWidth, m_nAlignHeight); }
    virtual void SetAlignOffset(int x, int y) {
        m_nAlignWidth = x;
        m_nAlignHeight = y;
    }
    virtual QSize GetSize() const { return QSize(m_nWidth, m_nHeight); }
    virtual void SetSize(int w, int h) {
        m_nWidth = w;
        m_nHeight = h;
    }
    // The widget's id (its object name) once there is a widget, else the stored one.
    virtual int GetId() const;
    virtual void SetId(int id);

protected:
    // The control's own widget, or null for the plain interface.
    virtual QWidget* CtrlWidget() const { return nullptr; }

    int m_nAlign = kAlignLeft;
    int m_nAlignWidth = 0, m_nAlignHeight = 0;
    int m_nWidth = 0, m_nHeight = 0;
    int m_nId = 0;
    const QImage* m_pBackImage = nullptr;
};
