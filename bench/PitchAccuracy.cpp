// The pitch detector over WAV files (44100 Hz, 16-bit stereo), chunk by chunk as the encoder
// sees them: for each file the median detected pitch in Hz and the note it snaps to.
//   pitch_accuracy tone1.wav tone2.wav ...
// bench/pitch_accuracy.sh makes the tones and compares with aubio's yin.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "audio/NodeMixMp3Coder.h"
#include "audio/tests/AudioRig.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::vector<int16_t> pcm = velamedia::test::ReadWavSamples(argv[i]);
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
