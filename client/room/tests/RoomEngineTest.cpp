// The room's engines behind a real room view and a scripted movie: start and stop against
// the feed server and the local RTMP server, and singing with the seed client.
#include "client/room/RoomEngine.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/VelaTavBaseLog.h"
#include "client/room/FlashView.h"
#include "platform/Process.h"
#include "platform/ui/tests/UiTestUtil.h"
#include "tests/HelperWait.h"
#include "tests/fakes/FakeControl.h"
#include "tav/SeedFunctionTable.h"
#include "tav/TapServerFunctionTable.h"

namespace fs = std::filesystem;

namespace {

int Listen(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Connects(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

size_t CountEntries(const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

std::string Maps() {
    std::ifstream in("/proc/self/maps");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The client log's lines written since the mark (ASCII lines only matter here).
class LogReader {
public:
    LogReader() { mark_ = Size(); }
    std::vector<std::string> Lines() const {
        std::ifstream in(GetCurrentLogFileName(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(mark_));
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string text;
        for (size_t i = 0; i + 1 < raw.size(); i += 2) text.push_back(raw[i + 1] == 0 ? raw[i] : '?');
        std::vector<std::string> lines;
        std::istringstream ls(text);
        for (std::string l; std::getline(ls, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            // "[time][tag][n][text]": the text between the fourth '[' and the last ']'.
            size_t p = 0;
            for (int k = 0; k < 4 && p != std::string::npos; ++k) p = l.find('[', k ? p + 1 : 0);
            if (p == std::string::npos || l.size() < p + 2) continue;
            lines.push_back(l.substr(p + 1, l.size() - p - 2));
        }
        return lines;
    }
    bool Has(const std::string& s) const {
        for (auto& l : Lines())
            if (l == s) return true;
        return false;
    }
    int Count(const std::string& prefix) const {
        int n = 0;
        for (auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    static size_t Size() {
        std::error_code ec;
        auto n = fs::file_size(GetCurrentLogFileName(), ec);
        return ec ? 0 : n;
    }
    size_t mark_ = 0;
};

class RoomEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static CVelaTavBaseLog log;
        log.InitLog(false);
    }
    void SetUp() override {
        install_ = fs::temp_directory_path() / ("tavroomengine" + std::to_string(getpid()));
        fs::create_directories(install_);
        setenv("TAV_INSTALL_DIR", install_.c_str(), 1);
        auto& f = GetRoomFactories();
        f.engine = [this](CFlashView& v) {
            auto e = std::make_unique<CRoomEngine>(v);
            engine = e.get();
            return e;
        };
        f.movie = [this] {
            auto m = std::make_unique<tav::ui::ScriptedMovie>();
            movie = m.get();
            m->onDestroyed = [this] { movie = nullptr; };
            return m;
        };
        f.messageBox = [this](QWidget*, const std::string& text) {
            boxes.push_back(text);
            if (onBox) onBox();
        };
    }
    void TearDown() override {
        delete view.data();
        GetRoomFactories() = RoomFactories{};
        unsetenv("TAV_INSTALL_DIR");
        fs::remove_all(install_);
    }
    void Install(const std::string& from, const char* name) { fs::copy_file(from, install_ / name); }
    void Fakes(std::initializer_list<const char*> names) {
        for (auto* n : names) Install(std::string(TAV_FAKES_DIR) + "/" + n, n);
    }
    void OpenView() {
        view = new CFlashView;
        view->m_strRoomID = "1234";
        view->m_nUserID = 5678;
        view->m_strSeedIP = "127.0.0.1";
        view->OnInitialUpdate();
        ASSERT_NE(movie, nullptr);
        ASSERT_NE(engine, nullptr);
    }
    std::optional<std::string> Call(const std::string& name, const std::vector<std::string>& args = {}) {
        return movie->CallClient(name, args);
    }
    std::optional<std::string> Init() {
        return movie->CallClient("<invoke name=\"TavAppRtmpP2PInit\" returntype=\"xml\"><arguments></arguments></invoke>");
    }
    std::optional<std::string> MicOpen(int index) {
        return movie->CallClient("<invoke name=\"TavAppMicrophoneOpen\" returntype=\"xml\"><arguments><number>" +
                                 std::to_string(index) + "</number></arguments></invoke>");
    }
    void MicClose() {
        movie->CallClient("<invoke name=\"TavAppMicrophoneClose\" returntype=\"xml\"><arguments></arguments></invoke>");
    }
    template <class T>
    T* Controls(const char* lib) {
        void* h = dlopen((install_ / lib).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h) return nullptr;
        auto fn = reinterpret_cast<void* (*)()>(dlsym(h, "VelaMusicLibsFunc"));
        dlclose(h);
        return fn ? static_cast<T*>(fn()) : nullptr;
    }

    fs::path install_;
    CRoomEngine* engine = nullptr;
    tav::ui::ScriptedMovie* movie = nullptr;
    QPointer<CFlashView> view;
    std::vector<std::string> boxes;
    std::function<void()> onBox;
};

std::string Ports(int fcs, int rtmp) {
    return "<string><return><fcs>" + std::to_string(fcs) + "</fcs><rtmp>" + std::to_string(rtmp) +
           "</rtmp></return></string>";
}

}  // namespace

// Fixed ports: these run under the RTMP port lock.
TEST_F(RoomEngineTest, PortsTakeTheFirstFreeOnesAndStopReleasesThem) {
    Install(TAPSERVER_SO, "TapServer.so");
    Fakes({"VelaAudio.so"});
    OpenView();
    // Held here (or by someone else on the machine): either way these ports are busy.
    const int busyA = Listen(19999), busyB = Listen(20000), busyR = Listen(1935);
    LogReader log;
    auto reply = Init();
    ASSERT_TRUE(reply.has_value());
    int fcs = 0, rtmp = 0;
    ASSERT_EQ(std::sscanf(reply->c_str(), "<string><return><fcs>%d</fcs><rtmp>%d</rtmp>", &fcs, &rtmp), 2) << *reply;
    // 20001 and 1936 unless another program on the machine holds them.
    EXPECT_GE(fcs, 20001);
    EXPECT_GE(rtmp, 1936);
    EXPECT_TRUE(Connects(static_cast<uint16_t>(fcs)));
    EXPECT_TRUE(Connects(static_cast<uint16_t>(rtmp)));
    EXPECT_TRUE(fs::is_directory(install_ / "Music2" / "Play"));
    EXPECT_EQ(engine->PlayFolder(), install_.string() + "/Music2/Play/");

    // A second start while running is ignored: nothing unloaded, the feed port still open.
    EXPECT_EQ(Init(), std::nullopt);
    EXPECT_TRUE(Connects(static_cast<uint16_t>(fcs)));

    view->OnKaraokeRoomOut();
    EXPECT_FALSE(Connects(static_cast<uint16_t>(fcs)));
    EXPECT_FALSE(Connects(static_cast<uint16_t>(rtmp)));
    EXPECT_EQ(Maps().find((install_ / "TapServer.so").string()), std::string::npos);
    EXPECT_TRUE(log.Has("Close Rtmp"));
    for (int fd : {busyA, busyB, busyR})
        if (fd >= 0) close(fd);
}

TEST_F(RoomEngineTest, NoFreePortsGiveZeroInTheReply) {
    Install(TAPSERVER_SO, "TapServer.so");
    Fakes({"VelaAudio.so"});
    OpenView();
    std::vector<int> busy;
    for (int p = 19999; p <= 20008; ++p) busy.push_back(Listen(static_cast<uint16_t>(p)));
    for (int p = 1935; p <= 1944; ++p) busy.push_back(Listen(static_cast<uint16_t>(p)));
    EXPECT_EQ(Init(), Ports(0, 0));
    view->OnKaraokeRoomOut();
    for (int fd : busy)
        if (fd >= 0) close(fd);
}

TEST_F(RoomEngineTest, MissingAudioEngineUnloadsTheFeedServerAndRepliesNothing) {
    Install(TAPSERVER_SO, "TapServer.so");
    OpenView();
    LogReader log;
    EXPECT_EQ(Init(), std::nullopt);
    EXPECT_FALSE(Connects(19999));
    EXPECT_EQ(Maps().find((install_ / "TapServer.so").string()), std::string::npos);
    EXPECT_TRUE(log.Has("OnKaraokeRoomIn successful"));
    EXPECT_FALSE(engine->AudioLoaded());

    // A later start with the engine present starts afresh.
    Fakes({"VelaAudio.so"});
    EXPECT_TRUE(Init().has_value());
}

TEST_F(RoomEngineTest, StopOfANeverStartedRoomLogsOnlyAudioAndFeed) {
    OpenView();
    LogReader log;
    view->OnKaraokeRoomOut();
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Stop Audio", "Stop FCS"}));
    EXPECT_EQ(view->FlashControl(), nullptr);
}

TEST_F(RoomEngineTest, TwoCyclesLeaveNoThreadDescriptorOrLibrary) {
    Install(TAPSERVER_SO, "TapServer.so");
    Fakes({"VelaAudio.so", "TavSeed.so"});
    OpenView();
    // The first cycle warms up what stays for the process (Qt, resolver, log file).
    ASSERT_TRUE(Init().has_value());
    MicOpen(8);
    view->OnKaraokeRoomOut();
    const int tasks = tavtest::SettledThreadCount();
    const size_t fds = CountEntries("/proc/self/fd");
    delete view.data();
    movie = nullptr;
    engine = nullptr;
    OpenView();
    ASSERT_TRUE(Init().has_value());
    MicOpen(8);
    EXPECT_GT(tavtest::ThreadCount(), tasks);
    view->OnKaraokeRoomOut();
    EXPECT_TRUE(tavtest::WaitThreadCount(tasks)) << tavtest::ThreadCount() << " threads, " << tasks << " before";
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    const std::string maps = Maps();
    for (const char* lib : {"TapServer.so", "VelaAudio.so", "TavSeed.so"})
        EXPECT_EQ(maps.find((install_ / lib).string()), std::string::npos) << lib;
}

TEST_F(RoomEngineTest, StreamingIndexDecidesTheUploadWhileProgressAlwaysRuns) {
    Fakes({"TapServer.so", "VelaAudio.so", "TavSeed.so"});
    struct Row {
        int index;
        bool upload;
    };
    for (Row row : {Row{7, false}, Row{8, true}, Row{12, true}, Row{17, false}}) {
        SCOPED_TRACE(row.index);
        OpenView();
        ASSERT_TRUE(Init().has_value());
        MicOpen(row.index);
        EXPECT_TRUE(engine->MicrophoneIsOpen());
        EXPECT_TRUE(engine->ProgressRunning());
        auto* seed = Controls<FakeControl>("TavSeed.so");
        EXPECT_EQ(seed != nullptr, row.upload);
        if (row.upload) {
            char id[16];
            std::snprintf(id, sizeof id, "1234%02d", row.index);
            EXPECT_EQ(engine->SeedId(), id);
        }
        // Packets of the encoder reach the seed client as stream 9.
        auto* audio = Controls<FakeAudioTable>("VelaAudio.so");
        ASSERT_NE(audio, nullptr);
        const char packet[] = "packet-bytes";
        audio->QueuePacket(packet, sizeof packet);
        if (row.upload) {
            struct SeedFake {
                SeedFunctionTable table;
                FakeControl control;
                int32_t (*BytesOfStream)(int32_t);
            };
            auto* s = Controls<SeedFake>("TavSeed.so");
            EXPECT_TRUE(tav::ui::test::PumpUntil([&] { return s->BytesOfStream(9) == sizeof packet; }));
        }
        // Progress records reach the feed server.
        struct FeedFake {
            TapServerFunctionTable table;
            FakeControl control;
            int32_t (*Port)();
            int32_t (*BytesSent)();
        };
        auto* feed = Controls<FeedFake>("TapServer.so");
        ASSERT_NE(feed, nullptr);
        EXPECT_TRUE(tav::ui::test::PumpUntil([&] { return feed->control.CallCount(2) > 0; }));

        LogReader log;
        MicOpen(row.index);
        EXPECT_TRUE(log.Has("ERROR:microphone is be opened"));
        MicClose();
        EXPECT_FALSE(engine->ProgressRunning());
        EXPECT_EQ(Controls<FakeControl>("TavSeed.so"), nullptr) << "seed client unloaded";
        MicClose();
        EXPECT_TRUE(log.Has("ERROR:microphone is be closed"));
        delete view.data();
        movie = nullptr;
        engine = nullptr;
    }
}

TEST_F(RoomEngineTest, UnreachableSeedServerTriesThreeTimesThenShowsTheBox) {
    Fakes({"TapServer.so", "VelaAudio.so"});
    Install(TAVSEED_SO, "TavSeed.so");
    // A port that was just free: nothing listens there.
    int fd = Listen(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    OpenView();
    view->m_strSeedPort = std::to_string(ntohs(a.sin_port));
    ASSERT_TRUE(Init().has_value());
    LogReader log;
    // The box's message loop delivers a second microphone open and a room leave.
    onBox = [this] {
        EXPECT_EQ(Controls<FakeControl>("TavSeed.so"), nullptr) << "unloaded before the box";
        MicOpen(9);
        view->OnKaraokeRoomOut();
    };
    const auto start = std::chrono::steady_clock::now();
    MicOpen(8);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("网络连接异常：无法正常连接到演唱服务器\r\n", 0), 0u);
    EXPECT_EQ(log.Count("OnKaraokePlayerStart:P2PSeed["), 3);
    EXPECT_TRUE(log.Has("ERROR:microphone is be opened"));
    EXPECT_TRUE(log.Has("ERROR:reg P2P channel failed"));
    EXPECT_TRUE(log.Has("microphone is opened"));
    EXPECT_FALSE(engine->ProgressRunning());
}

TEST_F(RoomEngineTest, UnreachableSeedServerStillOpensTheMicrophone) {
    Fakes({"TapServer.so", "VelaAudio.so"});
    Install(TAVSEED_SO, "TavSeed.so");
    int fd = Listen(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    OpenView();
    view->m_strSeedPort = std::to_string(ntohs(a.sin_port));
    ASSERT_TRUE(Init().has_value());
    MicOpen(10);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(engine->MicrophoneIsOpen());
    EXPECT_FALSE(engine->ProgressRunning());
    LogReader log;
    MicClose();
    EXPECT_TRUE(log.Has("microphone is close"));
}

// The movie's published video goes to the seed client while singing; after the microphone
// close a new publish under the same name must not reach the unloaded seed client.
TEST_F(RoomEngineTest, PublishedVideoReachesTheSeedClientOnlyWhileSinging) {
    Fakes({"TapServer.so", "VelaAudio.so", "TavSeed.so"});
    OpenView();
    auto reply = Init();
    ASSERT_TRUE(reply.has_value());
    int fcs = 0, rtmp = 0;
    ASSERT_EQ(std::sscanf(reply->c_str(), "<string><return><fcs>%d</fcs><rtmp>%d</rtmp>", &fcs, &rtmp), 2);
    ASSERT_GT(rtmp, 0);
    auto publish = [&] {
        const std::string url = "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/5678";
        pid_t pid = tav::Spawn("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                                                   "testsrc=size=160x120:rate=25", "-t", "1", "-c:v", "flv1",
                                                   "-f", "flv", url});
        int code = -1;
        EXPECT_TRUE(tav::WaitProcess(pid, 120000, &code));
        return code;
    };
    MicOpen(8);
    struct SeedFake {
        SeedFunctionTable table;
        FakeControl control;
        int32_t (*BytesOfStream)(int32_t);
    };
    auto* seed = Controls<SeedFake>("TavSeed.so");
    ASSERT_NE(seed, nullptr);
    EXPECT_EQ(publish(), 0);
    EXPECT_TRUE(tav::ui::test::PumpUntil([&] { return seed->BytesOfStream(8) > 0; }));
    MicClose();
    ASSERT_EQ(Controls<SeedFake>("TavSeed.so"), nullptr);
    EXPECT_EQ(publish(), 0);
    view->OnKaraokeRoomOut();
}
