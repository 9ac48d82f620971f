/*
 * Builds the frame's caption bar from the skin XML. LoadSkin reads sizes and images and creates
 * buttons and search boxes, and PlaceControls anchors them again on each resize. Paint rescales
 * the background once per size, and the controls share that image by pointer. OnButton turns
 * clicks into messages to the target, HitTest maps screen points to hit codes, and a filter on the
 * frame keeps maximise buttons in step with the window state.
 */
#include "client/skin/Q507CaptionBar.h"

#include <QEvent>
#include <QPainter>

#include <pugixml.hpp>

#include <algorithm>

#include "client/skin/Q507Button.h"
#include "client/skin/Q507Edit.h"
#include "platform/ui/AppWindow.h"
#include "platform/ui/FlashXml.h"

using namespace tav::ui;

namespace {

// A garbled skin must not ask for absurd surfaces: sizes are kept to what a screen holds.
constexpr int kMaxSkinSize = 8192;

// Skin numbers are clamped to ±8192, so an attribute of 99999999 becomes 8192.
int SkinNumber(const pugi::xml_node& node, const char* name) {
    return std::clamp(DecimalValue(node.attribute(name).as_string()), -kMaxSkinSize, kMaxSkinSize);
}

// Sizes are also floored at zero: a height of -5 becomes 0.
int SkinSize(const pugi::xml_node& node, const char* name) { return std::max(0, SkinNumber(node, name)); }

}  // namespace

CQ507CaptionBar::CQ507CaptionBar(QWidget* frame, MessageTarget* target) : QWidget(frame), m_pTarget(target) {
    setObjectName(QString::number(kBarId));
    setCursor(Qt::ArrowCursor);
    InstallCaptionMover(this);
    // The frame's window state changes reach eventFilter, which resyncs maximise buttons.
    if (frame) frame->installEventFilter(this);
}

CQ507CaptionBar::~CQ507CaptionBar() {
    if (parentWidget()) parentWidget()->removeEventFilter(this);
}

std::unique_ptr<ICaptionBar> CQ507CaptionBar::Make(QWidget* frame, MessageTarget* target,
                                                   const pugi::xml_document& skin) {
    // The frame becomes the bar's Qt parent, while the caller holds the returned pointer.
    auto bar = std::make_unique<CQ507CaptionBar>(frame, target);
    bar->LoadSkin(skin);
    bar->show();
    return bar;
}

int CQ507CaptionBar::LoadSkin(const pugi::xml_document& skin) {
    // Reloading starts clean: old controls are deleted and edge strips cleared, so a second call
    // does not duplicate buttons.
    for (CQ507Button* b : m_buttons) delete b;
    for (CQ507Edit* e : m_edits) delete e;
    m_buttons.clear();
    m_edits.clear();
    for (QImage& s : m_space) s = QImage();

    pugi::xml_node root = skin.child("skin");
    std::string dir = root.attribute("dir").as_string();
    // Paths are relative to the root's dir attribute and may use backslashes: dir "s" and
    // "img\a.png" give "s/img/a.png"; an absent attribute gives an empty path.
    auto path = [&dir](const pugi::xml_node& node, const char* name) -> QString {
        std::string file = node.attribute(name).as_string();
        if (file.empty()) return QString();
        std::replace(file.begin(), file.end(), '\\', '/');
        return QString::fromStdString(dir + "/" + file);
    };
    auto png = [](const QString& file) { return file.isEmpty() ? QImage() : QImage(file, "PNG"); };

    pugi::xml_node caption = root.child("caption");
    m_nHeight = SkinSize(caption, "height");
    pugi::xml_node logo = caption.child("logo");
    int x = SkinNumber(logo, "x"), y = SkinNumber(logo, "y");
    m_logoRect = QRect(x, y, SkinSize(logo, "width"), SkinSize(logo, "height"));

    for (pugi::xml_node space : caption.children("space")) {
        int align = Q507AlignFromWord(space.attribute("align").as_string());
        QString file = path(space, "image");
        // Only the four edge anchors (values 0 to 3) index m_space; a strip with any other anchor
        // is dropped.
        if (align <= kAlignBottom && !file.isEmpty()) m_space[align] = QImage(file);
    }
    m_back = png(path(caption, "image"));
    m_stretched = QImage();
    m_left = png(path(caption, "lefti"));
    m_right = png(path(caption, "righti"));
    m_logo = png(path(logo, "image"));

    for (pugi::xml_node node : caption.children("button")) {
        auto* b = new CQ507Button(this);
        b->SetAlign(Q507AlignFromWord(node.attribute("align").as_string()));
        b->SetAlignOffset(SkinNumber(node, "alignwidth"), SkinNumber(node, "alignheight"));
        b->SetSize(SkinSize(node, "width"), SkinSize(node, "height"));
        b->SetId(DecimalValue(node.attribute("id").as_string()));
        auto image = [&](const char* state) { return path(node.child(state), "image").toStdString(); };
        b->SetImages(image("normal"), image("over"), image("push"), image("active"));
        // The controls keep a pointer to the member m_stretched, so it stays valid while the bar
        // lives and follows each rescale.
        b->SetBackImage(&m_stretched);
        // Controls start at the origin with their skin size; top and bottom anchors keep this
        // position in PlaceControls.
        b->setGeometry(QRect(QPoint(0, 0), b->GetSize()));
        connect(b, &QAbstractButton::clicked, this, [this, b] { OnButton(b); });
        b->show();
        m_buttons.push_back(b);
    }
    for (pugi::xml_node node : caption.children("edit")) {
        auto* e = new CQ507Edit(this);
        e->SetAlign(Q507AlignFromWord(node.attribute("align").as_string()));
        e->SetAlignOffset(SkinNumber(node, "alignwidth"), SkinNumber(node, "alignheight"));
        e->SetSize(SkinSize(node, "width"), SkinSize(node, "height"));
        e->SetId(DecimalValue(node.attribute("id").as_string()));
        e->SetBackImage(&m_stretched);
        e->setFont(Q507Font("MS Shell Dlg", 12));
        e->SetTextRect(QRect(20, 4, 105, 13));     // (20, 4)-(125, 17)
        e->SetButtonRect(QRect(128, 3, 15, 15));   // (128, 3)-(143, 18)
        e->SetNotify(m_pTarget);
        e->setGeometry(QRect(QPoint(0, 0), e->GetSize()));
        e->show();
        m_edits.push_back(e);
    }
    PlaceControls();
    update();
    // Reports success even for an empty or garbled skin.
    return 1;
}

CQ507Button* CQ507CaptionBar::Button(int id) const {
    for (CQ507Button* b : m_buttons) {
        // The first button in skin order with this id wins.
        if (b->GetId() == id) return b;
    }
    return nullptr;
}

std::string CQ507CaptionBar::SearchText() const {
    for (CQ507Edit* e : m_edits) {
        // The first edit whose id is kSearchBoxId supplies the text; without one the result is
        // empty.
        if (e->GetId() == kSearchBoxId) return e->text().toStdString();
    }
    return std::string();
}

void CQ507CaptionBar::SetMode(int mode) {
    // Toggles only the buttons of the old and new mode: moving from 1200 to 1203 flips exactly
    // those two and repaints them, and repeating a mode returns early with no repaint.
    if (mode == m_nMode) return;
    for (CQ507Button* b : m_buttons) {
        int id = b->GetId();
        if (id == m_nMode || id == mode) {
            b->SetActive(!b->IsActive());
            b->update();
        }
    }
    m_nMode = mode;
}

int CQ507CaptionBar::HitTest(QPoint global) const {
    QPoint p = mapFromGlobal(global);
    if (!rect().contains(p)) return HTNOWHERE;
    for (CQ507Button* b : m_buttons) {
        // The first visible button in skin order that contains the point or is held down decides,
        // so a held button claims the mouse anywhere on the bar; other ids count as caption.
        if (!b->isVisible() || !(b->geometry().contains(p) || b->isDown())) continue;
        switch (b->GetId()) {
            case SC_MINIMIZE: return HTMINBUTTON;
            case SC_MAXIMIZE:
            case SC_RESTORE: return HTMAXBUTTON;
            case SC_CLOSE: return HTCLOSE;
            case SC_CONTEXTHELP: return HTHELP;
            default: return HTCAPTION;
        }
    }
    return HTCAPTION;
}

void CQ507CaptionBar::OnButton(CQ507Button* button) {
    if (!m_pTarget) return;
    int id = button->GetId();
    // Ids from 0xF000 to 0xF180 go out as posted system commands; every other id is sent as a
    // command.
    if (id >= 0xF000 && id <= 0xF180) {
        PostAppMessage(m_pTarget, WM_SYSCOMMAND, static_cast<uint64_t>(id));
    } else {
        SendAppMessage(m_pTarget, WM_COMMAND, static_cast<uint64_t>(id));
    }
}

void CQ507CaptionBar::PlaceControls() {
    for (CQ507Button* b : m_buttons) {
        // Anchored against the bar's current size, so this must run after every resize.
        b->move(Q507AnchorPosition(b->GetAlign(), b->GetAlignOffset(), b->GetSize(), size(), b->pos()));
    }
    for (CQ507Edit* e : m_edits) {
        e->move(Q507AnchorPosition(e->GetAlign(), e->GetAlignOffset(), e->GetSize(), size(), e->pos()));
    }
}

void CQ507CaptionBar::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    PlaceControls();
}

bool CQ507CaptionBar::eventFilter(QObject* obj, QEvent* e) {
    if (obj == parentWidget() && e->type() == QEvent::WindowStateChange) {
        for (CQ507Button* b : m_buttons) b->SyncMaximizeId();
    }
    return QWidget::eventFilter(obj, e);
}

void CQ507CaptionBar::paintEvent(QPaintEvent*) {
    if (m_back.isNull() || width() <= 0 || height() <= 0) return;
    // Rescaled only when the size changes, so repeated paints reuse the cached image.
    if (m_stretched.size() != size()) {
        m_stretched = m_back.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const int w = width(), h = height();
    QPainter p(this);
    p.drawImage(0, 0, m_stretched);
    // The edge images are 5 pixels wide and stretched to the full height.
    if (!m_left.isNull()) p.drawImage(QRect(0, 0, 5, h), m_left);
    if (!m_right.isNull()) p.drawImage(QRect(w - 5, 0, 5, h), m_right);
    if (!m_logo.isNull() && !m_logoRect.isEmpty()) p.drawImage(m_logoRect, m_logo);
    // Strips are drawn after the edges and logo and stretched along their edge, so they cover what
    // lies under them.
    if (!m_space[kAlignTop].isNull()) p.drawImage(QRect(0, 0, w, m_space[kAlignTop].height()), m_space[kAlignTop]);
    if (!m_space[kAlignBottom].isNull()) {
        const int sh = m_space[kAlignBottom].height();
        p.drawImage(QRect(0, h - sh, w, sh), m_space[kAlignBottom]);
    }
    if (!m_space[kAlignRight].isNull()) {
        const int sw = m_space[kAlignRight].width();
        p.drawImage(QRect(w - sw, 0, sw, h), m_space[kAlignRight]);
    }
    // A strip anchored left lies at the left edge.
    if (!m_space[kAlignLeft].isNull()) p.drawImage(QRect(0, 0, m_space[kAlignLeft].width(), h), m_space[kAlignLeft]);
}
