/*
 * Finds the engine's settings file in the working directory, reads the [Device] keys for the audio
 * device and the mixer through tav::ProfileGetString with a default for each missing key, and
 * writes tagged log lines to standard error.
 */
#include "audio/AudioSettings.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "common/Profile.h"

namespace velamedia {

std::string AudioSettingsFile() {
    std::vector<char> buffer(1024);
    std::string dir;
    // getcwd fails when the path does not fit, so the buffer doubles from 1024 up to 65536 bytes;
    // a failure at 65536 gives up and returns the bare name, which then resolves against whatever
    // the working directory is.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (buffer.size() >= 65536) return "velaaudio.ini";
        buffer.resize(buffer.size() * 2);
    }
    dir = buffer.data();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + "velaaudio.ini";
}

tav::AudioDeviceConfig ReadDeviceConfig(const std::string& settingsFile) {
    tav::AudioDeviceConfig config;
    config.backend = tav::ProfileGetString("Device", "Backend", "alsa", settingsFile);
    config.playbackDevice = tav::ProfileGetString("Device", "PlaybackDevice", "default", settingsFile);
    config.captureDevice = tav::ProfileGetString("Device", "CaptureDevice", "default", settingsFile);
    config.captureFile = tav::ProfileGetString("Device", "CaptureFile", "", settingsFile);
    config.playbackFile = tav::ProfileGetString("Device", "PlaybackFile", "", settingsFile);
    return config;
}

MixerConfig ReadMixerConfig(const std::string& settingsFile) {
    MixerConfig config;
    config.backend = tav::ProfileGetString("Device", "Mixer", "alsa", settingsFile);
    config.file = tav::ProfileGetString("Device", "MixerFile", "", settingsFile);
    return config;
}

void AudioLog(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "[VelaAudio]%s\n", text);
}

}  // namespace velamedia
