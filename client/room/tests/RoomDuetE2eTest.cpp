// A duet end to end: the real audio engine on the file device (a 440 Hz voice), the real feed
// server and seed client against the seed server double, and the duet server double whose
// client mode plays the other party with a 660 Hz MP3.
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <QPointer>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/tests/AudioRig.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/room/FlashView.h"
#include "client/room/RoomEngine.h"
#include "platform/ui/tests/UiTestUtil.h"
#include "seed/tests/PythonChild.h"
#include "client/room/tests/TestLog.h"
#include "tests/HelperWait.h"

namespace fs = std::filesystem;
using tavtest::Event;
using tavtest::PythonChild;
using velamedia::test::TempDir;

namespace {

// Wraps a movie call in the external-call XML; args go in raw, so callers pass ready-made argument
// elements, e.g. Invoke("TavAppMicrophoneOpen", "<number>8</number>") yields the whole invoke
// element with that one number inside arguments.
std::string Invoke(const std::string& name, const std::string& args) {
    return "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments>" + args + "</arguments></invoke>";
}

// Reads two hex digits per byte and drops a lone trailing digit, so "0a1" gives {0x0a}; std::stoi
// throws on a pair that is not hex.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
}

class RoomDuetE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        roomlog::EnsureLog();
        // Ignoring SIGPIPE makes a write to a child's closed socket fail with an error instead of
        // ending the test process.
        signal(SIGPIPE, SIG_IGN);
    }
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        // Saved so TearDown can return to the folder the run started in.
        previous_ = cwd;
        const std::string dir = tmp_.Path();
        setenv("TAV_INSTALL_DIR", dir.c_str(), 1);
        fs::copy_file(TAPSERVER_SO, tmp_.File("TapServer.so"));
        fs::copy_file(VELAAUDIO_SO, tmp_.File("VelaAudio.so"));
        fs::copy_file(TAVSEED_SO, tmp_.File("TavSeed.so"));
        // The local voice is 60 s of 440 Hz stereo at 44.1 kHz; the other party's tone is 20 s of
        // 660 Hz mono at 22050 Hz, then encoded to 32 kbps constant-rate MP3.
        ASSERT_TRUE(velamedia::test::RunTool(
            "sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", tmp_.File("voice.wav"), "synth", "60", "sine", "440",
                    "vol", "0.4"}));
        ASSERT_TRUE(velamedia::test::RunTool(
            "sox", {"-n", "-r", "22050", "-c", "1", "-b", "16", tmp_.File("tone.wav"), "synth", "20", "sine", "660",
                    "vol", "0.6"}));
        ASSERT_TRUE(velamedia::test::RunTool(
            "lame", {"--quiet", "-b", "32", "--cbr", "--nores", "-m", "j", tmp_.File("tone.wav"), tmp_.File("tone.mp3")}));
        // The audio engine reads its settings from the current folder.
        std::ofstream(tmp_.File("velaaudio.ini")) << "[Device]\nBackend=file\nCaptureFile=" << tmp_.File("voice.wav")
                                                   << "\nPlaybackFile=" << tmp_.File("out.wav")
                                                   << "\nMixer=file\nMixerFile=" << tmp_.File("mixer.ini") << "\n";
        // Changes folder only after every file the engine reads has been written.
        ASSERT_EQ(chdir(dir.c_str()), 0);

        seed_ = std::make_unique<PythonChild>(std::vector<std::string>{SEED_SERVER});
        auto s = seed_->Wait("listening", tavtest::kHelperWaitMs);
        ASSERT_TRUE(s);
        duet_ = std::make_unique<PythonChild>(std::vector<std::string>{DUET_SERVER});
        auto d = duet_->Wait("listening", tavtest::kHelperWaitMs);
        ASSERT_TRUE(d);
        // Kept as text because it is written into TavMusic.ini and passed to each client-mode
        // party unchanged.
        duetPort_ = d->Str("port");
        std::ofstream(tmp_.File("TavMusic.ini")) << "[Client]\r\nChorusIP=127.0.0.1\r\nChorusPort=" << duetPort_
                                                  << "\r\n";

        // The factories hand back raw pointers to the engine and movie the view creates;
        // onDestroyed clears movie_ so later code sees the movie is gone, and the message box
        // factory returns no dialog.
        auto& f = GetRoomFactories();
        f.engine = [this](IRoomListener& v) {
            auto e = std::make_unique<CRoomEngine>(v);
            engine_ = e.get();
            return e;
        };
        f.movie = [this] {
            auto m = std::make_unique<tav::ui::ScriptedMovie>();
            movie_ = m.get();
            m->onDestroyed = [this] { movie_ = nullptr; };
            return m;
        };
        f.messageBox = [](QWidget*, const std::string&) -> QDialog* { return nullptr; };
        view_ = new CFlashView;
        view_->m_strRoomID = "1234";
        view_->m_nUserID = 5678;
        view_->m_strSeedIP = "127.0.0.1";
        view_->m_strSeedPort = s->Str("port");
        view_->OnInitialUpdate();
        ASSERT_NE(movie_, nullptr);
        auto ports = movie_->CallClient(Invoke("TavAppRtmpP2PInit", ""));
        ASSERT_TRUE(ports.has_value());
        // The init reply carries the feed port inside fcs; anything other than exactly one number
        // read fails the setup.
        ASSERT_EQ(std::sscanf(ports->c_str(), "<string><return><fcs>%d</fcs>", &feedPort_), 1);
    }
    void TearDown() override {
        // The room is left before the view is deleted; view_ is a QPointer, so if the view is
        // already gone data() is null and the delete does nothing.
        if (view_) view_->OnKaraokeRoomOut();
        delete view_.data();
        party_.reset();
        if (duet_) duet_->Stop();
        if (seed_) seed_->Stop();
        // Restoring the default factories drops lambdas that capture this fixture before it is
        // destroyed.
        GetRoomFactories() = RoomFactories{};
        EXPECT_EQ(chdir(previous_.c_str()), 0);
        unsetenv("TAV_INSTALL_DIR");
    }
    PythonChild* Party(int master) {
        // Replaces any earlier party; the client records what it hears to heard.mp3, then joins
        // room 1234 with key e2e as master (1) or partner (0) and waits for the server's answer.
        party_ = std::make_unique<PythonChild>(std::vector<std::string>{DUET_SERVER, "--client", "--port", duetPort_,
                                                                        "--record", tmp_.File("heard.mp3")});
        EXPECT_TRUE(party_->Wait("connected", tavtest::kHelperWaitMs));
        party_->Send("join " + std::to_string(master) + " 1234 e2e");
        EXPECT_TRUE(party_->Wait("answer", tavtest::kHelperWaitMs));
        return party_.get();
    }
    std::optional<std::string> Call(const std::string& name, const std::string& args = "") {
        return movie_->CallClient(Invoke(name, args));
    }
    // The MP3 part of the next `count` stream-9 messages the seed double receives.
    std::vector<uint8_t> SeedAudio(int count) {
        std::vector<uint8_t> mp3;
        for (int i = 0; i < count; ++i) {
            // Only stream-9 messages count; a timeout ends the loop early, so fewer than count
            // packets may be joined.
            auto e = seed_->Wait("message", tavtest::kHelperWaitMs, [](const Event& m) { return m.Int("stream") == 9; });
            if (!e) break;
            auto packet = FromHex(e->Str("data"));
            // The first 8 bytes of each packet are skipped as its header, so a packet of 8 bytes
            // or fewer adds nothing.
            if (packet.size() > 8) mp3.insert(mp3.end(), packet.begin() + 8, packet.end());
        }
        return mp3;
    }
    // Tone powers of the decoded MP3 at 440 Hz, 660 Hz and, for reference, 1000 Hz.
    std::vector<double> Powers(const std::vector<uint8_t>& mp3, const std::string& name) {
        auto pcm = velamedia::test::DecodeWithMpg123(tmp_, mp3, name);
        // An empty result means decoding failed; callers detect it by checking for three values.
        if (pcm.empty()) return {};
        return {velamedia::test::TonePower(pcm, 440, 22050), velamedia::test::TonePower(pcm, 660, 22050),
                velamedia::test::TonePower(pcm, 1000, 22050)};
    }

    TempDir tmp_;
    std::string previous_;
    std::unique_ptr<PythonChild> seed_, duet_, party_;
    std::string duetPort_;
    int feedPort_ = 0;
    CRoomEngine* engine_ = nullptr;
    tav::ui::ScriptedMovie* movie_ = nullptr;
    QPointer<CFlashView> view_;
};

}  // namespace

TEST_F(RoomDuetE2e, PartnersUploadCarriesTheMastersVoice) {
    // The other party is the master here, so this client joins as partner and its upload should
    // mix both voices.
    PythonChild* master = Party(1);
    EXPECT_EQ(Call("TavTwoJoinStreaming", "<false/><string>e2e</string>"), "<string><return value=\"0x00\"/></string>");
    Call("TavTwoMasterPlayBegin", "<number>0</number><string>x</string>");
    ASSERT_EQ(engine_->DuetRemoteIndex(), 0);
    Call("TavAppMicrophoneOpen", "<number>8</number>");
    master->Send("mp3 1234 " + tmp_.File("tone.mp3") + " 130");
    // The first packets may come before the master's stream plays in the slot.
    SeedAudio(16);
    // The second batch of 16 packets is measured; each tone must be over 20 times the power at the
    // 1000 Hz reference, where neither source has energy.
    auto p = Powers(SeedAudio(16), "mix");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_GT(p[0], 20 * p[2]) << "the partner's own 440 Hz voice";
    EXPECT_GT(p[1], 20 * p[2]) << "the master's 660 Hz voice";
}

TEST_F(RoomDuetE2e, MastersPacketsGoToThePartnerOnly) {
    // This client is the master and the party is the partner, so its microphone packets should
    // reach only the partner.
    PythonChild* partner = Party(0);
    EXPECT_EQ(Call("TavTwoJoinStreaming", "<true/><string>e2e</string>"), "<string><return value=\"0x00\"/></string>");
    Call("TavTwoMasterPlayBegin", "<number>1</number><string>x</string>");
    Call("TavAppMicrophoneOpen", "<number>8</number>");
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(partner->Wait("data", tavtest::kHelperWaitMs));
    Call("TavAppMicrophoneClose");
    // The party's recording of what it received must carry the local 440 Hz voice.
    auto pcm = velamedia::test::DecodeWithMpg123(tmp_, velamedia::test::ReadFileBytes(tmp_.File("heard.mp3")), "heard");
    ASSERT_FALSE(pcm.empty());
    EXPECT_GT(velamedia::test::TonePower(pcm, 440, 22050), 20 * velamedia::test::TonePower(pcm, 1000, 22050));
    // For 500 ms the seed double must receive no stream-9 message, showing the master's audio
    // skipped the seed path.
    for (auto& e : seed_->Drain(500)) EXPECT_FALSE(e.name == "message" && e.Int("stream") == 9);
}

TEST_F(RoomDuetE2e, PartnerWhoDropsEndsTheSongForTheMovie) {
    std::error_code ec;
    // Log size before the test; if it cannot be read, ec is set and the log is read from the
    // start.
    const auto logMark = fs::file_size(GetCurrentLogFileName(), ec);
    PythonChild* partner = Party(0);
    EXPECT_EQ(Call("TavTwoJoinStreaming", "<true/><string>e2e</string>"), "<string><return value=\"0x00\"/></string>");
    Call("TavTwoMasterPlayBegin", "<number>1</number><string>x</string>");
    // The movie's side of the feed port; the microphone stays closed, so no progress runs.
    PythonChild feed({FEED_CLIENT, "--port", std::to_string(feedPort_)});
    ASSERT_TRUE(feed.Wait("connected", tavtest::kHelperWaitMs));
    partner->Stop();
    std::vector<std::string> records;
    // Waits up to ms for one feed event and keeps only the text of record events.
    auto take = [&](int ms) {
        if (auto e = feed.Next(ms); e && e->name == "record") records.push_back(e->Str("text"));
    };
    EXPECT_TRUE(tav::ui::test::PumpUntil([&] {
        take(10);
        return !records.empty();
    }));
    // No second record follows.
    tav::ui::test::PumpUntil([&] {
        take(10);
        return false;
    }, 1000);
    ASSERT_EQ(records.size(), 1u);
    // rfind at position 0 returns 0 only when the record begins with "0#0.00#-2#".
    EXPECT_EQ(records[0].rfind("0#0.00#-2#", 0), 0u) << records[0];

    std::ifstream in(GetCurrentLogFileName(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(ec ? 0 : logMark));
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The log is UTF-16, so the byte count is halved; an odd trailing byte is dropped.
    const std::string text =
        QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.data()), static_cast<qsizetype>(raw.size() / 2))
            .toStdString();
    EXPECT_NE(text.find("[CHORUS][对方断开连接]"), std::string::npos);
}
