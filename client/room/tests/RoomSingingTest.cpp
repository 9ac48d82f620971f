// Singing with the real seed client against the seed server double: what the server sees of
// a microphone open and close, a server that stops reading, and the room's RTMP port played
// by rtmpdump.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "client/room/tests/RoomRig.h"
#include "platform/Process.h"
#include "platform/ui/tests/UiTestUtil.h"
#include "tav/SeedFunctionTable.h"
#include "tests/fakes/FakeControl.h"

namespace {

using roomrig::RoomRig;
using tavtest::Event;

std::string Hex(const std::string& bytes) {
    std::string s;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// An FLV with video made by ffmpeg, published to the room's RTMP server under the user id
// as the movie does; the exit code.
int Publish(int rtmpPort, double seconds) {
    return roomrig::RunTool({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t",
                             std::to_string(seconds), "-c:v", "flv1", "-f", "flv",
                             "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/5678"});
}

class RoomSinging : public RoomRig {};

}  // namespace

// The streaming index decides whether the seed client uploads; the progress thread always
// runs. An upload registers the seed id "<room><index>" and the user's channel, and the
// encoder's packets arrive as stream 9, flag 10, byte for byte; the close unregisters.
TEST_F(RoomSinging, StreamingIndexDecidesTheRealUpload) {
    Fakes({"TapServer.so", "VelaAudio.so"});
    Install(TAVSEED_SO, "TavSeed.so");
    ServeSeed();
    struct Row {
        int index;
        const char* digest;  // md5sum of the seed id, empty: no upload
    };
    const Row rows[] = {{7, ""},
                        {8, "d82997a7f9ab962950fde8b3cef2554c"},
                        {12, "244ffbcf4483ae7fc354e3f00db6b454"},
                        {17, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        const bool upload = *row.digest != 0;
        OpenView();
        ASSERT_TRUE(Init().has_value());
        MicOpen(row.index);
        EXPECT_TRUE(engine->MicrophoneIsOpen());
        EXPECT_TRUE(engine->ProgressRunning());
        EXPECT_EQ(Loaded("TavSeed.so"), upload);
        if (upload) {
            std::vector<Event> seen;
            ASSERT_TRUE(SeedUntil(seen, [](const Event& e) { return e.name == "frame" && e.Int("type") == 6; }));
            EXPECT_EQ(ControlFrames(seen), (std::vector<long long>{1, 16, 5, 8, 6}));
            for (auto& e : seen) {
                if (e.name == "bad") ADD_FAILURE() << "protocol fault " << e.Str("what");
                if (e.name != "frame") continue;
                EXPECT_EQ(e.Str("digest"), row.digest) << "type " << e.Int("type");
                if (e.Int("type") == 16) {
                    EXPECT_EQ(e.Int("channel"), 5678);
                }
            }
            auto* audio = Controls<FakeAudioTable>("VelaAudio.so");
            ASSERT_NE(audio, nullptr);
            const std::string packet = std::string("\x00\x00\xe9\x43\x10\x00\x00\x00", 8) + "mp3 frames of one chunk";
            audio->QueuePacket(packet.data(), static_cast<int32_t>(packet.size()));
            seen.clear();
            ASSERT_TRUE(SeedUntil(seen, [](const Event& e) { return e.name == "message"; }));
            EXPECT_EQ(seen.back().Int("stream"), 9);
            EXPECT_EQ(seen.back().Int("flag"), 10);
            EXPECT_EQ(seen.back().Str("data"), Hex(packet));
        }
        MicClose();
        EXPECT_FALSE(engine->ProgressRunning());
        EXPECT_FALSE(Loaded("TavSeed.so"));
        if (upload) {
            std::vector<Event> seen;
            ASSERT_TRUE(SeedUntil(seen, [](const Event& e) { return e.name == "closed"; }));
            const auto types = ControlFrames(seen);
            ASSERT_FALSE(types.empty());
            EXPECT_EQ(types.back(), 18) << "the channel unregister is the last control frame";
        }
        CloseView();
    }
}

// A microphone open before the room started (no audio engine) still starts the upload and the
// progress thread; the microphone close then does nothing at all, and the room leave ends both.
TEST_F(RoomSinging, WithoutTheAudioEngineOnlyTheRoomLeaveEndsTheUpload) {
    Fakes({"TapServer.so"});
    Install(TAVSEED_SO, "TavSeed.so");
    ServeSeed();
    OpenView();
    EXPECT_FALSE(Init().has_value());
    MicOpen(8);
    std::vector<Event> seen;
    ASSERT_TRUE(SeedUntil(seen, [](const Event& e) { return e.name == "frame" && e.Int("type") == 6; }));
    EXPECT_TRUE(engine->MicrophoneIsOpen());
    EXPECT_TRUE(engine->ProgressRunning());

    roomrig::LogReader log;
    MicClose();
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("microphone"), std::string::npos) << line;
    EXPECT_TRUE(Loaded("TavSeed.so"));
    EXPECT_TRUE(engine->ProgressRunning());

    view->OnKaraokeRoomOut();
    EXPECT_FALSE(engine->ProgressRunning());
    EXPECT_FALSE(Loaded("TavSeed.so"));
    seen.clear();
    ASSERT_TRUE(SeedUntil(seen, [](const Event& e) { return e.name == "closed"; }));
    const auto types = ControlFrames(seen);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), 18);
}

// The double stops reading once the channel is registered: the send thread still ends at
// once (its seed calls only queue or drop), the close waits no longer than the seed client's
// bounded good-bye (three unregister tries of a second each), and a publish under the user
// id afterwards must not reach the unloaded seed client.
TEST_F(RoomSinging, CloseDoesNotWaitForAServerThatStoppedReading) {
    Fakes({"TapServer.so", "VelaAudio.so"});
    Install(TAVSEED_SO, "TavSeed.so");
    ServeSeed({"--stop-reading", "channel"});
    OpenView();
    auto ports = Init();
    ASSERT_TRUE(ports.has_value());
    ASSERT_GT(ports->second, 0);
    MicOpen(8);
    ASSERT_TRUE(Loaded("TavSeed.so"));
    auto* audio = Controls<FakeAudioTable>("VelaAudio.so");
    ASSERT_NE(audio, nullptr);
    // Packets keep the send thread busy with the seed client while the server reads nothing.
    std::vector<uint8_t> packet(8000, 0x5a);
    for (int i = 0; i < 20; ++i) audio->QueuePacket(packet.data(), static_cast<int32_t>(packet.size()));
    EXPECT_EQ(Publish(ports->second, 1), 0);

    roomrig::LogReader log;
    const auto start = std::chrono::steady_clock::now();
    MicClose();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("microphone close with a server that stopped reading: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took.count(), 5000);
    EXPECT_TRUE(log.Has("microphone is close"));
    EXPECT_FALSE(log.Has("send thread did not end within 1000 ms, waiting for it"));
    EXPECT_FALSE(Loaded("TavSeed.so"));

    // The sink was cleared before the library went: this publish would crash otherwise.
    EXPECT_EQ(Publish(ports->second, 1), 0);
    view->OnKaraokeRoomOut();
}

// The room's RTMP port, found past busy ports, plays what the movie publishes there: rtmpdump
// playing the user's stream gets the published audio, while the video goes only to the seed
// client.
TEST_F(RoomSinging, RtmpdumpPlaysThePublishedAudioFromTheRoomPort) {
    Install(TAPSERVER_SO, "TapServer.so");
    Fakes({"VelaAudio.so", "TavSeed.so"});
    OpenView();
    std::vector<int> busy;
    for (uint16_t port : {19999, 20000, 1935}) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0) {
            busy.push_back(fd);
        } else {
            close(fd);  // someone else on the machine holds it: busy all the same
        }
    }
    auto ports = Init();
    ASSERT_TRUE(ports.has_value());
    // 20001 and 1936 unless another program on the machine holds them too.
    EXPECT_GE(ports->first, 20001);
    EXPECT_GE(ports->second, 1936);
    MicOpen(8);
    struct SeedFake {
        SeedFunctionTable table;
        FakeControl control;
        int32_t (*BytesOfStream)(int32_t);
    };
    auto* seed = Controls<SeedFake>("TavSeed.so");
    ASSERT_NE(seed, nullptr);

    const std::string url = "rtmp://127.0.0.1:" + std::to_string(ports->second) + "/live/5678";
    const pid_t publisher = tav::Spawn(
        "/usr/bin/ffmpeg", {"-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi",
                            "-i", "sine=frequency=440:sample_rate=44100", "-t", "6", "-c:v", "flv1", "-c:a",
                            "libmp3lame", "-ar", "44100", "-f", "flv", url});
    ASSERT_GT(publisher, 0);
    // Publishing has begun once its video reaches the seed client.
    ASSERT_TRUE(tavtest::WaitHelperReady(publisher, [&] { return seed->BytesOfStream(8) > 0; }));
    const std::string out = (install_ / "played.flv").string();
    const int dumped = roomrig::RunTool({"rtmpdump", "-q", "-v", "-r", url, "-m", "4", "-o", out});
    int published = -1;
    EXPECT_TRUE(tav::WaitProcess(publisher, tavtest::kHelperWaitMs, &published));
    EXPECT_EQ(published, 0);

    const std::string streams = (install_ / "streams.txt").string();
    ASSERT_EQ(roomrig::RunTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", out},
                               streams),
              0)
        << "rtmpdump exit " << dumped;
    std::ifstream in(streams);
    const std::string types((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(types, "audio\n");
    const std::string wav = (install_ / "played.wav").string();
    ASSERT_EQ(roomrig::RunTool({"ffmpeg", "-v", "error", "-y", "-i", out, "-ac", "1", "-c:a", "pcm_s16le", wav}), 0);
    const roomrig::Wav pcm = roomrig::ReadWav(wav);
    ASSERT_GT(pcm.left.size(), static_cast<size_t>(pcm.rate));
    const double between = roomrig::TonePower(pcm.left, 550, pcm.rate) + roomrig::TonePower(pcm.left, 880, pcm.rate);
    EXPECT_GT(roomrig::TonePower(pcm.left, 440, pcm.rate), 10 * between);
    view->OnKaraokeRoomOut();
    for (int fd : busy) close(fd);
}
