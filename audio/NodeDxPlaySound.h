#pragma once
// The player node and its PCM sources: writes what a source gives into a device ring (timer thread).
#include <functional>
#include <memory>

#include "audio/VelaMediaObject.h"
#include "audio/VelaMediaShareData.h"
#include "audio/VelaSoundDirectStreamingManager.h"

namespace velamedia {

// Where a node pulls its PCM from: asked for up to n bytes, returns a block or null. A source
// that gives less than it is asked for has nothing more until it wakes the engine or its own
// node asks for the next tick.
using ShareDataSource = std::function<CVelaMediaShareData*(uint32_t n)>;

// Streams PCM from its source into its own 100 ms looping playback buffer.
class CNodeDxPlaySound : public CVelaMediaNodeBase {
public:
    CNodeDxPlaySound(CVelaSoundDirectStreamingManager* owner, CVelaSoundEngine* engine);
    ~CNodeDxPlaySound() override;

    // Set before the node joins a path.
    void SetSource(ShareDataSource source) { m_source = std::move(source); }

    int Open() override;
    int Start() override;
    int Stop() override;
    int OnTimer() override;
    TickNeed Need() const override { return m_need; }

    // Percent 0..100 to hundredths of a decibel; applied at once. Any thread.
    virtual void SetVolume(int percent);
    virtual int GetVolume() const;
    // Silences the buffer, keeping its volume (a second mute keeps the first one's), or
    // restores the kept volume. Any thread.
    void Mute(bool mute);

    bool HasBuffer() const { return m_buffer != nullptr; }
    int32_t Volume() const { return m_volume.load(); }
    int32_t BufferVolume() const { return m_buffer ? m_buffer->GetVolume() : tav::kVolumeMin; }
    uint64_t BufferBytesLocked() const { return m_buffer ? m_buffer->BytesLocked() : 0; }

private:
    ShareDataSource m_source;
    CVelaSoundDirectStreamingManager* m_owner;
    std::shared_ptr<tav::PlaybackBuffer> m_buffer;
    std::atomic<int32_t> m_volume{0};
    int64_t m_nextWrite = -1;
    uint32_t m_ringSize = 0;
    uint32_t m_playCursor = 0;
    uint32_t m_writeCursor = 0;
    uint32_t m_free = 0;
    CVelaMediaShareData* m_view = nullptr;
    tav::AudioRegion m_locked;
    std::atomic<bool> m_muted{false};
    bool m_silenceAhead = false;  // the ring is silent from the next write position to the play cursor
    uint64_t m_taken = 0;         // bytes the device had taken at the last tick
    TickNeed m_need = TickNeed::kTick;
};

}  // namespace velamedia
