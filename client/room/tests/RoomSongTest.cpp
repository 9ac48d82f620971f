// Songs from archives through the real audio engine on the file device: lame-made tracks
// of 440 Hz (track 0) and 880 Hz (track 1) and an ffmpeg-made video, zipped by Python. The
// played WAV carries the tones, and rtmpdump receives the video paced by the music.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QPointer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/tests/AudioRig.h"
#include "client/room/FlashView.h"
#include "client/room/RoomEngine.h"
#include "client/room/tests/PeerTestUtil.h"
#include "client/room/tests/RoomViewRig.h"
#include "client/rtmp/VelaIOCPS.h"
#include "platform/ui/tests/UiTestUtil.h"
#include "tests/HelperWait.h"
#include "tav/RtmpRelayPacket.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// True when the process ended within the limit; killed otherwise.
bool Ended(pid_t pid, int ms) {
    int status = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

struct VideoTag {
    uint32_t timestamp;
    std::string body;
};

// The video tags of an FLV file (as far as it is complete).
std::vector<VideoTag> VideoTags(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<VideoTag> tags;
    if (b.size() < 13 || b.compare(0, 3, "FLV") != 0) return tags;
    size_t at = 13;
    while (at + 11 <= b.size()) {
        auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
        const uint32_t type = u8(0) & 0x1f;
        const uint32_t size = (u8(1) << 16) | (u8(2) << 8) | u8(3);
        const uint32_t ts = (u8(7) << 24) | (u8(4) << 16) | (u8(5) << 8) | u8(6);
        if (at + 11 + size + 4 > b.size()) break;
        if (type == 9) tags.push_back(VideoTag{ts, b.substr(at + 11, size)});
        at += 11 + size + 4;
    }
    return tags;
}

std::vector<uint32_t> VideoTimestamps(const std::string& path) {
    std::vector<uint32_t> stamps;
    for (auto& t : VideoTags(path)) stamps.push_back(t.timestamp);
    return stamps;
}

// One video message as relay packets of a singer's published stream (sub-stream 8), built
// from the packet layout: counter, the 17-byte header record, the next bytes of the message.
std::vector<std::vector<uint8_t>> RelayPackets(uint32_t counter, const VideoTag& tag) {
    uint8_t record[tav::kRtmpRelayRecordSize] = {};
    record[0] = 6;  // type 0 header on chunk stream 6
    record[4] = static_cast<uint8_t>(tag.timestamp >> 24);
    record[5] = static_cast<uint8_t>(tag.timestamp);
    record[6] = static_cast<uint8_t>(tag.timestamp >> 8);
    record[7] = static_cast<uint8_t>(tag.timestamp >> 16);
    const auto length = static_cast<uint32_t>(tag.body.size());
    record[8] = static_cast<uint8_t>(length);
    record[9] = static_cast<uint8_t>(length >> 8);
    record[10] = static_cast<uint8_t>(length >> 16);
    record[11] = 9;   // video
    record[12] = 1;   // message stream 1
    record[16] = 1;   // complete
    std::vector<std::vector<uint8_t>> packets;
    const size_t room = 4000;
    for (size_t at = 0; at < tag.body.size(); at += room) {
        std::vector<uint8_t> p(tav::kRtmpRelayPayloadOffset);
        tav::WriteRtmpRelayCounter(p.data(), counter);
        std::memcpy(p.data() + tav::kRtmpRelayRecordOffset, record, sizeof record);
        const size_t n = std::min(room, tag.body.size() - at);
        p.insert(p.end(), tag.body.begin() + static_cast<std::ptrdiff_t>(at),
                 tag.body.begin() + static_cast<std::ptrdiff_t>(at + n));
        packets.push_back(std::move(p));
    }
    return packets;
}

std::string g_media;  // folder of the made tracks and video

class RoomSongTest : public roomrig::RoomViewRig {
protected:
    static void SetUpTestSuite() {
        RoomViewRig::SetUpTestSuite();
        char tmpl[] = "/tmp/tavsongmediaXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_media = tmpl;
        for (auto [hz, name] : {std::pair{"440", "track0"}, std::pair{"880", "track1"}}) {
            const std::string wav = g_media + "/" + name + ".wav";
            ASSERT_EQ(0, roomrig::RunTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "8", "sine", hz}));
            ASSERT_EQ(0, roomrig::RunTool({"lame", "--quiet", "-b", "128", wav, g_media + "/" + name + ".mp3"}));
        }
        ASSERT_EQ(0, roomrig::RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "10",
                         "-c:v", "flv1", g_media + "/mv.flv"}));
    }
    static void TearDownTestSuite() { fs::remove_all(g_media); }

    void SetUp() override {
        RoomViewRig::SetUp();
        Fakes({"TapServer.so", "TavPeer.so"});
        Install(VELAAUDIO_SO, "VelaAudio.so");
        fs::create_directories(install_ / "Music2");
        ASSERT_EQ(0, roomrig::RunTool({PYTHON3, "-c",
                         "import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                         "for n in ('track0.mp3', 'track1.mp3', 'mv.flv'): z.write(sys.argv[2] + '/' + n, n)\n"
                         "z.close()\n",
                         (install_ / "Music2" / "Song9.zip").string(), g_media}));
        // The audio engine reads its settings from the current folder (the process's own).
        playback_ = (install_ / "played.wav").string();
        // The system mixer at full volume, not muted.
        std::ofstream(install_ / "mixer.ini") << "[Device0]\nMaster=65535\nMasterMute=0\n";
        std::ofstream("velaaudio.ini") << "[Device]\nBackend=file\nPlaybackFile=" << playback_
                                       << "\nMixer=file\nMixerFile=" << (install_ / "mixer.ini").string() << "\n";
        NewView([](CFlashView& v) {
            v.m_strPeerIP = "127.0.0.1";
            v.m_strPeerPort = "26880";
        });
        ASSERT_TRUE(Invoke("TavAppRtmpP2PInit").has_value());
        ASSERT_TRUE(engine->AudioLoaded());
    }
    bool WaitPosition(int ms) {
        return tavtest::WaitUntil([&] { return engine->MusicPosition() >= ms; });
    }

    std::string playback_;
};

const std::string kTrue = "<string><return value=\"true\"/></string>";

}  // namespace

TEST_F(RoomSongTest, PlayAndExchangeSwitchTheToneAtTheSamePosition) {
    EXPECT_EQ(Invoke("TavAppMusicPrepare", "<string>Song9</string>"), kTrue);
    EXPECT_EQ(engine->Track0(), install_.string() + "/Music2/Play/song9-0.mp3");
    EXPECT_EQ(engine->MvFile(), "song9");
    // Full volume: the tones stand far above the silence before the song.
    Invoke("TavAppSetVolumes",
           "<string>100</string><string>100</string><string>100</string><string>100</string><string>false</string>");
    Invoke("TavAppMusicPlay");
    ASSERT_TRUE(WaitPosition(2000));
    const int before = engine->MusicPosition();
    EXPECT_EQ(Invoke("TavAppMusicExchangeChannel"), kTrue);
    // The other version goes on from where the first was, not from its start.
    ASSERT_TRUE(WaitPosition(before + 200));
    EXPECT_LT(engine->MusicPosition(), before + 1500);
    ASSERT_TRUE(WaitPosition(before + 2000));
    Invoke("TavAppMusicStop");
    view->OnKaraokeRoomOut();

    const std::vector<int16_t> wav = velamedia::test::ReadWavSamples(playback_);
    size_t first = 0;  // the first sound after the silence before the song
    while (first < wav.size() && std::abs(wav[first]) < 1000) first += 2;
    int peak = 0;
    for (int16_t v : wav) peak = std::max(peak, std::abs(static_cast<int>(v)));
    ASSERT_LT(first, wav.size()) << "peak " << peak;
    auto part = [&](int fromMs, int toMs) {
        const size_t a = first + static_cast<size_t>(fromMs) * 88, b = first + static_cast<size_t>(toMs) * 88;
        return std::vector<int16_t>(wav.begin() + std::min(a, wav.size()), wav.begin() + std::min(b, wav.size()));
    };
    EXPECT_EQ(velamedia::test::StrongestFrequency(part(300, before - 300), {440, 880}), 440);
    EXPECT_EQ(velamedia::test::StrongestFrequency(part(before + 500, before + 1500), {440, 880}), 880);
}

TEST_F(RoomSongTest, TheVideoFollowsTheMusicAndClosingCutsThePlayer) {
    ASSERT_EQ(Invoke("TavAppMusicPrepare", "<string>Song9.zip</string>"), kTrue);
    EXPECT_TRUE(fs::is_regular_file(install_ / "Music2" / "Play" / "song9.flv"));
    Invoke("TavAppMusicPlay");
    const std::string out = (install_ / "got.flv").string();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(engine->RtmpHost()->port) + "/live/song9";
    const pid_t player = roomrig::SpawnTool({"rtmpdump", "-q", "-v", "-r", url, "-o", out, "-m", "120"});
    ASSERT_GT(player, 0);
    peertest::LogReader log;
    Invoke("TavAppMvOpen");
    EXPECT_TRUE(engine->MvPlaying());
    Invoke("TavAppMvOpen");
    EXPECT_EQ(log.Count("mv playing"), 1);
    EXPECT_EQ(log.Count("ERROR:mv play failed"), 1);

    ASSERT_TRUE(tavtest::WaitUntil([&] { return VideoTimestamps(out).size() > 10; }));
    ASSERT_TRUE(WaitPosition(3000));
    const int position = engine->MusicPosition();
    const auto t0 = Clock::now();
    Invoke("TavAppMvClose");
    // The server cuts the player (within about 2 s); rtmpdump itself would wait 120 s for data.
    EXPECT_TRUE(Ended(player, 30000)) << "the player was not cut";
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
    EXPECT_FALSE(engine->MvPlaying());

    const auto stamps = VideoTimestamps(out);
    ASSERT_FALSE(stamps.empty());
    const uint32_t last = stamps.back();
    // Never ahead of the music, and behind it by little more than one pacing step.
    EXPECT_LE(last, static_cast<uint32_t>(position) + 300) << position;
    EXPECT_GE(last + 500, static_cast<uint32_t>(position)) << position;
}

TEST_F(RoomSongTest, RelayedVideoOfARemoteSingerReachesItsPlayer) {
    const auto tags = VideoTags(g_media + "/mv.flv");
    ASSERT_GT(tags.size(), 20u);
    Invoke("TavAppP2PUserOpen", "<string>77</string><number>8</number>");
    std::unique_ptr<peertest::Copy> copy;
    ASSERT_TRUE(tavtest::WaitUntil([&] {
        for (auto& e : fs::directory_iterator(install_ / "p2p_temp")) {
            auto c = std::make_unique<peertest::Copy>(e.path());
            if (c->t && c->Journal().find("add 77\n") != std::string::npos) {
                copy = std::move(c);
                return true;
            }
        }
        return false;
    }));

    const std::string out = (install_ / "relayed.flv").string();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(engine->RtmpHost()->port) + "/live/77";
    const pid_t player = roomrig::SpawnTool({"rtmpdump", "-q", "-v", "-r", url, "-o", out, "-m", "120"});
    ASSERT_GT(player, 0);
    // The video again and again, paced in real time, until the player holds enough of it.
    uint32_t counter = 0, base = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(tavtest::kHelperWaitMs);
    while (VideoTags(out).size() < 30 && Clock::now() < end) {
        for (const auto& tag : tags) {
            if (counter % 10 == 0 && VideoTags(out).size() >= 30) break;
            VideoTag shifted{base + tag.timestamp, tag.body};
            for (auto& p : RelayPackets(++counter, shifted)) copy->Deliver(77, 8, p);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        base += tags.back().timestamp + 100;
    }
    kill(player, SIGINT);
    Ended(player, 60000);
    EXPECT_GE(VideoTags(out).size(), 30u);
    // ffprobe reads the relayed video.
    const std::string probe = (install_ / "probe.txt").string();
    const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" + out +
                            "' > '" + probe + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(probe);
    std::string codec;
    std::getline(in, codec);
    EXPECT_EQ(codec, "flv1");
}
