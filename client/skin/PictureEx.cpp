/*
 * Loads a picture from a file or bytes and shows it through an off-screen surface of the picture's
 * size: non-GIF data and single-graphic GIFs are decoded once and drawn by Draw, while a GIF with
 * several graphics is cut into one decoded frame per graphic and Draw starts a single-shot timer
 * chain in which Advance disposes the current frame, moves on and shows the next. Each Load starts
 * with UnLoad, and nothing draws until PrepareSurface has succeeded.
 */
#include "client/skin/PictureEx.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>

#include "client/skin/GifBlocks.h"

namespace {

// Picture files are small; a larger file is not a picture of ours.
constexpr qint64 kMaxFileBytes = 64ll << 20;

QImage Decode(const QByteArray& data) {
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    QImage image = reader.read();
    if (image.isNull()) return image;
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Four bytes per pixel, as the RGB32 surface uses; the 64-bit product keeps large sides from
// overflowing.
bool SurfaceFits(int w, int h) { return w > 0 && h > 0 && qint64(w) * h * 4 <= CPictureEx::kMaxSurfaceBytes; }

}  // namespace

CPictureEx::CPictureEx(QWidget* parent) : QWidget(parent) {
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Advance(); });
}

CPictureEx::~CPictureEx() { UnLoad(); }

bool CPictureEx::Load(const std::string& file) {
    QFile f(QString::fromStdString(file));
    // An unopenable or oversized file also unloads whatever was shown.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFileBytes) {
        UnLoad();
        return false;
    }
    return Load(f.read(kMaxFileBytes));
}

bool CPictureEx::Load(const QByteArray& data) {
    UnLoad();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    const auto size = static_cast<size_t>(data.size());
    if (!gifblocks::IsGif(bytes, size)) {
        m_still = Decode(data);
        if (m_still.isNull()) return false;
        m_nWidth = m_still.width();
        m_nHeight = m_still.height();
        return PrepareSurface();
    }
    m_bIsGif = true;
    if (!LoadGif(data)) {
        UnLoad();
        return false;
    }
    return PrepareSurface();
}

bool CPictureEx::LoadGif(const QByteArray& data) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    const auto size = static_cast<size_t>(data.size());
    gifblocks::Layout layout;
    if (!gifblocks::ReadHeader(bytes, size, layout)) return false;
    m_nWidth = layout.width;
    m_nHeight = layout.height;
    if (!SurfaceFits(m_nWidth, m_nHeight)) return false;  // before any frame is decoded
    std::vector<gifblocks::Graphic> graphics = gifblocks::Graphics(bytes, size, layout);
    if (graphics.empty()) return false;
    // A single graphic is decoded whole as a still, so m_frames stays empty and Draw takes the
    // still path.
    if (graphics.size() == 1) {
        m_still = Decode(data);
        return !m_still.isNull();
    }
    const QByteArray header = data.left(static_cast<qsizetype>(layout.headerEnd));
    for (const gifblocks::Graphic& g : graphics) {
        // Each frame is decoded alone as header plus its graphic plus a trailer byte; a frame that
        // fails to decode is left out.
        QByteArray one = header;
        one.append(data.constData() + g.begin, static_cast<qsizetype>(g.end - g.begin));
        one.append(char(0x3B));
        QImage picture = Decode(one);
        if (picture.isNull()) continue;
        Frame f;
        // Qt draws the frame into the logical screen; the frame keeps only its own rectangle.
        f.picture = picture.copy(g.left, g.top, g.width, g.height);
        f.width = g.width;
        f.height = g.height;
        f.left = g.left;
        f.top = g.top;
        f.delay = g.delay;
        f.disposal = g.disposal;
        m_frames.push_back(std::move(f));
    }
    return !m_frames.empty();
}

bool CPictureEx::PrepareSurface() {
    if (!SurfaceFits(m_nWidth, m_nHeight)) return false;
    resize(m_nWidth, m_nHeight);
    m_surface = QImage(m_nWidth, m_nHeight, QImage::Format_RGB32);
    if (m_surface.isNull()) return false;
    // m_bg, the button colour, is what disposal 2 and the restart of the loop paint; the first
    // fill uses the base colour.
    m_bg = palette().color(QPalette::Button);
    m_surface.fill(palette().color(QPalette::Base));
    m_bPrepared = true;
    return true;
}

bool CPictureEx::Draw() {
    if (!m_bPrepared) return false;
    if (m_bIsGif && m_frames.size() > 1) {
        // The animation starts once; Draw returns false for it either way and true only after a
        // still is drawn.
        if (m_bPlaying) return false;
        m_bPlaying = true;
        ShowFrame();
        m_timer.start(CurrentWait());
        return false;
    }
    if (m_still.isNull()) return false;
    {
        QPainter p(&m_surface);
        p.drawImage(QRect(0, 0, m_nWidth, m_nHeight), m_still);
    }
    update();
    return true;
}

int CPictureEx::CurrentWait() const {
    if (m_frames.empty()) return 100;
    int delay = m_frames[static_cast<size_t>(m_nCurrFrame)].delay;
    // Delays are hundredths of a second; anything under 5, including -1 without a control
    // extension, gives 100 ms: 20 gives 200 ms, 3 gives 100 ms.
    return delay >= 5 ? delay * 10 : 100;
}

void CPictureEx::ShowFrame() {
    const Frame& f = m_frames[static_cast<size_t>(m_nCurrFrame)];
    // Disposal 3 needs the area under the frame as it was before the frame is drawn over it.
    if (f.disposal == 3) m_saved = m_surface.copy(f.left, f.top, f.width, f.height);
    {
        QPainter p(&m_surface);
        p.drawImage(QRect(f.left, f.top, f.width, f.height), f.picture);
    }
    update();
}

void CPictureEx::Advance() {
    if (m_frames.size() < 2) return;
    const Frame& f = m_frames[static_cast<size_t>(m_nCurrFrame)];
    if (f.disposal == 2) {
        QPainter p(&m_surface);
        p.fillRect(QRect(f.left, f.top, f.width, f.height), m_bg);
    } else if (f.disposal == 3 && !m_saved.isNull()) {
        QPainter p(&m_surface);
        // Source mode puts the saved pixels back exactly instead of blending them over the frame.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QPoint(f.left, f.top), m_saved);
        m_saved = QImage();
    }
    if (++m_nCurrFrame >= static_cast<int>(m_frames.size())) {
        m_nCurrFrame = 0;
        // Wrapping to the first frame clears the whole surface to the background colour.
        m_surface.fill(m_bg);
    }
    ShowFrame();
    if (m_bPlaying) m_timer.start(CurrentWait());
}

void CPictureEx::Stop() {
    // The frames are advanced by a timer of this thread: stopping it takes effect at once.
    m_timer.stop();
    m_bPlaying = false;
}

void CPictureEx::UnLoad() {
    Stop();
    m_frames.clear();
    m_still = QImage();
    m_saved = QImage();
    m_surface = QImage();
    m_nWidth = m_nHeight = 0;
    m_nCurrFrame = 0;
    m_bIsGif = false;
    m_bPrepared = false;
}

void CPictureEx::paintEvent(QPaintEvent*) {
    if (m_surface.isNull()) return;
    QPainter p(this);
    p.drawImage(0, 0, m_surface);
}
