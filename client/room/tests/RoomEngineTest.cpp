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
#include <vector>

#include "client/base/VelaTavBaseLog.h"
#include "client/room/FlashView.h"
#include "platform/Process.h"
#include "platform/ui/tests/UiTestUtil.h"
#include "tests/HelperWait.h"
#include "client/room/tests/RoomRig.h"
#include "tests/fakes/FakeControl.h"
#include "tav/SeedFunctionTable.h"
#include "tav/TapServerFunctionTable.h"

namespace fs = std::filesystem;

using roomrig::ClosedPort;
using roomrig::CountEntries;
using roomrig::LogReader;
using roomrig::Maps;

namespace {

// Returns a loopback listener that makes the room see the port as busy, or -1 when bind or listen
// fails, for example because another program already holds the port. Callers close only
// descriptors >= 0. SO_REUSEADDR lets the test rebind a port that an earlier test left in
// TIME_WAIT.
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

// The ports of first..last that accept a connection now (other programs may hold some).
std::vector<int> AcceptingPorts(int first, int last) {
    // The set is taken before and after a start, so ports that other programs hold appear in both
    // sets and cancel out of the comparison.
    std::vector<int> open;
    for (int p = first; p <= last; ++p)
        if (Connects(static_cast<uint16_t>(p))) open.push_back(p);
    return open;
}

// Adds nothing to RoomRig. Each test chooses real libraries through Install and fakes through
// Fakes, and must do so before OpenView and Init.
class RoomEngineTest : public roomrig::RoomRig {};

}  // namespace

// Fixed ports: these run under the RTMP port lock.
TEST_F(RoomEngineTest, PortsTakeTheFirstFreeOnesAndStopReleasesThem) {
    // The real feed server, so its ports are real sockets that Connects can probe, while the audio
    // engine is a fake.
    Install(TAPSERVER_SO, "TapServer.so");
    Fakes({"VelaAudio.so"});
    OpenView();
    // Held here (or by someone else on the machine): either way these ports are busy.
    const int busyA = Listen(19999), busyB = Listen(20000), busyR = Listen(1935);
    // Created before the start, so the later Has check covers this room's log.
    LogReader log;
    auto ports = Init();
    ASSERT_TRUE(ports.has_value());
    const int fcs = ports->first, rtmp = ports->second;
    // 20001 and 1936 unless another program on the machine holds them.
    EXPECT_GE(fcs, 20001);
    EXPECT_GE(rtmp, 1936);
    EXPECT_TRUE(Connects(static_cast<uint16_t>(fcs)));
    EXPECT_TRUE(Connects(static_cast<uint16_t>(rtmp)));
    // The start creates the play folder under the install directory, and PlayFolder reports it
    // with a trailing slash.
    EXPECT_TRUE(fs::is_directory(install_ / "Music2" / "Play"));
    EXPECT_EQ(engine->PlayFolder(), install_.string() + "/Music2/Play/");

    // A second start while running is ignored: nothing unloaded, the feed port still open.
    EXPECT_EQ(Init(), std::nullopt);
    EXPECT_TRUE(Connects(static_cast<uint16_t>(fcs)));

    // The stop closes both listening ports and unloads the real TapServer library from the process
    // maps.
    view->OnKaraokeRoomOut();
    EXPECT_FALSE(Connects(static_cast<uint16_t>(fcs)));
    EXPECT_FALSE(Connects(static_cast<uint16_t>(rtmp)));
    EXPECT_EQ(Maps().find((install_ / "TapServer.so").string()), std::string::npos);
    EXPECT_TRUE(log.Has("Close Rtmp"));
    for (int fd : {busyA, busyB, busyR})
        if (fd >= 0) close(fd);
}

// Ten feed ports (19999..20008) and ten RTMP ports (1935..1944) are held. The reply is then (0, 0)
// rather than nullopt, so a server with no free port gives a zero port instead of a failed start.
TEST_F(RoomEngineTest, NoFreePortsGiveZeroInTheReply) {
    Install(TAPSERVER_SO, "TapServer.so");
    Fakes({"VelaAudio.so"});
    OpenView();
    std::vector<int> busy;
    for (int p = 19999; p <= 20008; ++p) busy.push_back(Listen(static_cast<uint16_t>(p)));
    for (int p = 1935; p <= 1944; ++p) busy.push_back(Listen(static_cast<uint16_t>(p)));
    EXPECT_EQ(Init(), std::make_pair(0, 0));
    view->OnKaraokeRoomOut();
    for (int fd : busy)
        if (fd >= 0) close(fd);
}

// No VelaAudio library is installed or faked. Init still logs its success line but returns
// nullopt, and the feed server it loaded is unloaded again.
TEST_F(RoomEngineTest, MissingAudioEngineUnloadsTheFeedServerAndRepliesNothing) {
    Install(TAPSERVER_SO, "TapServer.so");
    OpenView();
    LogReader log;
    const auto feedPorts = AcceptingPorts(19999, 20008);
    EXPECT_EQ(Init(), std::nullopt);
    EXPECT_EQ(AcceptingPorts(19999, 20008), feedPorts);  // no feed port left open
    EXPECT_EQ(Maps().find((install_ / "TapServer.so").string()), std::string::npos);
    EXPECT_TRUE(log.Has("OnKaraokeRoomIn successful"));
    EXPECT_FALSE(engine->AudioLoaded());

    // A later start with the engine present starts afresh.
    Fakes({"VelaAudio.so"});
    EXPECT_TRUE(Init().has_value());
}

// A stop with no start logs exactly these two lines, in this order, and logs no RTMP or microphone
// step.
TEST_F(RoomEngineTest, StopOfANeverStartedRoomLogsOnlyAudioAndFeed) {
    OpenView();
    LogReader log;
    view->OnKaraokeRoomOut();
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Stop Audio", "Stop FCS"}));
    EXPECT_EQ(view->FlashControl(), nullptr);
}

// The baseline is taken after the first full cycle, so only the second cycle's threads,
// descriptors and libraries are measured against it.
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
    // The view is deleted through the QPointer's raw pointer, and the rig's movie and engine
    // pointers are cleared so they do not dangle before OpenView builds fresh ones.
    delete view.data();
    movie = nullptr;
    engine = nullptr;
    OpenView();
    ASSERT_TRUE(Init().has_value());
    MicOpen(8);
    // Confirms that the second cycle really started threads, so the later return to the baseline
    // count is meaningful.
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
    // Indexes 8 and 12 upload to the seed client, while 7 and 17 do not. Progress runs for every
    // row.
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
            // The seed id is the room id "1234" followed by the index in two digits. Index 8 gives
            // "123408".
            std::snprintf(id, sizeof id, "1234%02d", row.index);
            EXPECT_EQ(engine->SeedId(), id);
        }
        // Packets of the encoder reach the seed client as stream 9.
        auto* audio = Controls<FakeAudioTable>("VelaAudio.so");
        ASSERT_NE(audio, nullptr);
        // sizeof counts the terminating NUL: 12 characters plus 1 gives 13 bytes, which is the
        // count that stream 9 must reach.
        const char packet[] = "packet-bytes";
        audio->QueuePacket(packet, sizeof packet);
        if (row.upload) {
            // Read through the same library pointer as FakeControl, so these fields must keep this
            // order and these types to reach BytesOfStream.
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
        // Waits for the feed fake to count a call of kind 2, whether or not the row uploads.
        EXPECT_TRUE(tav::ui::test::PumpUntil([&] { return feed->control.CallCount(2) > 0; }));

        LogReader log;
        // A second open while the microphone is open only logs the error and changes nothing. The
        // close after it stops progress and unloads the seed client, and a second close only logs.
        MicOpen(row.index);
        EXPECT_TRUE(log.Has("ERROR:microphone is be opened"));
        MicClose();
        EXPECT_FALSE(engine->ProgressRunning());
        EXPECT_EQ(Controls<FakeControl>("TavSeed.so"), nullptr) << "seed client unloaded";
        MicClose();
        EXPECT_TRUE(log.Has("ERROR:microphone is be closed"));
        // Each row is torn down fully, so the next row's OpenView and Init start from nothing.
        delete view.data();
        movie = nullptr;
        engine = nullptr;
    }
}

// The seed port has no listener, so every registration attempt fails. The test expects three
// attempts, one box, and an open taking at least 2900 ms.
TEST_F(RoomEngineTest, UnreachableSeedServerTriesThreeTimesThenShowsTheBox) {
    Fakes({"TapServer.so", "VelaAudio.so"});
    Install(TAVSEED_SO, "TavSeed.so");
    OpenView();
    view->m_strSeedPort = std::to_string(roomrig::ClosedPort());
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
    // rfind with position 0 checks only that the box text starts with this prefix.
    EXPECT_EQ(boxes[0].rfind("网络连接异常：无法正常连接到演唱服务器\r\n", 0), 0u);
    EXPECT_EQ(log.CountPrefix("OnKaraokePlayerStart:P2PSeed["), 3);
    EXPECT_TRUE(log.Has("ERROR:microphone is be opened"));
    EXPECT_TRUE(log.Has("ERROR:reg P2P channel failed"));
    EXPECT_TRUE(log.Has("microphone is opened"));
    EXPECT_FALSE(engine->ProgressRunning());
}

// A failed seed connection does not stop the singing: the microphone stays open without progress,
// and the close still runs and logs its usual line.
TEST_F(RoomEngineTest, UnreachableSeedServerStillOpensTheMicrophone) {
    Fakes({"TapServer.so", "VelaAudio.so"});
    Install(TAVSEED_SO, "TavSeed.so");
    OpenView();
    view->m_strSeedPort = std::to_string(roomrig::ClosedPort());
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
    auto ports = Init();
    ASSERT_TRUE(ports.has_value());
    const int rtmp = ports->second;
    ASSERT_GT(rtmp, 0);
    // Spawns ffmpeg to publish one second of test video under the user's name on the room's RTMP
    // port. It waits up to 120 s and returns the exit code, or -1 if the wait fails.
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
    // Stream 8 is the published video, which the seed fake counts while the microphone is open.
    EXPECT_TRUE(tav::ui::test::PumpUntil([&] { return seed->BytesOfStream(8) > 0; }));
    MicClose();
    ASSERT_EQ(Controls<SeedFake>("TavSeed.so"), nullptr);
    // The seed client is unloaded now, and the second publish must still exit with 0.
    EXPECT_EQ(publish(), 0);
    view->OnKaraokeRoomOut();
}
