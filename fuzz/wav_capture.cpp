// The file audio device's WAV reader: an arbitrary capture file is opened (or refused)
// and read for a few quanta on the manual clock.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/AudioDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char templ[] = "/tmp/wav_captureXXXXXX";
        int fd = mkstemp(templ);
        if (fd >= 0) close(fd);
        return std::string(templ);
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    tav::FileAudioDevice device(path, "", tav::FileAudioDevice::Clock::Manual);
    if (!device.Start()) return 0;
    if (auto capture = device.CreateCaptureBuffer(4 * tav::kAudioQuantumBytes)) {
        capture->Start();
        device.AdvanceFrames(6 * tav::kAudioQuantumFrames);
    }
    device.Stop();
    return 0;
}
