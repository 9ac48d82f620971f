#pragma once
// The main frame's caption, drawn from the skin document: a stretched background, edge
// images, a logo, edge strips, image buttons and search boxes placed by their anchors.
// It moves the frame when dragged, maximises or restores it on a double click, sends
// window buttons as system commands and the other buttons as commands.
#include <QImage>
#include <QRect>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "client/skin/CaptionBar.h"

namespace pugi {
class xml_document;
}
namespace tav::ui {
class MessageTarget;
}

class CQ507Button;
class CQ507Edit;

class CQ507CaptionBar : public QWidget, public ICaptionBar {
    Q_OBJECT

public:
    // Hit codes of HitTest.
    enum { HTNOWHERE = 0, HTCAPTION = 2, HTMINBUTTON = 8, HTMAXBUTTON = 9, HTCLOSE = 20, HTHELP = 21 };
    static constexpr int kBarId = 128;

    // frame: the window the bar belongs to (its parent) and that receives its commands.
    CQ507CaptionBar(QWidget* frame, tav::ui::MessageTarget* target);
    ~CQ507CaptionBar() override;

    // The frame's factory: reads the skin and places the bar at the top of the frame.
    static std::unique_ptr<ICaptionBar> Make(QWidget* frame, tav::ui::MessageTarget* target,
                                             const pugi::xml_document& skin);

    // Reads settings, images, buttons and search boxes; earlier controls are destroyed.
    int LoadSkin(const pugi::xml_document& skin);

    // ICaptionBar
    QWidget* Widget() override { return this; }
    int Height() const override { return m_nHeight; }
    int Mode() const override { return m_nMode; }
    void SetMode(int mode) override;
    void Repaint() override { update(); }
    std::string SearchText() const override;

    // The hit code of a point in screen coordinates.
    int HitTest(QPoint global) const;
    QSize sizeHint() const override { return QSize(32767, m_nHeight); }

    const std::vector<CQ507Button*>& Buttons() const { return m_buttons; }
    const std::vector<CQ507Edit*>& Edits() const { return m_edits; }
    CQ507Button* Button(int id) const;
    // The background stretched to the bar's size (empty until painted at a size).
    const QImage& StretchedBackground() const { return m_stretched; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* obj, QEvent* e) override;

private:
    void PlaceControls();
    void OnButton(CQ507Button* button);

    tav::ui::MessageTarget* m_pTarget;
    int m_nHeight = 0;
    int m_nMode = 0;
    QImage m_back, m_stretched, m_left, m_right, m_logo;
    QRect m_logoRect;
    QImage m_space[4];
    std::vector<CQ507Button*> m_buttons;
    std::vector<CQ507Edit*> m_edits;
};
