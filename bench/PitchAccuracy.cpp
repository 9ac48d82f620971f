// The pitch detector over WAV files (44100 Hz, 16-bit stereo), chunk by chunk as the encoder
// sees them: for each file the median detected pitch in Hz and the note it snaps to.
//   pitch_accuracy tone1.wav tone2.wav ...
// bench/pitch_accuracy.sh makes the tones and compares with aubio's yin.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/NodeMixMp3Coder.h"

namespace {

std::vector<int16_t> ReadWav(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 12;
    while (bytes.size() >= 12 && at + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            size = static_cast<uint32_t>(std::min<size_t>(size, bytes.size() - at - 8));
            std::vector<int16_t> samples(size / 2);
            std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::vector<int16_t> pcm = ReadWav(argv[i]);
        std::vector<float> found;
        // One detection per 11000-value chunk, on its first 1024 frames.
        for (size_t at = 0; at + 11000 <= pcm.size(); at += 11000) {
            int32_t level = 0;
            float f = velamedia::MeasureLevelAndPitch(pcm.data() + at, &level);
            if (f > 0) found.push_back(f);
        }
        float median = 0;
        if (!found.empty()) {
            std::nth_element(found.begin(), found.begin() + found.size() / 2, found.end());
            median = found[found.size() / 2];
        }
        std::printf("%s %.3f %.2f\n", argv[i], median, velamedia::FindNoteAbove(median));
    }
    return 0;
}
