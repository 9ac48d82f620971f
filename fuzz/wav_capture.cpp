// The file audio device's WAV reader: an arbitrary capture file is opened (or refused)
// and read for a few quanta on the manual clock.
// Promise: what is captured is the bytes that follow a "data" chunk head in the file, no more
// than that chunk's declared size and than the file holds, then silence.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/AudioDevice.h"

namespace {

constexpr uint32_t kQuanta = 6;

// True when captured is the start of the data chunk whose head is at 'head', then zeros.
bool FollowsDataChunk(const uint8_t* data, size_t size, size_t head, const std::vector<uint8_t>& captured) {
    const size_t declared = data[head + 4] | data[head + 5] << 8 | data[head + 6] << 16 | size_t(data[head + 7]) << 24;
    const size_t n = std::min({declared, size - head - 8, captured.size()});
    if (std::memcmp(captured.data(), data + head + 8, n) != 0) return false;
    return std::all_of(captured.begin() + n, captured.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A memory file, named through /proc, so that no file is left behind.
    static const int fd = memfd_create("wav_capture", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    tav::FileAudioDevice device(path, "", tav::FileAudioDevice::Clock::Manual);
    if (!device.Start()) return 0;
    if (auto capture = device.CreateCaptureBuffer((kQuanta + 2) * tav::kAudioQuantumBytes)) {
        capture->Start();
        device.AdvanceFrames(kQuanta * tav::kAudioQuantumFrames);
        tav::AudioRegion region;
        FUZZ_CHECK(capture->Lock(0, kQuanta * tav::kAudioQuantumBytes, &region) && !region.part2,
                   "the captured quanta lock");
        const std::vector<uint8_t> captured(region.part1, region.part1 + region.length1);
        capture->Unlock(region);
        bool found = false;
        for (size_t at = 0; !found && at + 8 <= size; ++at)
            found = std::memcmp(data + at, "data", 4) == 0 && FollowsDataChunk(data, size, at, captured);
        FUZZ_CHECK(found, "the capture is a data chunk's bytes, then silence");
    }
    device.Stop();
    return 0;
}
