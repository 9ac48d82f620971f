#pragma once
// The song node: one MP3 file decoded on the timer thread, driven by commands from client threads.
#include <mpg123.h>

#include <atomic>
#include <mutex>
#include <string>

#include "audio/VelaMediaObject.h"
#include "audio/VelaMediaShareData.h"

namespace velamedia {

// Plays one MP3 file: decodes it to 44100 Hz stereo 16-bit on the timer thread, reports the
// music position to the client's variable and posts an event at the end of the song. Every
// use of the decoder handle happens on the timer thread; client threads reach it through
// decoder commands.
class CNodeMp3Decoder : public CVelaMediaNodeBase {
public:
    enum : int32_t { kOpen = 0, kClosed = 1, kPlaying = 2, kPaused = 3 };
    // Decoder command operations.
    enum : intptr_t { kOpOpenFile = 0, kOpCloseFile = 1, kOpSetPositionOutput = 2, kOpSeek = 3, kOpGetTags = 4 };

    explicit CNodeMp3Decoder(CVelaSoundEngine* engine);
    ~CNodeMp3Decoder() override;

    int Open() override { return 0; }
    int Start() override;
    int Stop() override;
    int OnTimer() override { return 0; }
    // The song player reads it; a read that came short without the song's end reads on.
    TickNeed Need() const override { return m_readShort ? TickNeed::kTick : TickNeed::kEvent; }
    int OnCommand(MediaCommand* command) override;

    // Client threads; each waits for the timer thread.
    virtual int FileOpen();
    virtual int FileClose();
    // Wakes the engine: the song player has work again.
    virtual int Play();
    virtual int Pause();
    void SetPositionOutput(int32_t* output);
    void DetachPositionOutput() { SetPositionOutput(nullptr); }
    // Moves the open song to the given sample; 0, or -1 when closed or the seek failed.
    int Seek(int64_t sample);
    // libmpg123's tag structures of the open song (null when absent); untouched when closed.
    // They stay valid until the file is closed.
    int GetTags(mpg123_id3v1** v1, mpg123_id3v2** v2);

    void SetFileName(const std::string& name);
    std::string FileName() const;

    // Timer thread: the song player's source.
    CVelaMediaShareData* ReadBlock(uint32_t requested);
    // Timer thread: this tick's block while playing, else null.
    CVelaMediaShareData* CurrentBlock() { return State() == kPlaying ? &m_block : nullptr; }

    // Any thread.
    int32_t PositionMs() const { return static_cast<int32_t>(m_positionMs.load()); }
    int32_t LengthSeconds() const { return m_length.load(); }
    long Rate() const { return m_rate.load(); }
    bool IsClosed() const { return State() == kClosed; }

private:
    void OpenFile();
    void CloseStream();
    void Ended(int32_t eventType);

    mutable std::mutex m_nameLock;
    std::string m_fileName;
    mpg123_handle* m_handle = nullptr;
    int m_channels = 0;
    int m_encoding = 0;
    std::atomic<long> m_rate{44100};
    bool m_streamOpen = false;
    std::atomic<int32_t> m_length{0};
    std::atomic<double> m_positionMs{0};
    std::atomic<int64_t> m_positionSamples{0};
    CVelaMediaShareData m_block;
    bool m_readShort = false;  // timer thread
    std::atomic<int32_t*> m_positionOutput{nullptr};
};

}  // namespace velamedia
