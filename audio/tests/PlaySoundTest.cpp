#include <gtest/gtest.h>

#include <cstring>

#include "AudioRig.h"
#include "audio/NodeDxPlaySound.h"

namespace velamedia::test {
namespace {

// Frame n of the ramp: both channels non-zero, so silence is never mistaken for data.
void RampFrame(uint32_t n, int16_t* frame) {
    frame[0] = static_cast<int16_t>(1 + n % 30000);
    frame[1] = static_cast<int16_t>(1 + n / 30000);
}

// A source that hands out the ramp in pieces, or nothing while it is starved. Like every
// source, it wakes the engine when it has data again, or when a short piece left some behind.
struct RampSource {
    CVelaMediaShareData block{kRingBytes};
    uint32_t next = 0;
    uint32_t pieceFrames = 4410;
    bool starved = false;
    CVelaSoundEngine* engine = nullptr;

    void Starve(bool starve) {
        starved = starve;
        if (!starve && engine != nullptr) engine->Wake();
    }
    CVelaMediaShareData* Read(uint32_t n) {
        if (starved) return nullptr;
        uint32_t frames = std::min(n / 4, pieceFrames);
        auto* out = reinterpret_cast<int16_t*>(block.Data());
        for (uint32_t i = 0; i < frames; ++i) RampFrame(next++, out + 2 * i);
        block.SetLength(frames * 4);
        if (frames * 4 < n && engine != nullptr) engine->Wake();
        return &block;
    }
};

TEST(PlaySound, RampComesOutWithoutGapOrRepeatAcrossWrapAndStarvation) {
    TempDir dir;
    RampSource ramp;
    {
        Rig rig({}, dir.File("out.wav"));
        auto* player = new CNodeDxPlaySound(rig.owner.get(), rig.engine.get());
        ASSERT_TRUE(player->HasBuffer());
        ramp.engine = rig.engine.get();
        player->SetSource([&](uint32_t n) { return ramp.Read(n); });
        rig.path->AddNode(player);

        rig.Step(400);  // several laps of the 100 ms ring
        // Starvation of many lengths: shorter than a device quantum, about a quantum, and
        // long enough for the play cursor to overtake everything written.
        uint32_t seed = 12345;
        for (int round = 0; round < 40; ++round) {
            seed = seed * 1103515245 + 12345;
            ramp.Starve(true);
            rig.Step(1 + (seed >> 16) % 150);
            ramp.Starve(false);
            ramp.pieceFrames = 20 + (seed >> 8) % 400;  // trickles as well as floods
            rig.Step(1 + (seed >> 12) % 60);
        }
        ramp.pieceFrames = 4410;
        rig.Step(300);
    }
    std::vector<int16_t> out = ReadWavSamples(dir.File("out.wav"));
    ASSERT_GT(out.size(), 44100u);
    uint32_t expected = 0;
    size_t silentFrames = 0;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        if (out[i] == 0 && out[i + 1] == 0) {
            ++silentFrames;
            continue;
        }
        int16_t want[2];
        RampFrame(expected, want);
        ASSERT_EQ(out[i], want[0]) << "frame " << i / 2 << " should carry ramp value " << expected;
        ASSERT_EQ(out[i + 1], want[1]) << "frame " << i / 2;
        ++expected;
    }
    EXPECT_GT(silentFrames, 4410u);  // the starvation was heard as silence
    // All that was written came out, except what was still in the ring at the end.
    EXPECT_GE(expected + 4410, ramp.next);
    EXPECT_GT(expected, 10 * 4410u);
}

TEST(PlaySound, TicksCopyOnlyWhatMovedAndAReopenedPlayerSilencesWhatWasLeft) {
    TempDir dir;
    RampSource ramp;
    uint64_t reopenedAt = 0;
    {
        Rig rig({}, dir.File("out.wav"));
        auto* player = new CNodeDxPlaySound(rig.owner.get(), rig.engine.get());
        ramp.engine = rig.engine.get();
        player->SetSource([&](uint32_t n) { return ramp.Read(n); });
        rig.path->AddNode(player);
        rig.Step(200);

        // One second each of playing and of idling: the locks copy what the device played
        // and at most one ring more (the silence written once ahead).
        for (bool starved : {false, true}) {
            ramp.Starve(starved);
            const uint64_t locked = player->BufferBytesLocked();
            const uint64_t frames = rig.device->FramesProcessed();
            rig.Step(1000);
            const uint64_t moved = (rig.device->FramesProcessed() - frames) * tav::kAudioBlockAlign;
            EXPECT_LE(player->BufferBytesLocked() - locked, moved + kRingBytes) << "starved " << starved;
        }

        // Taken out with the ring full of unplayed data and put back with nothing to play:
        // what was left is not heard beyond the quantum already under way.
        ramp.Starve(false);
        rig.Step(50);
        rig.path->RemoveNode(player);
        ramp.Starve(true);
        reopenedAt = rig.device->FramesProcessed();
        rig.path->AddNode(player);
        rig.Step(300);
    }
    std::vector<int16_t> out = ReadWavSamples(dir.File("out.wav"));
    ASSERT_GT(out.size(), 2 * (reopenedAt + 4410));
    size_t heard = 0;
    for (size_t i = 2 * reopenedAt; i + 1 < out.size(); i += 2) heard += out[i] != 0 || out[i + 1] != 0;
    EXPECT_LE(heard, tav::kAudioQuantumFrames);
}

TEST(PlaySound, VolumePercentMapsToHundredthsOfADecibel) {
    Rig rig;
    CNodeDxPlaySound player(rig.owner.get(), rig.engine.get());
    struct Case { int percent; int32_t volume; int readBack; };
    for (auto c : {Case{100, 0, 100}, Case{0, -10000, 0}, Case{50, -5000, 50}, Case{57, -4301, 56},
                   Case{29, -7100, 28}}) {
        player.SetVolume(c.percent);
        EXPECT_EQ(player.Volume(), c.volume) << c.percent;
        EXPECT_EQ(player.BufferVolume(), c.volume) << c.percent;
        EXPECT_EQ(player.GetVolume(), c.readBack) << c.percent;
    }
}

TEST(PlaySound, VolumeAndMuteScaleWhatIsHeard) {
    TempDir dir;
    CVelaMediaShareData block(kRingBytes);
    auto source = [&](uint32_t n) {
        auto* s = reinterpret_cast<int16_t*>(block.Data());
        for (uint32_t i = 0; i < n / 2; ++i) s[i] = 10000;
        block.SetLength(n - n % 4);
        return &block;
    };
    std::vector<int16_t> levels;
    {
        Rig rig({}, dir.File("out.wav"));
        auto* player = new CNodeDxPlaySound(rig.owner.get(), rig.engine.get());
        player->SetSource(source);
        rig.path->AddNode(player);
        rig.Step(300);
        player->SetVolume(94);  // -600: -6 dB
        rig.Step(300);
        player->Mute(true);
        rig.Step(300);
        player->Mute(true);  // a second mute keeps the volume the first one saved
        player->Mute(false);
        rig.Step(300);
        EXPECT_EQ(player->BufferVolume(), -600);
    }
    std::vector<int16_t> out = ReadWavSamples(dir.File("out.wav"));
    ASSERT_GE(out.size(), 2u * 44100);
    auto at = [&](int ms) { return out[static_cast<size_t>(ms) * 441 / 10 * 2]; };
    EXPECT_EQ(at(290), 10000);
    EXPECT_NEAR(at(590), 5012, 1);
    EXPECT_EQ(at(890), 0);
    EXPECT_NEAR(at(1190), 5012, 1);
}

TEST(PlaySound, WithoutASoundDeviceThePlayerStaysInert) {
    CVelaSoundEngine engine(tav::MmTimer::Mode::Manual);
    CVelaSoundDirectStreamingManager owner(nullptr, tav::CreateAlsaAudioDevice("no-such-device-here", "x"));
    EXPECT_EQ(owner.Start(), -1);
    CNodeDxPlaySound player(&owner, &engine);
    EXPECT_FALSE(player.HasBuffer());
    int asked = 0;
    player.SetSource([&](uint32_t) { ++asked; return nullptr; });
    EXPECT_EQ(player.Open(), 0);
    EXPECT_EQ(player.Start(), 0);
    EXPECT_EQ(player.OnTimer(), 0);
    player.Mute(true);
    player.SetVolume(50);
    EXPECT_EQ(player.GetVolume(), 50);
    EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace velamedia::test
