#pragma once
// An image button of the caption bar: four state images from the skin, drawn stretched
// over the button; the parent shows through transparent pixels.
#include <QAbstractButton>
#include <QImage>

#include <string>

#include "client/skin/Q507CtrlEx.h"

class CQ507Button : public QAbstractButton, public CQ507CtrlEx {
    Q_OBJECT

public:
    explicit CQ507Button(QWidget* parent = nullptr);

    // Frees older images and loads the four as PNG; one that cannot be read is not drawn.
    void SetImages(const std::string& normal, const std::string& over, const std::string& push,
                   const std::string& active);
    // Set while the caption bar's mode is this button's id.
    void SetActive(bool active) { m_bActive = active; }
    bool IsActive() const { return m_bActive; }
    bool IsHovered() const { return m_bHover; }
    // The image the next paint draws (null when it has none).
    const QImage* CurrentImage() const;

    // A maximise or restore button carries the command that fits the window's state:
    // restore while the window is maximised, maximise otherwise.
    bool IsMaximizeButton() const { return m_bMaxButton; }
    void SyncMaximizeId();

    void SetId(int id) override;

protected:
    QWidget* CtrlWidget() const override { return const_cast<CQ507Button*>(this); }
    void paintEvent(QPaintEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    QImage m_normal, m_over, m_push, m_activeImage;
    bool m_bActive = false;
    bool m_bHover = false;
    bool m_bMaxButton = false;
};
