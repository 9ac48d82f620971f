/*
 * Tests CNodeNetStreaming, which takes packets of an 8-byte header (a float note and an int32
 * position in ms) followed by MP3 bytes in the singer's format, and yields 44100 Hz stereo PCM
 * through ReadBlock. A Puller node reads 10 ms per tick. The tests check the decoded tone and
 * position, header-only packets, recovery after corrupt data, and that the queue keeps only the
 * newest packets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "AudioRig.h"
#include "audio/NodeNetStreaming.h"

namespace velamedia::test {
namespace {

// MP3 as the singer's encoder makes it: MPEG-2 layer III, 22050 Hz, joint stereo, 32 kbit/s,
// no bit reservoir, no tag frame.
std::vector<uint8_t> MakeStreamMp3(const TempDir& dir, const std::string& seconds, const std::string& hz) {
    std::string wav = dir.File("voice.wav"), mp3 = dir.File("voice.mp3");
    EXPECT_TRUE(RunTool("sox", {"-q", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", seconds, "sine", hz}));
    // --nores and -t give frames with no bit reservoir and no tag, so each frame decodes without
    // the ones before it.
    EXPECT_TRUE(RunTool("lame", {"--quiet", "-m", "j", "-b", "32", "--resample", "22.05", "--nores", "-t", wav, mp3}));
    std::ifstream in(mp3, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> Packet(int32_t positionMs, const uint8_t* mp3, size_t size) {
    std::vector<uint8_t> packet(8 + size);
    float note = 440.0f;
    // The header is in native byte order: note in bytes 0 to 3, position in bytes 4 to 7.
    std::memcpy(packet.data(), &note, 4);
    std::memcpy(packet.data() + 4, &positionMs, 4);
    if (size > 0) std::memcpy(packet.data() + 8, mp3, size);
    return packet;
}

struct Puller : CVelaMediaNodeBase {
    explicit Puller(CNodeNetStreaming* stream) : stream(stream) {}
    int Open() override { return 0; }
    int Start() override { return 0; }
    int Stop() override { return 0; }
    int OnTimer() override {
        // 1764 bytes are 10 ms of 16-bit stereo at 44100 Hz.
        CVelaMediaShareData* block = stream->ReadBlock(1764);
        auto* s = reinterpret_cast<const int16_t*>(block->Data());
        samples.insert(samples.end(), s, s + block->Length() / 2);
        return 0;
    }
    CNodeNetStreaming* stream;
    std::vector<int16_t> samples;
};

struct StreamRig : Rig {
    StreamRig() {
        stream = new CNodeNetStreaming(engine.get());
        puller = new Puller(stream);
        path->AddNode(stream);
        path->AddNode(puller);
        stream->SetPositionOutput(&position);
    }
    CNodeNetStreaming* stream;
    Puller* puller;
    int32_t position = 0;
};

TEST(NetStreaming, FedPacketsDecodeToTheSingersToneAndPosition) {
    TempDir dir;
    std::vector<uint8_t> mp3 = MakeStreamMp3(dir, "2", "523");
    ASSERT_GT(mp3.size(), 1000u);
    StreamRig rig;
    // Packets cut anywhere: the decoder reassembles frames across them.
    int32_t positionMs = 0;
    // 417-byte cuts fall anywhere inside frames. Each packet is stamped 125 ms after the previous
    // one, and 10 ms pass between feeds.
    for (size_t at = 0; at < mp3.size(); at += 417, positionMs += 125) {
        auto packet = Packet(positionMs, mp3.data() + at, std::min<size_t>(417, mp3.size() - at));
        ASSERT_EQ(rig.stream->Feed(static_cast<uint32_t>(packet.size()), packet.data()), 0);
        rig.Step(10);
    }
    rig.Step(2500);
    // The loop leaves positionMs one step past the last packet, so the last stamped position is
    // positionMs - 125.
    EXPECT_EQ(rig.position, positionMs - 125);
    EXPECT_EQ(rig.stream->PositionMs(), positionMs - 125);
    const auto& s = rig.puller->samples;
    ASSERT_GT(s.size(), 2u * 44100 * 3 / 2);
    // One second starting 0.5 s in: frame 22050 is sample 44100 of interleaved stereo.
    std::vector<int16_t> middle(s.begin() + 2 * 22050, s.begin() + 2 * (22050 + 44100));
    EXPECT_NEAR(ZeroCrossingFrequency(middle), 523, 3);
    EXPECT_EQ(StrongestFrequency(middle, {261.5, 440, 523, 587, 1046}), 523);
}

// A header-only packet still sets the position. A negative one reaches the output as is (-2),
// while PositionMs reads it as 0.
TEST(NetStreaming, HeaderOnlyPacketsMoveThePositionAndNegativePositionsReadAsZero) {
    StreamRig rig;
    auto packet = Packet(4321, nullptr, 0);
    rig.stream->Feed(8, packet.data());
    rig.Step(2);
    EXPECT_EQ(rig.position, 4321);
    EXPECT_TRUE(rig.puller->samples.empty());
    packet = Packet(-2, nullptr, 0);
    rig.stream->Feed(8, packet.data());
    rig.Step(2);
    EXPECT_EQ(rig.position, -2);
    EXPECT_EQ(rig.stream->PositionMs(), 0);
}

TEST(NetStreaming, CorruptPacketsDoNotStopLaterOnesFromPlaying) {
    TempDir dir;
    std::vector<uint8_t> mp3 = MakeStreamMp3(dir, "1", "523");
    StreamRig rig;
    std::vector<uint8_t> junk(600);
    // 600 bytes that are not MP3, sent as three packets before the real stream.
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 31 + 0xF0);
    for (int i = 0; i < 3; ++i) {
        auto bad = Packet(0, junk.data(), junk.size());
        rig.stream->Feed(static_cast<uint32_t>(bad.size()), bad.data());
    }
    rig.Step(20);
    for (size_t at = 0; at < mp3.size(); at += 500) {
        auto packet = Packet(1000, mp3.data() + at, std::min<size_t>(500, mp3.size() - at));
        rig.stream->Feed(static_cast<uint32_t>(packet.size()), packet.data());
    }
    rig.Step(1500);
    const auto& s = rig.puller->samples;
    ASSERT_GT(s.size(), 2u * 44100 / 2);
    // The last 0.5 s of output must be the 523 Hz tone.
    std::vector<int16_t> tail(s.end() - 2 * 22050, s.end());
    EXPECT_EQ(StrongestFrequency(tail, {261.5, 440, 523, 587, 1046}), 523);
}

TEST(NetStreaming, TheQueueKeepsOnlyTheNewestPackets) {
    // No rig: a bare engine on a manual timer, and the stream is opened and fed before Start.
    CVelaSoundEngine engine(tav::MmTimer::Mode::Manual);
    CNodeNetStreaming stream(&engine);
    stream.Open();
    // 100 header-only packets at positions 0 to 99; the queue holds kMaxQueuedPackets and counts
    // the rest as dropped.
    for (int32_t i = 0; i < 100; ++i) {
        auto packet = Packet(i, nullptr, 0);
        ASSERT_EQ(stream.Feed(8, packet.data()), 0);
    }
    EXPECT_EQ(stream.QueuedPackets(), CNodeNetStreaming::kMaxQueuedPackets);
    EXPECT_EQ(stream.DroppedPackets(), 100 - CNodeNetStreaming::kMaxQueuedPackets);
    // The oldest left is the first one not dropped.
    int32_t position = 0;
    stream.SetPositionOutput(&position);
    ASSERT_EQ(stream.Start(), 0);
    stream.ReadBlock(4);
    EXPECT_EQ(position, 99);  // header-only packets are all taken in one read
    EXPECT_EQ(stream.QueuedPackets(), 0u);
}

}  // namespace
}  // namespace velamedia::test
