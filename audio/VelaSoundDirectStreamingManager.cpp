/*
 * Owns the sound device. Start creates it from the settings-file config when none was passed in,
 * starts it and routes each device quantum to the engine's OnDeviceQuantum, and Stop stops it and
 * removes that listener. Playback and capture buffers come from the device only while it is
 * started; otherwise the creators return empty results.
 */
#include "audio/VelaSoundDirectStreamingManager.h"

#include "audio/AudioSettings.h"
#include "audio/VelaSoundEngine.h"

namespace velamedia {

CVelaSoundDirectStreamingManager::CVelaSoundDirectStreamingManager(void* ownerWindow,
                                                                   std::unique_ptr<tav::AudioDevice> device)
    : m_ownerWindow(ownerWindow), m_device(std::move(device)) {}

CVelaSoundDirectStreamingManager::~CVelaSoundDirectStreamingManager() { Stop(); }

int CVelaSoundDirectStreamingManager::Start() {
    // A repeated Start is a no-op that returns 0.
    if (m_started) return 0;
    if (!m_device) {
        tav::AudioDeviceConfig config = ReadDeviceConfig(AudioSettingsFile());
        m_device = tav::CreateAudioDevice(config);
        if (!m_device) {
            AudioLog("[Device] unknown Backend \"%s\"", config.backend.c_str());
            return -1;
        }
    }
    if (!m_device->Start()) {
        AudioLog("no sound output: %s", m_device->Error().c_str());
        return -1;
    }
    // The listener is installed only if an engine was set before Start; AudioInit calls SetEngine
    // first for this reason.
    if (CVelaSoundEngine* engine = Engine()) m_device->SetQuantumListener([engine] { engine->OnDeviceQuantum(); });
    m_started = true;
    return 0;
}

int CVelaSoundDirectStreamingManager::Stop() {
    m_started = false;
    if (m_device) {
        m_device->Stop();
        // The listener is removed after the device stops, so no quantum callback reaches the
        // engine once Stop returns.
        m_device->SetQuantumListener(nullptr);
    }
    return 0;
}

uint32_t CVelaSoundDirectStreamingManager::CreatePlaybackBuffer(std::shared_ptr<tav::PlaybackBuffer>* buffer) {
    if (buffer == nullptr) return 0;
    *buffer = m_started ? m_device->CreatePlaybackBuffer(kRingBytes) : nullptr;
    return *buffer ? kRingBytes : 0;
}

std::shared_ptr<tav::CaptureBuffer> CVelaSoundDirectStreamingManager::CreateCaptureBuffer(uint32_t bytes) {
    if (!m_started) return nullptr;
    auto buffer = m_device->CreateCaptureBuffer(bytes);
    if (!buffer) AudioLog("no sound input: %s", m_device->Error().c_str());
    return buffer;
}

}  // namespace velamedia
