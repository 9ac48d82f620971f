#include "platform/AudioDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdio>

namespace tav {
namespace {

using namespace std::chrono_literals;

void Fill(PlaybackBuffer& buffer, int16_t value) {
    AudioRegion region;
    ASSERT_TRUE(buffer.Lock(0, buffer.Size(), &region));
    for (uint32_t i = 0; i < region.length1 / 2; ++i) reinterpret_cast<int16_t*>(region.part1)[i] = value;
    buffer.Unlock(region);
}

struct ManualDevice : FileAudioDevice {
    ManualDevice() : FileAudioDevice({}, {}, Clock::Manual) {}
};

TEST(AudioDevice, LockGivesTwoRegionsWhenTheSpanWraps) {
    PlaybackBuffer buffer(4000);
    AudioRegion region;
    ASSERT_TRUE(buffer.Lock(3000, 1500, &region));
    EXPECT_EQ(region.length1, 1000u);
    EXPECT_EQ(region.part2, region.part1 - 3000);
    EXPECT_EQ(region.length2, 500u);
    ASSERT_TRUE(buffer.Lock(0, 4000, &region));
    EXPECT_EQ(region.part2, nullptr);
    EXPECT_FALSE(buffer.Lock(4000, 4, &region));
    EXPECT_FALSE(buffer.Lock(0, 4004, &region));
}

TEST(AudioDevice, CursorsMoveOneQuantumAtATimeWithWriteAheadOfPlay) {
    ManualDevice device;
    ASSERT_TRUE(device.Start());
    auto buffer = device.CreatePlaybackBuffer(17640);
    ASSERT_TRUE(buffer);
    uint32_t play, write;
    buffer->GetCursors(&play, &write);
    EXPECT_EQ(play, 0u);
    EXPECT_EQ(write, kAudioQuantumBytes);
    device.AdvanceFrames(kAudioQuantumFrames * 3);  // not playing: the cursors stay
    buffer->GetCursors(&play, &write);
    EXPECT_EQ(play, 0u);
    buffer->Play();
    device.AdvanceFrames(kAudioQuantumFrames * 21);
    buffer->GetCursors(&play, &write);
    EXPECT_EQ(play, kAudioQuantumBytes * 21 % 17640);
    EXPECT_EQ(write, (play + kAudioQuantumBytes) % 17640);
}

std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".wav")).string();
}

// The samples of a WAV file written by the file device (its header is the canonical 44 bytes).
std::vector<int16_t> ReadOwnWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44) return {};
    uint32_t data;
    std::memcpy(&data, bytes.data() + 40, 4);
    EXPECT_EQ(data, bytes.size() - 44);
    std::vector<int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

TEST(AudioDevice, MixSaturatesScalesByVolumeAndLeavesSilenceBehind) {
    struct Case { int16_t a, b; int32_t volumeA; int16_t expect; };
    std::string out = TempPath("mix");
    for (auto c : {Case{20000, 20000, 0, 32767}, Case{-20000, -20000, 0, -32768}, Case{1000, -300, 0, 700},
                   Case{20000, 0, -600, 10024}, Case{20000, 5, kVolumeMin, 5}}) {
        {
            FileAudioDevice device({}, out, FileAudioDevice::Clock::Manual);
            ASSERT_TRUE(device.Start());
            auto a = device.CreatePlaybackBuffer(17640), b = device.CreatePlaybackBuffer(17640);
            auto idle = device.CreatePlaybackBuffer(17640);  // not playing: not heard
            Fill(*a, c.a);
            Fill(*b, c.b);
            Fill(*idle, 999);
            a->SetVolume(c.volumeA);
            a->Play();
            b->Play();
            device.AdvanceFrames(17640 / 4);  // one lap of the ring
            device.AdvanceFrames(kAudioQuantumFrames);
            device.Stop();
        }
        std::vector<int16_t> samples = ReadOwnWav(out);
        ASSERT_EQ(samples.size(), 2u * (17640 / 4 / kAudioQuantumFrames * kAudioQuantumFrames + kAudioQuantumFrames));
        EXPECT_EQ(samples.front(), c.expect) << c.a << "+" << c.b << " at " << c.volumeA;
        // What was taken is silence when the ring comes round again without new data.
        EXPECT_EQ(samples.back(), 0);
    }
    std::remove(out.c_str());
}

TEST(AudioDevice, TheFileClockRunsInRealTimeWithNothingPlaying) {
    FileAudioDevice device({}, {});
    ASSERT_TRUE(device.Start());
    std::this_thread::sleep_for(100ms);
    device.Stop();
    EXPECT_GT(device.FramesProcessed(), 0u);
    EXPECT_LT(device.FramesProcessed(), 44100u * 10);
}

TEST(AudioDevice, BackendsAreChosenByName) {
    AudioDeviceConfig config;
    config.backend = "File";
    auto device = CreateAudioDevice(config);
    ASSERT_TRUE(device);
    EXPECT_NE(dynamic_cast<FileAudioDevice*>(device.get()), nullptr);
    config.backend = "oss";
    EXPECT_FALSE(CreateAudioDevice(config));
}

TEST(AlsaAudioDevice, AMissingDeviceIsReportedAndNothingRuns) {
    auto device = CreateAlsaAudioDevice("no-such-pcm-device", "no-such-pcm-device");
    EXPECT_FALSE(device->Start());
    EXPECT_NE(device->Error().find("no-such-pcm-device"), std::string::npos) << device->Error();
    EXPECT_FALSE(device->CreatePlaybackBuffer(17640));
    EXPECT_FALSE(device->CreateCaptureBuffer(17640));
    device->Stop();
}

TEST(AlsaAudioDevice, RunsAgainstTheNullDevice) {
    auto device = CreateAlsaAudioDevice("null", "null");
    ASSERT_TRUE(device->Start()) << device->Error();
    auto buffer = device->CreatePlaybackBuffer(17640);
    ASSERT_TRUE(buffer);
    Fill(*buffer, 1000);
    buffer->Play();
    auto capture = device->CreateCaptureBuffer(17640);
    ASSERT_TRUE(capture) << device->Error();
    capture->Start();
    uint32_t play = 0;
    for (int i = 0; i < 2000 && play == 0; ++i) {
        std::this_thread::sleep_for(1ms);
        buffer->GetCursors(&play, nullptr);
    }
    EXPECT_NE(play, 0u);
    for (int i = 0; i < 2000 && capture->GetReadCursor() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_NE(capture->GetReadCursor(), 0u);
    device->Stop();
    // Stopped: the rings stand still.
    buffer->GetCursors(&play, nullptr);
    std::this_thread::sleep_for(30ms);
    uint32_t later;
    buffer->GetCursors(&later, nullptr);
    EXPECT_EQ(play, later);
}

}  // namespace
}  // namespace tav
