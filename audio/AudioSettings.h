#pragma once
// The engine's settings file "velaaudio.ini" in the current directory, and the sound device
// section of it.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/AudioDevice.h"

namespace velamedia {

// The current directory with "velaaudio.ini" appended.
std::string AudioSettingsFile();
// [Device] Backend, PlaybackDevice, CaptureDevice, CaptureFile, PlaybackFile.
tav::AudioDeviceConfig ReadDeviceConfig(const std::string& settingsFile);

// [Device] Mixer ("alsa", the default, or "file") and MixerFile (the file mixer's INI file).
struct MixerConfig {
    std::string backend;
    std::string file;
};
MixerConfig ReadMixerConfig(const std::string& settingsFile);

// Stores a value into a client variable that another thread reads.
inline void WriteOutput(int32_t* output, int32_t value) {
    if (output != nullptr) std::atomic_ref<int32_t>(*output).store(value, std::memory_order_relaxed);
}

// One line on standard error, tagged "[VelaAudio]".
void AudioLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velamedia
