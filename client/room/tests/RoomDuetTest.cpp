// The duet calls of the movie through a real room view and a scripted movie, with the fake
// audio engine and feed server, against the duet server double; its client mode plays the
// other party.
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/base/VelaTavBaseLog.h"
#include "client/room/FlashView.h"
#include "client/room/RoomEngine.h"
#include "platform/ui/tests/UiTestUtil.h"
#include "seed/tests/PythonChild.h"
#include "client/room/tests/RoomViewRig.h"
#include "tests/HelperWait.h"
#include "tests/fakes/FakeControl.h"
#include "tav/TapServerFunctionTable.h"

namespace fs = std::filesystem;
using tavtest::Event;
using tavtest::PythonChild;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRemoteOpenSlot = 28;
constexpr int kRemoteCloseSlot = 29;
constexpr int kFeedSendSlot = 2;

// The client log written since the mark, as UTF-8.
class LogText {
public:
    LogText() { mark_ = Size(); }
    std::string Text() const {
        std::ifstream in(GetCurrentLogFileName(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(mark_));
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.data()), static_cast<qsizetype>(raw.size() / 2))
            .toStdString();
    }
    bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }

private:
    static size_t Size() {
        std::error_code ec;
        auto n = fs::file_size(GetCurrentLogFileName(), ec);
        return ec ? 0 : n;
    }
    size_t mark_ = 0;
};

const std::string kJoined = "<string><return value=\"0x00\"/></string>";
const std::string kRefused = "<string><return value=\"0x08\"/></string>";

class RoomDuetTest : public roomrig::RoomViewRig {
protected:
    static void SetUpTestSuite() {
        RoomViewRig::SetUpTestSuite();
        signal(SIGPIPE, SIG_IGN);
    }
    void SetUp() override {
        RoomViewRig::SetUp();
        Fakes({"TapServer.so", "VelaAudio.so"});
    }
    void TearDown() override {
        RoomViewRig::TearDown();
        parties_.clear();
        if (server_) server_->Stop();
    }
    void Settings(const std::string& address, int port) {
        std::ofstream(install_ / "TavMusic.ini", std::ios::trunc)
            << "[Client]\r\nChorusIP=" << address << "\r\nChorusPort=" << port << "\r\n";
    }
    void Serve(std::vector<std::string> args = {}) {
        args.insert(args.begin(), DUET_SERVER);
        server_ = std::make_unique<PythonChild>(args);
        auto e = server_->Wait("listening", tavtest::kHelperWaitMs);
        ASSERT_TRUE(e);
        port_ = static_cast<int>(e->Int("port"));
        Settings("127.0.0.1", port_);
    }
    void OpenView(bool start = true) {
        NewView();
        if (start) {
            ASSERT_TRUE(InitReply().has_value());
        }
    }
    PythonChild* Party(int master, const std::string& key) {
        parties_.push_back(std::make_unique<PythonChild>(
            std::vector<std::string>{DUET_SERVER, "--client", "--port", std::to_string(port_)}));
        PythonChild* p = parties_.back().get();
        EXPECT_TRUE(p->Wait("connected", tavtest::kHelperWaitMs));
        p->Send("join " + std::to_string(master) + " 1234 " + key);
        EXPECT_TRUE(p->Wait("answer", tavtest::kHelperWaitMs));
        return p;
    }
    std::optional<std::string> Join(bool master, const std::string& key) {
        return Invoke("TavTwoJoinStreaming", std::string(master ? "<true/>" : "<false/>") + "<string>" + key + "</string>");
    }
    void PlayBegin(const std::string& role) {
        Invoke("TavTwoMasterPlayBegin", "<number>" + role + "</number><string>x</string>");
    }
    void PlayEnd() { Invoke("TavTwoMasterPlayEnd", "<number>0</number><number>1</number>"); }
    // Taken before the room's threads run: the fakes rewrite their table at each lookup.
    FakeAudioTable* Audio() { return Controls<FakeAudioTable>("VelaAudio.so"); }
    FakeControl* Feed() {
        struct FeedFake {
            TapServerFunctionTable table;
            FakeControl control;
        };
        auto* f = Controls<FeedFake>("TapServer.so");
        return f ? &f->control : nullptr;
    }

    std::unique_ptr<PythonChild> server_;
    std::vector<std::unique_ptr<PythonChild>> parties_;
    int port_ = 0;
};

}  // namespace

TEST_F(RoomDuetTest, JoinReplies) {
    Serve();
    OpenView();
    struct Row {
        const char* what;
        int partyRole;  // -1: no other party
        const char* key;
        std::string reply;
    };
    const Row rows[] = {
        {"partner present", 0, "present", kJoined},
        {"waiting for the partner", -1, "waiting", kJoined},
        {"the key exists", 1, "taken", kRefused},
        {"an empty key", -1, "", kRefused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.partyRole >= 0) Party(row.partyRole, row.key);
        LogText log;
        EXPECT_EQ(Join(true, row.key), row.reply);
        EXPECT_EQ(engine->DuetMode(), 1);
        parties_.clear();
    }
    // A partner's join clears the duet mode; the key over 255 bytes goes as the empty key.
    LogText log;
    EXPECT_EQ(Join(false, std::string(256, 'k')), kRefused);
    EXPECT_EQ(engine->DuetMode(), 0);
    // Logged on the session's thread after the answer was handed over.
    EXPECT_TRUE(tavtest::WaitUntil([&] { return log.Has("[CHORUS][合唱key验证不过]"); }));
    auto e = server_->Wait("frame", tavtest::kHelperWaitMs, [](const Event& f) {
        return f.Int("type") == 1 && f.Int("master") == 0 && f.Str("key") == "-";
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Int("room"), 1234);
}

// The key pairs the two singers: it reaches the duet server, never the client log.
TEST_F(RoomDuetTest, TheKeyStaysOutOfTheLog) {
    Serve();
    OpenView();
    const std::string key = "duet-key-7f3a&9";
    LogText log;
    EXPECT_EQ(Join(true, "duet-key-7f3a&amp;9"), kJoined);
    EXPECT_TRUE(log.Has("<invoke name=\"TavTwoJoinStreaming\" returntype=\"xml\"><arguments><true/><string>***</string>"))
        << log.Text();
    EXPECT_FALSE(log.Has("duet-key")) << log.Text();
    std::string hex;
    for (unsigned char c : key) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    EXPECT_TRUE(server_->Wait("frame", tavtest::kHelperWaitMs,
                              [&](const Event& f) { return f.Int("type") == 1 && f.Str("key") == hex; }));
}

TEST_F(RoomDuetTest, SilentOrMissingServerGivesTheSystemError) {
    Serve({"--answer", "never"});
    OpenView();
    auto start = Clock::now();
    EXPECT_EQ(Join(true, "quiet"), kRefused);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900)) << "waits for the answer";

    // A refused connection and an address of 36 characters fail the join without that wait;
    // 35 characters still reach the server (the same loopback address, spelled long).
    struct Row {
        std::string address;
        int port;
        std::string reply;
    };
    const Row rows[] = {
        {"127.0.0.1", roomrig::ClosedPort(), kRefused},
        {"0:0000:0000:0000:0000:ffff:127.0.0.1", port_, kRefused},
        {"0:000:0000:0000:0000:ffff:127.0.0.1", port_, kRefused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        Settings(row.address, row.port);
        start = Clock::now();
        EXPECT_EQ(Join(true, "quiet"), row.reply);
        const bool waited = Clock::now() - start >= std::chrono::milliseconds(4900);
        EXPECT_EQ(waited, row.address.size() == 35) << "only the silent server is waited for";
    }
}

TEST_F(RoomDuetTest, PlayBeginChoosesTheRole) {
    Serve();
    OpenView();
    FakeAudioTable* audio = Audio();
    ASSERT_NE(audio, nullptr);
    struct Row {
        const char* role;
        bool master;
    };
    for (Row row : {Row{"1", true}, Row{"1.0", true}, Row{"0", false}, Row{"2", false}, Row{"", false}}) {
        SCOPED_TRACE(row.role);
        const int opens = audio->control.CallCount(kRemoteOpenSlot);
        PlayBegin(row.role);
        EXPECT_EQ(engine->DuetMode(), row.master ? 1 : 0);
        EXPECT_EQ(engine->DuetListener(), row.master ? 0 : 1);
        EXPECT_EQ(audio->control.CallCount(kRemoteOpenSlot), opens + (row.master ? 0 : 1));
        // The first free slot: the one the last play end gave back.
        EXPECT_EQ(engine->DuetRemoteIndex(), row.master ? -1 : 0);
        PlayEnd();
        EXPECT_EQ(engine->DuetRemoteIndex(), -1);
    }
    // Without the audio engine nothing changes (the room stop also took the movie away).
    view->OnKaraokeRoomOut();
    engine->BeginDuetPlay("0", "x");
    EXPECT_EQ(engine->DuetListener(), 1) << "left from the last begin";
    EXPECT_EQ(engine->DuetRemoteIndex(), -1);
}

TEST_F(RoomDuetTest, PartnerPlaysTheMastersPacketsAndPlayEndClosesFirst) {
    Serve();
    OpenView();
    FakeAudioTable* audio = Audio();
    PythonChild* master = Party(1, "song");
    EXPECT_EQ(Join(false, "song"), kJoined);
    PlayBegin("0");
    ASSERT_EQ(engine->DuetRemoteIndex(), 0);
    master->Send("data 1234 3000 1");
    EXPECT_TRUE(tavtest::WaitUntil([&] { return audio->RemoteFedBytes(0) == 3000; }));

    const int closes = audio->control.CallCount(kRemoteCloseSlot);
    PlayEnd();
    EXPECT_EQ(audio->control.CallCount(kRemoteCloseSlot), closes + 1);
    // The close reached the server before the session ended: the master hears "ended".
    auto c = master->Wait("closed", tavtest::kHelperWaitMs);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Int("code"), 1);

    // Again: no slot to close and no session to send on, harmlessly.
    PlayEnd();
    EXPECT_EQ(audio->control.CallCount(kRemoteCloseSlot), closes + 1);
    EXPECT_EQ(engine->DuetRemoteIndex(), -1);
}

TEST_F(RoomDuetTest, MastersPacketsGoToThePartnerAndADropEndsTheSong) {
    Serve();
    OpenView();
    FakeAudioTable* audio = Audio();
    FakeControl* feed = Feed();
    ASSERT_NE(feed, nullptr);
    PythonChild* partner = Party(0, "lead");
    EXPECT_EQ(Join(true, "lead"), kJoined);
    PlayBegin("1");
    MicOpen(7);
    const std::string packet(600, 'p');
    audio->QueuePacket(packet.data(), static_cast<int32_t>(packet.size()));
    auto d = partner->Wait("data", tavtest::kHelperWaitMs);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Int("size"), 600);
    EXPECT_EQ(d->Int("room"), 1234);
    // Play end keeps a master's duet mode until the microphone closes.
    PlayEnd();
    EXPECT_EQ(engine->DuetMode(), 1);
    MicClose();
    EXPECT_EQ(engine->DuetMode(), 0);
    EXPECT_FALSE(engine->ProgressRunning());

    // A partner who drops: logged, and the movie hears the song ended through the feed server.
    parties_.clear();
    partner = Party(0, "lead2");
    EXPECT_EQ(Join(true, "lead2"), kJoined);
    const int sends = feed->CallCount(kFeedSendSlot);
    LogText log;
    partner->Stop();
    EXPECT_TRUE(tav::ui::test::PumpUntil([&] { return feed->CallCount(kFeedSendSlot) == sends + 1; }));
    EXPECT_TRUE(log.Has("[CHORUS][对方断开连接]")) << "logged before the end record is posted";
}

// Packets flow at 100 a second while the room stops: the session ends first, so nothing
// reaches the audio engine once it is being taken down (ASan and TSan watch this one).
TEST_F(RoomDuetTest, RoomStopWhilePacketsFlow) {
    Serve();
    OpenView();
    FakeAudioTable* audio = Audio();
    PythonChild* master = Party(1, "flow");
    EXPECT_EQ(Join(false, "flow"), kJoined);
    PlayBegin("0");
    master->Send("rate 1234 2000 100");
    ASSERT_TRUE(tavtest::WaitUntil([&] { return audio->RemoteFedBytes(0) > 240; }));
    view->OnKaraokeRoomOut();
    EXPECT_EQ(Audio(), nullptr) << "unloaded";
    EXPECT_TRUE(server_->Wait("closed", tavtest::kHelperWaitMs, [](const Event& e) { return e.Int("client") == 2; }));
    auto c = master->Wait("closed", tavtest::kHelperWaitMs);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Int("code"), 2);
}
