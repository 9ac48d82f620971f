#pragma once
// The microphone node: each tick's captured input as a view of the capture ring (timer thread).
#include <memory>

#include "audio/VelaMediaObject.h"
#include "audio/VelaMediaShareData.h"
#include "audio/VelaSoundDirectStreamingManager.h"

namespace velamedia {

// Reads the input through a 100 ms looping capture ring and offers each tick's new data,
// without copying, as a view of the locked region; the region stays locked until the next tick.
class CNodeCaptureMic : public CVelaMediaNodeBase {
public:
    CNodeCaptureMic(CVelaSoundDirectStreamingManager* owner, CVelaSoundEngine* engine);
    ~CNodeCaptureMic() override;

    int Open() override;
    int Start() override;
    int Stop() override;
    int OnTimer() override;
    // Captured data comes with the device's quanta.
    TickNeed Need() const override { return m_buffer ? TickNeed::kDevice : TickNeed::kEvent; }

    // The voice of this tick, for the monitor player and the encoder.
    CVelaMediaShareData* GetView(uint32_t /*requested*/) { return &m_shareData; }
    // False: captured data is replaced by silence. Any thread.
    void SetPass(bool pass) { m_pass = pass; }
    bool Pass() const { return m_pass; }
    bool HasBuffer() const { return m_buffer != nullptr; }

private:
    void UnlockRegion();

    CVelaSoundDirectStreamingManager* m_owner;
    std::shared_ptr<tav::CaptureBuffer> m_buffer;
    uint32_t m_ringSize = kRingBytes;
    int64_t m_readPosition = -1;
    uint32_t m_readCursor = 0;
    uint32_t m_lockedLength = 0;
    tav::AudioRegion m_locked;
    bool m_isLocked = false;
    std::atomic<bool> m_pass{false};
    CVelaMediaShareData m_shareData;
};

}  // namespace velamedia
