// The file audio device's WAV reader: an arbitrary capture file is opened (or refused)
// and read for a few quanta on the manual clock.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/AudioDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A memory file, named through /proc, so that no file is left behind.
    static const int fd = memfd_create("wav_capture", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    tav::FileAudioDevice device(path, "", tav::FileAudioDevice::Clock::Manual);
    if (!device.Start()) return 0;
    if (auto capture = device.CreateCaptureBuffer(4 * tav::kAudioQuantumBytes)) {
        capture->Start();
        device.AdvanceFrames(6 * tav::kAudioQuantumFrames);
    }
    device.Stop();
    return 0;
}
