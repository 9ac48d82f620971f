#pragma once
// A button drawn from one bitmap holding two images side by side: the left half normally,
// the right half while the mouse is over it. No text; the hand cursor.
#include <QPixmap>
#include <QPushButton>

class CBitmapButtonEx : public QPushButton {
    Q_OBJECT

public:
    explicit CBitmapButtonEx(QWidget* parent = nullptr);

    // Set before the first paint; a null bitmap draws nothing.
    void SetBitmap(const QPixmap& bitmap);
    bool LoadBitmap(const QString& path);
    const QPixmap& Bitmap() const { return m_bitmap; }
    bool IsHovered() const { return m_bHover; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    QPixmap m_bitmap;
    bool m_bHover = false;
};
