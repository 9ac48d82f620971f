#pragma once
// The sound device's owner: the output format and the rings of the players and the capture.
#include <memory>

#include "audio/VelaMediaObject.h"
#include "platform/AudioDevice.h"

namespace velamedia {

// The output format of every buffer: PCM, 2 channels, 44100 Hz, 16 bits.
inline constexpr uint32_t kRingBytes = 17640;  // 100 ms

// Owns the sound device and makes the players' and the capture's ring buffers.
class CVelaSoundDirectStreamingManager : public CVelaMediaObject {
public:
    // Without a device of its own the manager opens the one velaaudio.ini names at Start.
    explicit CVelaSoundDirectStreamingManager(void* ownerWindow = nullptr,
                                              std::unique_ptr<tav::AudioDevice> device = nullptr);
    ~CVelaSoundDirectStreamingManager() override;

    int Open() override { return 0; }
    // -1 when no sound device can be opened; the players then stay without buffers. With an
    // engine, the device tells it of every quantum it moves.
    int Start() override;
    int Stop() override;

    // The ring size (17640) with the new buffer, or 0 and a null buffer without a device.
    uint32_t CreatePlaybackBuffer(std::shared_ptr<tav::PlaybackBuffer>* buffer);
    // Null without a device, when the input cannot be opened or while another capture ring lives.
    std::shared_ptr<tav::CaptureBuffer> CreateCaptureBuffer(uint32_t bytes);
    tav::AudioDevice* Device() const { return m_started ? m_device.get() : nullptr; }
    void* OwnerWindow() const { return m_ownerWindow; }

private:
    void* m_ownerWindow;
    std::unique_ptr<tav::AudioDevice> m_device;
    std::atomic<bool> m_started{false};
};

}  // namespace velamedia
