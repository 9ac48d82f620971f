#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "AudioRig.h"
#include "audio/NodeMixMp3Coder.h"
#include "tav/AudioPacket.h"

namespace velamedia::test {
namespace {

TEST(PitchDetector, TonesReadAsTheAlgorithmMeasuresThem) {
    struct Case {
        double hz, amplitude;
        float raw, note;
    };
    // A period of exactly 100 samples is 441 Hz; 440 Hz peaks at the same lag. 900 Hz lies below
    // the shortest lag searched (55), so the autocorrelation peak is two periods: 450 Hz.
    // 50 Hz peaks at the shortest lag, 801.8 Hz, outside the range. Quiet input has no pitch.
    const Case cases[] = {
        {441, 10000, 441.0f, 466.16f}, {440, 10000, 441.0f, 466.16f}, {900, 10000, 450.0f, 466.16f},
        {50, 10000, 0.0f, 0.0f},       {200, 10000, 44100.0f / 220, 207.65f}, {440, 1000, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> voice = Sine(c.hz, 0.2, c.amplitude);
        int32_t level = 0;
        float raw = MeasureLevelAndPitch(voice.data(), &level);
        EXPECT_FLOAT_EQ(raw, c.raw) << c.hz << " Hz";
        EXPECT_FLOAT_EQ(FindNoteAbove(raw), c.note) << c.hz << " Hz";
        // 1024 frames hold whole periods only roughly: a few percent off the mean of a sine.
        EXPECT_NEAR(level, 2 * c.amplitude / M_PI, 0.05 * c.amplitude) << c.hz << " Hz";
    }
    std::vector<int16_t> loudest(2048, -32768);
    int32_t level = 0;
    MeasureLevelAndPitch(loudest.data(), &level);
    EXPECT_EQ(level, 32768);
}

TEST(PitchDetector, TheNoteIsAlwaysTheOneAbove) {
    const std::pair<float, float> cases[] = {
        // Below C2 there is no note, even though C2 is above.
        {0, 0},           {65.40f, 0},      {65.41f, 69.30f}, {440.0f, 466.16f}, {439.99f, 440.0f},
        {987.76f, 987.77f}, {987.77f, 0},   {1200, 0},
    };
    for (auto [f, note] : cases) EXPECT_FLOAT_EQ(FindNoteAbove(f), note) << f;
}

TEST(MixMp3Coder, VoiceAndMusicSaturateToSixteenBits) {
    const int16_t voice[] = {30000, -30000, 100, 32767, -32768, 0};
    const int16_t music[] = {5000, -5000, -300, 1, -1, 0};
    const int16_t expect[] = {32767, -32768, -200, 32767, -32768, 0};
    int16_t out[6];
    MixVoiceAndMusic(voice, music, out, 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expect[i]) << i;
}

// Feeds the node 10 ms of voice and music per tick.
struct CoderRig {
    CoderRig(std::vector<int16_t> voiceSamples, std::vector<int16_t> musicSamples)
        : voice(std::move(voiceSamples)), music(std::move(musicSamples)) {
        coder.SetVoiceSource([this](uint32_t) { return Next(voice, &voiceAt, &voiceBlock); });
        coder.SetMusicSource([this](uint32_t) { return Next(music, &musicAt, &musicBlock); });
        coder.SetPositionSource([this] { return static_cast<int32_t>(voiceAt / 88); });  // ms of voice taken
        coder.SetMeterOutputs(&note, &level);
        coder.Start();
    }
    static CVelaMediaShareData* Next(const std::vector<int16_t>& from, size_t* at, CVelaMediaShareData* block) {
        size_t n = std::min<size_t>(882, from.size() - std::min(*at, from.size()));
        if (n > 0) std::memcpy(block->Data(), from.data() + *at, n * 2);
        block->SetLength(static_cast<uint32_t>(n * 2));
        *at += n;
        return block;
    }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) coder.OnTimer();
    }
    std::vector<uint8_t> Read(int32_t capacity = 22000) {
        std::vector<uint8_t> packet(capacity);
        packet.resize(coder.ReadPacket(packet.data(), capacity));
        return packet;
    }

    std::vector<int16_t> voice, music;
    size_t voiceAt = 0, musicAt = 0;
    CVelaMediaShareData voiceBlock{1764}, musicBlock{1764};
    float note = -1;
    int32_t level = -1;
    CNodeMixMp3Coder coder{nullptr};
};

TEST(MixMp3Coder, EachPacketCarriesNotePositionAndMp3OfTheMix) {
    TempDir dir;
    CoderRig rig(Sine(440, 2, 8000), Sine(660, 2, 8000));
    rig.Ticks(100);  // 1 s: eight chunks of 125 ms
    ASSERT_EQ(rig.coder.FullPackets(), 8u);
    EXPECT_FLOAT_EQ(rig.note, 466.16f);
    EXPECT_NEAR(rig.level, 2 * 8000 / M_PI, 100);
    int32_t lastPosition = -1;
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> packet = rig.Read();
        ASSERT_GT(packet.size(), tav::kAudioPacketHeaderSize + 100);
        ASSERT_LE(packet.size(), tav::kAudioPacketMaxSize);
        tav::AudioPacketHeader header;
        ASSERT_TRUE(tav::ReadAudioPacketHeader(packet.data(), packet.size(), &header));
        EXPECT_FLOAT_EQ(header.noteHz, 466.16f);
        EXPECT_GT(header.positionMs, lastPosition);
        lastPosition = header.positionMs;
        if (i == 0) continue;  // the encoder's start-up delay leaves little of the first chunk
        // Every packet stands alone: no bit reservoir ties it to the one before.
        std::vector<uint8_t> mp3(packet.begin() + 8, packet.end());
        std::vector<int16_t> pcm = DecodeWithMpg123(dir, mp3, "p" + std::to_string(i));
        ASSERT_GT(pcm.size(), 2u * 2000) << "packet " << i;
        double voicePower = TonePower(pcm, 440, 22050), musicPower = TonePower(pcm, 660, 22050);
        double between = TonePower(pcm, 550, 22050) + TonePower(pcm, 880, 22050);
        EXPECT_GT(voicePower, 20 * between) << "packet " << i;
        EXPECT_GT(musicPower, 20 * between) << "packet " << i;
        EXPECT_NEAR(voicePower / musicPower, 1, 0.5) << "packet " << i;
    }
    // The MPEG-2 layer III header of the configuration: 22050 Hz, 32 kbit/s, joint stereo,
    // private, copyright and original bits set, no CRC.
    rig.Ticks(13);
    std::vector<uint8_t> packet = rig.Read();
    ASSERT_GT(packet.size(), 12u);
    const uint8_t* h = packet.data() + 8;
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[1], 0xF3);         // MPEG-2, layer III, no CRC
    EXPECT_EQ(h[2] & 0xF1, 0x41);  // 32 kbit/s, 22050 Hz, private bit
    EXPECT_EQ(h[3] & 0xCC, 0x4C);  // joint stereo, copyright, original
}

TEST(MixMp3Coder, SilenceStillEncodesAndMusicMayBeMissing) {
    CoderRig rig(std::vector<int16_t>(2 * 44100, 0), {});
    rig.Ticks(13);
    std::vector<uint8_t> packet = rig.Read();
    ASSERT_GE(packet.size(), 8u);
    tav::AudioPacketHeader header;
    tav::ReadAudioPacketHeader(packet.data(), packet.size(), &header);
    EXPECT_EQ(header.noteHz, 0.0f);
    EXPECT_EQ(rig.level, 0);
    EXPECT_EQ(rig.note, 0.0f);
}

TEST(MixMp3Coder, UnreadPacketsStopAtTenAndShortReadsDropTheRest) {
    CoderRig rig(Sine(440, 3, 8000), {});
    rig.Ticks(13 * 12);  // twelve chunks; only ten buffers
    EXPECT_EQ(rig.coder.FullPackets(), 10u);
    std::vector<uint8_t> cut = rig.Read(100);
    EXPECT_EQ(cut.size(), 100u);
    EXPECT_EQ(rig.coder.FullPackets(), 9u);  // the rest of the packet is gone
    std::vector<uint8_t> none(16);
    EXPECT_EQ(rig.coder.ReadPacket(nullptr, 100), 0);
    EXPECT_EQ(rig.coder.ReadPacket(none.data(), 0), 0);
    EXPECT_EQ(rig.coder.FullPackets(), 9u);
    rig.Ticks(13);  // a buffer is free again: the next chunk is kept
    EXPECT_EQ(rig.coder.FullPackets(), 10u);
}

TEST(MixMp3Coder, AnEncoderLibraryThatCannotBeUsedIsReported) {
    const std::pair<const char*, const char*> cases[] = {
        {"libmp3lame-missing.so.0", "Error loading lame_enc.DLL"},
        {"libmpg123.so.0", "Unable to get LAME interfaces"},
    };
    for (auto [library, text] : cases) {
        try {
            CNodeMixMp3Coder coder(nullptr, library);
            ADD_FAILURE() << library << " made an encoder";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

}  // namespace
}  // namespace velamedia::test
