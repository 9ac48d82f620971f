/*
 * Tests the BladeEnc-style MP3 calls over the LAME library. A voice configuration turns 44.1 kHz
 * stereo into 22.05 kHz at 32 kbit/s. One second of a sine is encoded in chunks and then flushed,
 * and the test checks the total size and the first frame header. A second test checks that the
 * plain record form, null handles and a missing library are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/BladeEnc.h"

namespace tav {
namespace {

// The LAME record form of BE_CONFIG, which is the only form beInitStream takes: 44100 Hz in, 22050
// Hz out, joint stereo, 32 kbit/s.
BE_CONFIG VoiceConfig() {
    BE_CONFIG config{};
    config.dwConfig = BE_CONFIG_LAME;
    auto& c = config.format.LHV1;
    c.dwStructVersion = CURRENT_STRUCT_VERSION;
    c.dwStructSize = sizeof(BE_CONFIG);
    c.dwSampleRate = 44100;
    c.dwReSampleRate = 22050;
    c.nMode = BE_MP3_MODE_JSTEREO;
    c.dwBitrate = 32;
    c.bNoRes = 1;
    return config;
}

TEST(BladeEnc, EncodesChunksIntoConstantRateFramesAndFlushesTheRest) {
    std::string error;
    ASSERT_TRUE(LoadBladeEnc(&error)) << error;
    BE_CONFIG config = VoiceConfig();
    uint32_t samples = 0, bufferSize = 0;
    HBE_STREAM stream = nullptr;
    ASSERT_EQ(beInitStream(&config, &samples, &bufferSize, &stream), BE_ERR_SUCCESSFUL);
    EXPECT_EQ(samples, 2u * 576);  // one MPEG-2 layer III frame, both channels
    EXPECT_GE(bufferSize, 7200u);

    std::vector<int16_t> pcm(2 * 44100);
    // Interleaved stereo: i / 2 gives both channels of a frame the same sample, and the phase
    // steps 0.05 radians per frame.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(i / 2 * 0.05));
    std::vector<uint8_t> out(20000), first;
    uint32_t total = 0;
    // Chunks of 11000 samples, which is 5500 frames each; 88200 samples give eight full chunks and
    // a last one of 200.
    for (size_t at = 0; at < pcm.size(); at += 11000) {
        uint32_t bytes = 0;
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(11000, pcm.size() - at));
        ASSERT_EQ(beEncodeChunk(stream, n, pcm.data() + at, out.data(), &bytes), BE_ERR_SUCCESSFUL);
        if (first.empty()) first.assign(out.begin(), out.begin() + bytes);
        total += bytes;
    }
    uint32_t flushed = 0;
    ASSERT_EQ(beDeinitStream(stream, out.data(), &flushed), BE_ERR_SUCCESSFUL);
    total += flushed;
    // 32 kbit/s for about one second, starting with a frame header.
    EXPECT_NEAR(total, 4000, 400);
    // At 32 kbit/s one second is 4000 bytes. The first chunk's output must begin with the MPEG
    // frame sync: a 0xFF byte, then a byte with its top three bits set.
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], 0xFF);
    EXPECT_EQ(first[1] & 0xE0, 0xE0);
    EXPECT_EQ(beCloseStream(stream), BE_ERR_SUCCESSFUL);
}

TEST(BladeEnc, RefusesOtherRecordsAndMissingHandles) {
    std::string error;
    ASSERT_TRUE(LoadBladeEnc(&error)) << error;
    BE_CONFIG config = VoiceConfig();
    config.dwConfig = 0;  // the plain MP3 form is not served
    HBE_STREAM stream = nullptr;
    EXPECT_EQ(beInitStream(&config, nullptr, nullptr, &stream), BE_ERR_INVALID_FORMAT);
    EXPECT_EQ(stream, nullptr);
    uint8_t out[16];
    uint32_t bytes = 1;
    EXPECT_EQ(beEncodeChunk(nullptr, 0, nullptr, out, &bytes), BE_ERR_INVALID_HANDLE);
    EXPECT_EQ(beCloseStream(nullptr), BE_ERR_INVALID_HANDLE);
    // A library name that cannot load makes LoadBladeEnc fail with kLameLoadError as its message.
    EXPECT_FALSE(LoadBladeEnc(&error, "libmp3lame-missing.so.0"));
    EXPECT_EQ(error, kLameLoadError);
}

}  // namespace
}  // namespace tav
