#include "platform/AudioDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <vector>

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
    AudioRegion whole;
    ASSERT_TRUE(buffer.Lock(0, 4000, &whole));
    EXPECT_EQ(whole.part2, nullptr);
    for (uint32_t i = 0; i < whole.length1; ++i) whole.part1[i] = static_cast<uint8_t>(i / 4);
    buffer.Unlock(whole);

    AudioRegion region;
    ASSERT_TRUE(buffer.Lock(3000, 1500, &region));
    ASSERT_EQ(region.length1, 1000u);
    ASSERT_EQ(region.length2, 500u);
    ASSERT_NE(region.part2, nullptr);
    EXPECT_EQ(region.part1[0], static_cast<uint8_t>(3000 / 4));  // the ring's bytes from the offset on
    EXPECT_EQ(region.part1[999], static_cast<uint8_t>(3999 / 4));
    EXPECT_EQ(region.part2[0], 0u);                               // then from its start
    EXPECT_EQ(region.part2[499], static_cast<uint8_t>(499 / 4));
    buffer.Unlock(region);
    EXPECT_FALSE(buffer.Lock(4000, 4, &region));
    EXPECT_FALSE(buffer.Lock(0, 4004, &region));
}

// Waits, bounded, for the other thread's relaxed flag: it gives no ordering, so the sanitizer
// still sees the two threads' accesses as concurrent.
void WaitRelaxed(const std::atomic<bool>& flag) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!flag.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

TEST(AudioDevice, ALockedCaptureRegionKeepsItsBytesWhileTheDeviceWritesPastIt) {
    CaptureBuffer buffer(4 * kAudioQuantumBytes);
    buffer.Start();
    std::vector<int16_t> first(kAudioQuantumFrames * kAudioChannels * 3, 1111);
    std::vector<int16_t> later(kAudioQuantumFrames * kAudioChannels, -2222);
    buffer.Put(first.data(), kAudioQuantumFrames * 3);
    ASSERT_EQ(buffer.GetReadCursor(), 3 * kAudioQuantumBytes);

    // A reader that fell behind: it holds the oldest two quanta while the device laps the ring.
    AudioRegion region;
    ASSERT_TRUE(buffer.Lock(2 * kAudioQuantumBytes, 2 * kAudioQuantumBytes, &region));
    ASSERT_EQ(region.length1, 2 * kAudioQuantumBytes);
    std::atomic<bool> written{false};
    std::thread device([&] {
        for (int i = 0; i < 6; ++i) buffer.Put(later.data(), kAudioQuantumFrames);
        written.store(true, std::memory_order_relaxed);
    });
    WaitRelaxed(written);
    std::vector<int16_t> seen(region.length1 / 2);
    std::memcpy(seen.data(), region.part1, region.length1);
    device.join();

    // What was there at Lock: one captured quantum, then the quantum not captured yet.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.begin() + kAudioQuantumFrames * kAudioChannels,
                            [](int16_t v) { return v == 1111; }));
    EXPECT_TRUE(std::all_of(seen.begin() + kAudioQuantumFrames * kAudioChannels, seen.end(),
                            [](int16_t v) { return v == 0; }));
    buffer.Unlock(region);
    EXPECT_EQ(buffer.GetReadCursor(), (9 * kAudioQuantumBytes) % buffer.Size());
    ASSERT_TRUE(buffer.Lock(0, kAudioQuantumBytes, &region));
    EXPECT_EQ(reinterpret_cast<int16_t*>(region.part1)[0], -2222);
    buffer.Unlock(region);
}

TEST(AudioDevice, APlaybackRegionIsWrittenAtUnlockAndBytesPlayedMeanwhileStaySilent) {
    PlaybackBuffer buffer(4 * kAudioQuantumBytes);
    Fill(buffer, 500);
    constexpr uint32_t kSamples = kAudioQuantumFrames * kAudioChannels;
    auto take = [&] {
        std::vector<int32_t> acc(kSamples, 0);
        buffer.TakeQuantum(acc.data());
        return acc;
    };
    auto all = [](const std::vector<int32_t>& acc, int32_t value) {
        return std::all_of(acc.begin(), acc.end(), [value](int32_t v) { return v == value; });
    };

    // A writer that stalls with the span from the write cursor up to the play cursor locked
    // while the device takes three quanta, two of them inside that span.
    uint32_t play, write;
    buffer.GetCursors(&play, &write);
    ASSERT_EQ(write, kAudioQuantumBytes);
    AudioRegion region;
    ASSERT_TRUE(buffer.Lock(write, 3 * kAudioQuantumBytes, &region));
    std::atomic<bool> written{false};
    std::vector<std::vector<int32_t>> during;
    std::thread device([&] {
        WaitRelaxed(written);
        for (int i = 0; i < 3; ++i) during.push_back(take());
    });
    for (uint32_t i = 0; i < region.length1 / 2; ++i) reinterpret_cast<int16_t*>(region.part1)[i] = 700;
    written.store(true, std::memory_order_relaxed);
    device.join();
    for (const auto& acc : during) EXPECT_TRUE(all(acc, 500));  // what the ring held before Lock
    buffer.Unlock(region);

    buffer.GetCursors(&play, &write);
    EXPECT_EQ(play, 3 * kAudioQuantumBytes);
    EXPECT_TRUE(all(take(), 700));  // the part the device had not reached
    EXPECT_TRUE(all(take(), 0));    // taken before
    EXPECT_TRUE(all(take(), 0));    // played while locked: the late write is dropped, no old sound
    EXPECT_TRUE(all(take(), 0));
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

// With nothing to play the real-time file clock sleeps; the quanta that fell due meanwhile run
// before a ring's cursors are read and at Stop, so sound lands where the clock says and the
// file is as long as the time the device ran.
TEST(AudioDevice, AnIdleFileClockSleepsAndOwesNoQuantum) {
    std::string out = TempPath("idle");
    using Seconds = std::chrono::duration<double>;
    // The device's clock starts inside Start: times are taken before and after each step.
    Seconds startedBy{}, writeFrom{}, writtenBy{}, stopFrom{}, stoppedBy{};
    uint64_t framesWhileIdle = 0;
    {
        FileAudioDevice device({}, out);
        const auto began = std::chrono::steady_clock::now();
        auto since = [&] { return Seconds(std::chrono::steady_clock::now() - began); };
        ASSERT_TRUE(device.Start());
        startedBy = since();
        auto buffer = device.CreatePlaybackBuffer(17640);
        buffer->Play();
        std::this_thread::sleep_for(300ms);
        framesWhileIdle = device.FramesProcessed();
        writeFrom = since();
        uint32_t play = 0, write = 0;
        buffer->GetCursors(&play, &write);
        AudioRegion region;
        ASSERT_TRUE(buffer->Lock(write, kAudioQuantumBytes, &region));
        std::vector<uint8_t> marker(kAudioQuantumBytes, 0x11);
        std::memcpy(region.part1, marker.data(), region.length1);
        if (region.part2 != nullptr) std::memcpy(region.part2, marker.data() + region.length1, region.length2);
        buffer->Unlock(region);
        writtenBy = since();
        std::this_thread::sleep_for(200ms);
        stopFrom = since();
        device.Stop();
        stoppedBy = since();
    }
    EXPECT_LT(framesWhileIdle, 44100u / 10) << "the clock slept";
    std::vector<int16_t> samples = ReadOwnWav(out);
    const auto first = std::find(samples.begin(), samples.end(), 0x1111);
    ASSERT_NE(first, samples.end());
    const double at = static_cast<double>(first - samples.begin()) / 2 / kAudioRate;
    const double quantum = static_cast<double>(kAudioQuantumFrames) / kAudioRate;
    EXPECT_GE(at, writeFrom.count() - startedBy.count());
    EXPECT_LE(at, writtenBy.count() + 2 * quantum) << "a quantum after the write cursor that was read";
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0x1111), static_cast<long>(kAudioQuantumBytes / 2));
    const double length = static_cast<double>(samples.size()) / 2 / kAudioRate;
    EXPECT_GE(length, stopFrom.count() - startedBy.count() - quantum);
    EXPECT_LE(length, stoppedBy.count() + quantum);
    std::remove(out.c_str());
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
