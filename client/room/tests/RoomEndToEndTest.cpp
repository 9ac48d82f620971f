// A room started by its movie with the real audio engine on its file device, the real
// feed server and the real seed client: the sung voice reaches the seed server double, the
// progress records reach the feed client, and leaving the room leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <signal.h>

#include "client/room/tests/RoomRig.h"
#include "platform/Process.h"
#include "platform/ui/FlashXml.h"
#include "platform/ui/tests/UiTestUtil.h"

namespace {

using roomrig::RoomRig;
using tavtest::Event;
using Clock = std::chrono::steady_clock;

constexpr int kUser = 5678;

class RoomEndToEnd : public RoomRig {
protected:
    void SetUp() override {
        RoomRig::SetUp();
        previous_ = tav::CurrentDirectory();
        // The audio engine reads velaaudio.ini from the current directory.
        ASSERT_TRUE(tav::SetCurrentDirectory(install_.string()));
    }
    void TearDown() override {
        RoomRig::TearDown();
        tav::SetCurrentDirectory(previous_);
    }
    // The user's seed channel is unregistered and the connection closed: no voice can follow.
    void ExpectSeedChannelGivenUp() {
        std::vector<Event> seen;
        ASSERT_TRUE(SeedUntil(seen, [](const Event& e) { return e.name == "closed"; }));
        bool unregistered = false;
        for (auto& e : seen)
            if (e.name == "frame" && e.Int("type") == 18) unregistered = e.Int("channel") == kUser;
        EXPECT_TRUE(unregistered);
    }
    // The real libraries, a sung 440 Hz voice on the audio engine's file device, the seed double.
    void InstallSingingRoom() {
        Install(VELAAUDIO_SO, "VelaAudio.so");
        Install(TAPSERVER_SO, "TapServer.so");
        Install(TAVSEED_SO, "TavSeed.so");
        const std::string voice = (install_ / "voice.wav").string();
        ASSERT_EQ(roomrig::RunTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", voice, "synth", "30", "sine",
                                    "440", "vol", "0.25"}),
                  0);
        std::ofstream(install_ / "velaaudio.ini") << "[Device]\nBackend=file\nCaptureFile=voice.wav\n"
                                                     "PlaybackFile=out.wav\nMixer=file\nMixerFile=mixer.ini\n";
        ServeSeed();
    }
    std::string previous_;
};

}  // namespace

TEST_F(RoomEndToEnd, SungVoiceReachesTheSeedServerAndProgressTheFeedClient) {
    ASSERT_NO_FATAL_FAILURE(InstallSingingRoom());
    OpenView();
    // Settled before the room starts; the helpers' pipes are open already.
    const int threads = tavtest::SettledThreadCount();
    const size_t fds = roomrig::CountEntries("/proc/self/fd");

    auto ports = Init();
    ASSERT_TRUE(ports.has_value());
    ASSERT_GT(ports->first, 0);
    ASSERT_GT(ports->second, 0);
    // Every record the feed client reads was sent after this.
    const auto feedStart = Clock::now();
    auto feed = std::make_unique<tavtest::PythonChild>(
        std::vector<std::string>{FEED_CLIENT, "--port", std::to_string(ports->first)});
    ASSERT_TRUE(feed->Wait("connected", tavtest::kHelperWaitMs));

    // Every voice packet is sent after this.
    const auto micOpen = Clock::now();
    MicOpen(8);
    ASSERT_TRUE(Loaded("TavSeed.so"));
    // The movie publishes its camera under the user id.
    const pid_t publisher = tav::Spawn(
        "/usr/bin/ffmpeg", {"-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "4",
                            "-c:v", "flv1", "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(ports->second) + "/live/5678"});
    ASSERT_GT(publisher, 0);

    std::vector<Event> seen;
    ASSERT_TRUE(SeedUntil(seen, [](const Event& e) { return e.name == "frame" && e.Int("type") == 6; }));
    EXPECT_EQ(ControlFrames(seen), (std::vector<long long>{1, 16, 5, 8, 6}));
    for (auto& e : seen) {
        if (e.name == "frame" && e.Int("type") == 16) {
            EXPECT_EQ(e.Int("channel"), kUser);
        }
    }

    // Voice packets (stream 9) and the published video (stream 8).
    std::vector<std::vector<uint8_t>> voicePackets;
    int videoMessages = 0;
    Clock::time_point lastVoice{};
    ASSERT_TRUE(SeedUntil(seen, [&](const SeedEvent& se) {
        const Event& e = se.event;
        if (e.name == "bad") ADD_FAILURE() << "protocol fault " << e.Str("what");
        if (e.name != "message") return false;
        EXPECT_EQ(e.Int("flag"), 10);
        if (e.Int("stream") == 8) ++videoMessages;
        if (e.Int("stream") == 9) {
            lastVoice = se.at;
            voicePackets.push_back(roomrig::FromHex(e.Str("data")));
        }
        return voicePackets.size() >= 17 && videoMessages > 0;
    }));
    const double voiceSeconds = std::chrono::duration<double>(lastVoice - micOpen).count();
    std::printf("voice packets: %zu in %.2f s after the microphone open\n", voicePackets.size(), voiceSeconds);
    // The send thread takes at most one packet per 100 ms.
    EXPECT_LE(voicePackets.size(), static_cast<size_t>(voiceSeconds * 10) + 2);

    float note = 0;
    for (size_t i = 1; i < voicePackets.size(); i += 4) {
        SCOPED_TRACE(i);
        const auto& p = voicePackets[i];
        ASSERT_GT(p.size(), 8u);
        float packetNote = 0;
        std::memcpy(&packetNote, p.data(), 4);
        EXPECT_GT(packetNote, 0.0f);
        note = packetNote;
        const std::string mp3 = (install_ / "packet.mp3").string(), wav = (install_ / "packet.wav").string();
        std::ofstream(mp3, std::ios::binary).write(reinterpret_cast<const char*>(p.data() + 8),
                                                   static_cast<std::streamsize>(p.size() - 8));
        ASSERT_EQ(roomrig::RunTool({"mpg123", "-q", "-w", wav, mp3}), 0);
        const roomrig::Wav pcm = roomrig::ReadWav(wav);
        EXPECT_EQ(pcm.rate, 22050);
        ASSERT_GT(pcm.left.size(), 1000u);
        const double between = roomrig::TonePower(pcm.left, 550, pcm.rate) + roomrig::TonePower(pcm.left, 880, pcm.rate);
        EXPECT_GT(roomrig::TonePower(pcm.left, 440, pcm.rate), 10 * between);
    }

    // Progress records: "0#<note>#<position>#<level>#<accepted>", the note as in the packets.
    char noteText[32];
    std::snprintf(noteText, sizeof noteText, "%.2f", note);
    int records = 0, withNote = 0;
    const auto recordsEnd = Clock::now() + std::chrono::milliseconds(tavtest::kHelperWaitMs);
    while (records < 20 || withNote == 0) {
        ASSERT_LT(Clock::now(), recordsEnd) << "no progress records with the note " << noteText;
        auto e = feed->Next(100);
        if (!e || e->name != "record") continue;
        const std::string text = e->Str("text");
        char n[32] = {};
        int position = 0, level = 0, accepted = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "0#%31[^#]#%d#%d#%d", n, &position, &level, &accepted), 4) << text;
        ++records;
        if (std::string(n) == noteText) {
            ++withNote;
            EXPECT_GT(level, 0) << text;
            EXPECT_GE(accepted, 0) << text;
            EXPECT_LE(accepted, 100) << text;
        }
    }
    // The feed server passes at most one record per 100 ms.
    const double feedSeconds = std::chrono::duration<double>(Clock::now() - feedStart).count();
    std::printf("progress records: %d in %.2f s\n", records, feedSeconds);
    EXPECT_LE(records, static_cast<int>(feedSeconds * 10) + 2);

    int published = -1;
    EXPECT_TRUE(tav::WaitProcess(publisher, tavtest::kHelperWaitMs, &published));
    EXPECT_EQ(published, 0);

    const auto start = Clock::now();
    MicClose();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("microphone close: %lld ms\n", static_cast<long long>(took));
    EXPECT_LT(took, 5000);
    EXPECT_FALSE(Loaded("TavSeed.so"));
    ASSERT_NO_FATAL_FAILURE(ExpectSeedChannelGivenUp());

    view->OnKaraokeRoomOut();
    EXPECT_TRUE(feed->Wait("eof", tavtest::kHelperWaitMs));
    feed->Stop();
    EXPECT_TRUE(tavtest::WaitThreadCount(threads)) << tavtest::ThreadCount() << " threads, " << threads << " before";
    EXPECT_EQ(roomrig::CountEntries("/proc/self/fd"), fds);
    const std::string maps = roomrig::Maps();
    for (const char* lib : {"TapServer.so", "VelaAudio.so", "TavSeed.so"})
        EXPECT_EQ(maps.find((install_ / lib).string()), std::string::npos) << lib;
}

// The movie player of the room dies while the user sings: the room ends as if the movie
// had closed it, and nothing of it goes on.
TEST_F(RoomEndToEnd, KilledMoviePlayerEndsTheRoomMidSong) {
    ASSERT_NO_FATAL_FAILURE(InstallSingingRoom());
    tav::ui::ExternalMoviePlayer* player = nullptr;
    GetRoomFactories().movie = [&] {
        auto p = std::make_unique<tav::ui::ExternalMoviePlayer>(MOVIE_PLAYER, tavtest::kHelperWaitMs);
        player = p.get();
        return p;
    };
    const int threads = tavtest::SettledThreadCount();
    view = new CFlashView;
    view->m_strRoomID = "1234";
    view->m_nUserID = kUser;
    view->m_strSeedIP = "127.0.0.1";
    view->m_strSeedPort = std::to_string(seedPort);
    view->OnInitialUpdate();
    ASSERT_NE(player, nullptr);
    ASSERT_NE(engine, nullptr);
    // Once the movie's ready call is answered, so that calls cannot cross.
    ASSERT_TRUE(tav::ui::test::PumpUntil([&] { return view->Ready(); }));
    // The test has the player call the client, as the room movie would.
    auto movieCalls = [&](const std::vector<std::string>& call) {
        return view->FlashControl()->CallMovieFunction(tav::ui::BuildFlashInvoke("TavCall", call));
    };
    int fcs = 0, rtmp = 0;
    const std::string reply = movieCalls({"TavAppRtmpP2PInit"}).value_or("");
    ASSERT_EQ(std::sscanf(reply.c_str(), "<string><return><fcs>%d</fcs><rtmp>%d</rtmp>", &fcs, &rtmp), 2) << reply;
    tavtest::PythonChild feed({FEED_CLIENT, "--port", std::to_string(fcs)});
    ASSERT_TRUE(feed.Wait("connected", tavtest::kHelperWaitMs));
    movieCalls({"TavAppMicrophoneOpen", "<number>8</number>"});
    ASSERT_TRUE(engine->MicrophoneIsOpen());
    std::vector<Event> seen;
    int voicePackets = 0;
    ASSERT_TRUE(SeedUntil(seen, [&](const Event& e) {
        return e.name == "message" && e.Int("stream") == 9 && ++voicePackets >= 3;
    }));

    roomlog::LogReader log;
    ASSERT_EQ(kill(player->Pid(), SIGKILL), 0);
    ASSERT_TRUE(tav::ui::test::PumpUntil([&] { return view->RoomEnded(); }));
    EXPECT_FALSE(engine->MicrophoneIsOpen());
    EXPECT_EQ(view->FlashControl()->Text(), CFlashView::kRoomEndedText);
    // Logged, then stopped in the room's stop order.
    std::vector<std::string> order;
    for (const auto& line : log.Lines()) {
        for (const char* step : {"[FLASH]the movie player has ended, so the room ends", "microphone is close",
                                 "Close Rtmp", "Stop Audio", "Stop FCS"})
            if (line == step) order.push_back(line);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"[FLASH]the movie player has ended, so the room ends",
                                               "microphone is close", "Close Rtmp", "Stop Audio", "Stop FCS"}));
    ASSERT_NO_FATAL_FAILURE(ExpectSeedChannelGivenUp());
    EXPECT_TRUE(feed.Wait("eof", tavtest::kHelperWaitMs));
    // Its ports are closed.
    for (int port : {fcs, rtmp}) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << port;
        close(s);
    }
    const std::string maps = roomrig::Maps();
    for (const char* lib : {"TapServer.so", "VelaAudio.so", "TavSeed.so"})
        EXPECT_EQ(maps.find((install_ / lib).string()), std::string::npos) << lib;
    EXPECT_TRUE(tavtest::WaitThreadCount(threads)) << tavtest::ThreadCount() << " threads, " << threads << " before";
}
