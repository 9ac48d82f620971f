/*
 * A skin image button whose look follows mode, press and hover. For a maximise or restore button,
 * the id is rewritten from the window's state before each press and release, so the clicked signal
 * reports the command that fits.
 */
#include "client/skin/Q507Button.h"

#include <QMouseEvent>
#include <QPainter>

#include "platform/ui/AppMessages.h"

CQ507Button::CQ507Button(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    setText(QString());
}

void CQ507Button::SetImages(const std::string& normal, const std::string& over, const std::string& push,
                            const std::string& active) {
    // An empty or unreadable path gives a null image, which CurrentImage turns into nothing drawn.
    auto load = [](const std::string& path) { return QImage(QString::fromStdString(path), "PNG"); };
    m_normal = load(normal);
    m_over = load(over);
    m_push = load(push);  // loaded, never drawn
    m_activeImage = load(active);
    update();
}

void CQ507Button::SetId(int id) {
    CQ507CtrlEx::SetId(id);
    // Decided once from the skin id; later id rewrites by SyncMaximizeId leave it set.
    m_bMaxButton = id == static_cast<int>(tav::ui::SC_MAXIMIZE) || id == static_cast<int>(tav::ui::SC_RESTORE);
    SyncMaximizeId();
}

void CQ507Button::SyncMaximizeId() {
    if (!m_bMaxButton) return;
    const int id = static_cast<int>(window()->isMaximized() ? tav::ui::SC_RESTORE : tav::ui::SC_MAXIMIZE);
    // Both the stored id and the object name change, because GetId reads the object name.
    m_nId = id;
    if (objectName().toInt() != id) setObjectName(QString::number(id));
}

const QImage* CQ507Button::CurrentImage() const {
    // Precedence is active mode, then pressed, then hovered, then normal, so an active button
    // stays on its over image even while held.
    const QImage* image = &m_normal;
    if (m_bActive) {
        image = &m_over;
    } else if (isDown()) {
        image = &m_activeImage;
    } else if (m_bHover) {
        image = &m_over;
    }
    return image->isNull() ? nullptr : image;
}

void CQ507Button::paintEvent(QPaintEvent*) {
    const QImage* image = CurrentImage();
    if (!image) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(rect(), *image);
}

void CQ507Button::enterEvent(QEnterEvent* e) {
    QAbstractButton::enterEvent(e);
    if (!m_bHover) {
        m_bHover = true;
        update();
    }
}

void CQ507Button::leaveEvent(QEvent* e) {
    QAbstractButton::leaveEvent(e);
    if (m_bHover) {
        m_bHover = false;
        update();
    }
}

void CQ507Button::mousePressEvent(QMouseEvent* e) {
    SyncMaximizeId();
    QAbstractButton::mousePressEvent(e);
}

void CQ507Button::mouseReleaseEvent(QMouseEvent* e) {
    // The click reports the command for the window's state at this moment.
    SyncMaximizeId();
    QAbstractButton::mouseReleaseEvent(e);
}
