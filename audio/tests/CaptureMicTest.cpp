/*
 * Tests the microphone capture node over a file device: captured WAV samples must reach a later
 * node unchanged, muting must yield silence of the same length, and only one capture may hold the
 * input. A Collector added after the capture reads the capture's view in the same tick, so it
 * gathers exactly what the capture offered each tick.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "AudioRig.h"
#include "audio/NodeCaptureMic.h"

namespace velamedia::test {
namespace {

// Runs after the capture node in the same tick and keeps what it offered.
struct Collector : CVelaMediaNodeBase {
    explicit Collector(CNodeCaptureMic* capture) : capture(capture) {}
    int Open() override { return 0; }
    int Start() override { return 0; }
    int Stop() override { return 0; }
    int OnTimer() override {
        // Copies the whole view each tick; an empty view adds nothing.
        CVelaMediaShareData* view = capture->GetView(0);
        size_t at = bytes.size();
        bytes.resize(at + view->Size());
        view->Read(view->Size(), 0, bytes.data() + at);
        return 0;
    }
    CNodeCaptureMic* capture;
    std::vector<uint8_t> bytes;
};

std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
    // A trailing odd byte is dropped.
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

TEST(CaptureMic, CapturedWavSamplesReachTheNodeUnchanged) {
    TempDir dir;
    std::vector<int16_t> input(22050 * 2);  // 0.5 s
    // Values change from sample to sample, so a shifted, lost or repeated sample breaks the
    // comparison.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(i * 7919 % 65536 - 32768);
    WriteWav(dir.File("in.wav"), input);

    Rig rig(dir.File("in.wav"));
    auto* capture = new CNodeCaptureMic(rig.owner.get(), rig.engine.get());
    auto* collector = new Collector(capture);
    rig.path->AddNode(capture);
    // Without a ring from the owner the capture would offer nothing and the comparison below would
    // be empty.
    ASSERT_TRUE(capture->HasBuffer());
    rig.path->AddNode(collector);
    // 700 ms outlasts the 500 ms file, so silence must follow the file's samples.
    rig.Step(700);

    std::vector<int16_t> got = Samples(collector->bytes);
    ASSERT_GE(got.size(), input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), got.begin())) << "captured data differs from the file";
    // After the end of the file the input is silent.
    EXPECT_TRUE(std::all_of(got.begin() + input.size(), got.end(), [](int16_t v) { return v == 0; }));
}

TEST(CaptureMic, WithoutPassTheViewHoldsSilenceOfTheSameLength) {
    TempDir dir;
    WriteWav(dir.File("in.wav"), std::vector<int16_t>(44100, 1234));
    Rig rig(dir.File("in.wav"));
    auto* capture = new CNodeCaptureMic(rig.owner.get(), rig.engine.get());
    auto* collector = new Collector(capture);
    rig.path->AddNode(capture);
    rig.path->AddNode(collector);
    capture->SetPass(false);
    rig.Step(100);
    std::vector<int16_t> muted = Samples(collector->bytes);
    // 100 ms is 4410 frames; at least 4000 frames (8000 samples) must arrive, all zero while
    // muted.
    EXPECT_GE(muted.size(), 2u * 4000);
    EXPECT_TRUE(std::all_of(muted.begin(), muted.end(), [](int16_t v) { return v == 0; }));
    collector->bytes.clear();
    capture->SetPass(true);
    rig.Step(50);
    std::vector<int16_t> open = Samples(collector->bytes);
    ASSERT_FALSE(open.empty());
    EXPECT_TRUE(std::all_of(open.begin(), open.end(), [](int16_t v) { return v == 1234; }));
}

TEST(CaptureMic, OnlyOneCaptureAtATimeAndAMissingInputLeavesEmptyViews) {
    TempDir dir;
    Rig rig(dir.File("missing.wav"));
    CNodeCaptureMic capture(rig.owner.get(), rig.engine.get());
    // Open fails on a missing input; Start and OnTimer then still return and the view stays empty.
    EXPECT_EQ(capture.Open(), -1);  // the input file does not exist
    EXPECT_EQ(capture.Start(), -1);
    EXPECT_EQ(capture.OnTimer(), 0);
    EXPECT_EQ(capture.GetView(0)->Size(), 0u);

    Rig silent;  // no input file: a silent input
    CNodeCaptureMic first(silent.owner.get(), silent.engine.get());
    CNodeCaptureMic second(silent.owner.get(), silent.engine.get());
    EXPECT_EQ(first.Open(), 0);
    // The first capture's ring still lives, so the second gets none.
    EXPECT_EQ(second.Open(), -1);
}

}  // namespace
}  // namespace velamedia::test
