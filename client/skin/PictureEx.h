#pragma once
// A picture control: shows a still picture, or plays an animated GIF frame by frame with
// the frames' own delays and disposal. The GIF is split into its frames here; each frame
// and every other picture is decoded by Qt's image readers. The frames are composed on
// an off-screen surface that painting copies to the control.
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>

class CPictureEx : public QWidget {
    Q_OBJECT

public:
    struct Frame {
        QImage picture;
        int width = 0, height = 0;
        int left = 0, top = 0;
        int delay = -1;  // hundredths of a second; -1 without a control extension
        int disposal = 0;
    };

    explicit CPictureEx(QWidget* parent = nullptr);
    ~CPictureEx() override;

    // True when the picture was loaded and the surface prepared.
    bool Load(const std::string& file);
    bool Load(const QByteArray& data);
    // True when a still picture was drawn; an animation starts (false) instead.
    bool Draw();
    void Stop();
    void UnLoad();

    bool IsGif() const { return m_bIsGif; }
    bool IsPlaying() const { return m_bPlaying; }
    QSize PictureSize() const { return QSize(m_nWidth, m_nHeight); }
    const std::vector<Frame>& Frames() const { return m_frames; }
    int CurrentFrame() const { return m_nCurrFrame; }
    // The composed picture.
    const QImage& Surface() const { return m_surface; }
    QColor BackgroundColor() const { return m_bg; }
    // How long the frame on show stays: its delay in ms, 100 ms below 5 hundredths.
    int CurrentWait() const;
    // What the timer does when the wait is over: dispose of the frame on show and show
    // the next one (starting again, on a cleared surface, after the last).
    void Advance();

    // Surfaces larger than this many bytes are refused.
    static constexpr qint64 kMaxSurfaceBytes = 256ll << 20;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    bool LoadGif(const QByteArray& data);
    bool PrepareSurface();
    void ShowFrame();

    int m_nWidth = 0, m_nHeight = 0;
    QColor m_bg;
    int m_nCurrFrame = 0;
    bool m_bIsGif = false;
    bool m_bPlaying = false;
    bool m_bPrepared = false;
    QImage m_surface;
    QImage m_saved;  // the area under a frame with disposal 3
    QImage m_still;
    std::vector<Frame> m_frames;
    QTimer m_timer;
};
