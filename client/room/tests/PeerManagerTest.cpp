// The peer manager over loaded copies of the peer library: channels opened, switched,
// limited, idled out and freed, and the frames of the copies routed to the audio engine's
// remote slots and to the RTMP feed. The fake peer records its calls; the channel tests that
// need no frames run again on the real TavPeer.so.
#include "client/room/VelaP2PPeerManager.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "client/base/VelaTavBaseLog.h"
#include "client/rtmp/VelaIOCPS.h"
#include "tests/HelperWait.h"
#include "client/room/tests/PeerTestUtil.h"
#include "tests/fakes/FakeControl.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the room session: the copies' frame callback reaches the manager under test.
std::atomic<CVelaP2PPeerManager*> g_manager{nullptr};
void RouteFrame(int32_t streamKey, int32_t subStream, uint32_t, const uint8_t* frame, int32_t bytesReceived,
                int32_t) {
    if (CVelaP2PPeerManager* manager = g_manager.load())
        manager->DispatchPeerFrame(streamKey, subStream, frame, bytesReceived);
}

std::string Maps() {
    std::ifstream in("/proc/self/maps");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What the feed thread hands to the RTMP server.
struct Fed {
    std::string key;
    int32_t kind;
    std::vector<uint8_t> bytes;
    Clock::time_point at;
};
std::mutex g_fedLock;
std::vector<Fed> g_fed;
void RecordFeed(RtmpServerHost*, const std::string& key, const uint8_t* data, int32_t length, int32_t kind) {
    std::lock_guard l(g_fedLock);
    g_fed.push_back(Fed{key, kind, std::vector<uint8_t>(data, data + length), Clock::now()});
}
std::vector<Fed> FedSoFar() {
    std::lock_guard l(g_fedLock);
    return g_fed;
}

struct PeerLib {
    const char* name;
    std::string path;
    int stopMs;   // how long a stop of a copy may take
};
void PrintTo(const PeerLib& lib, std::ostream* os) { *os << lib.name; }

class PeerManagerTest : public ::testing::TestWithParam<PeerLib> {
protected:
    static void SetUpTestSuite() { peertest::EnsureLog(); }
    void SetUp() override {
        char tmpl[] = "/tmp/tavpeermgrXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        install_ = tmpl;
        fs::copy_file(GetParam().path, install_ / "TavPeer.so");
        fs::copy_file(std::string(TAV_FAKES_DIR) + "/VelaAudio.so", install_ / "VelaAudio.so");
        ::setenv("TAV_INSTALL_DIR", install_.c_str(), 1);
        {
            std::lock_guard l(g_fedLock);
            g_fed.clear();
        }
        CVelaP2PPeerManager::SetFeedFunction(&RecordFeed);
    }
    void TearDown() override {
        manager_.reset();
        g_manager = nullptr;
        loader_.reset();
        CVelaP2PPeerManager::SetFeedFunction(nullptr);
        ::unsetenv("TAV_INSTALL_DIR");
        fs::remove_all(install_);
    }
    void IdleMs(int ms) {
        std::ofstream(install_ / "TavMusic.ini") << "[Client]\r\nPeerIdleTimeout=" << ms << "\r\n";
    }
    // Loader, audio engine (initialised, as the room does) and a running manager.
    void Start() {
        loader_ = std::make_unique<CVelaMusicLibsManager>();
        auto audio = loader_->LoadLib(kVelaLibAudio);
        ASSERT_TRUE(audio);
        audio_ = audio->TableAs<FakeAudioTable>();
        audio_->table.AudioInit(nullptr);
        manager_ = std::make_unique<CVelaP2PPeerManager>();
        g_manager = manager_.get();
        manager_->Init("127.0.0.1", 26880, &host_, loader_.get(), &RouteFrame);
        ASSERT_FALSE(manager_->Stopped());
    }
    int32_t OpenSlot() {
        int32_t slot = -1;
        audio_->table.RemoteOpen(&slot);
        return slot;
    }
    fs::path Temp() const { return install_ / "p2p_temp"; }
    std::vector<fs::path> CopyFiles() const { return peertest::CopyFiles(install_); }
    std::unique_ptr<peertest::Copy> CopyOf(int type) { return peertest::CopyOf(install_, type); }
    bool WaitJournal(peertest::Copy& c, const std::string& text) {
        return tavtest::WaitUntil([&] { return c.Journal() == text; });
    }

    fs::path install_;
    std::unique_ptr<CVelaMusicLibsManager> loader_;
    std::unique_ptr<CVelaP2PPeerManager> manager_;
    FakeAudioTable* audio_ = nullptr;
    RtmpServerHost host_;
};

class FakePeerManagerTest : public PeerManagerTest {};

std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

}  // namespace

TEST_P(FakePeerManagerTest, TwoUsersGetTwoCopiesAndTheirFramesReachTheirSlots) {
    Start();
    const int32_t slotA = OpenSlot(), slotB = OpenSlot();
    EXPECT_EQ(manager_->ConnectChannel("111", "1234", 8, slotA), 0);
    EXPECT_EQ(manager_->ConnectChannel("222", "1234", 9, slotB), 0);
    auto a = CopyOf(8), b = CopyOf(9);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(CopyFiles().size(), 2u);
    EXPECT_TRUE(WaitJournal(*a, "start 123408 127.0.0.1 26880\nrate 160\nadd 111\n")) << a->Journal();
    EXPECT_TRUE(WaitJournal(*b, "start 123409 127.0.0.1 26880\nrate 160\nadd 222\n")) << b->Journal();

    // Audio goes straight to the sender's slot.
    a->Deliver(111, 9, Bytes(100, 1));
    b->Deliver(222, 9, Bytes(30, 2));
    ASSERT_TRUE(a->WaitDelivered() && b->WaitDelivered());
    EXPECT_EQ(audio_->RemoteFedBytes(slotA), 100);
    EXPECT_EQ(audio_->RemoteFedBytes(slotB), 30);

    // Media goes through the queue in order, named by the key as decimal text; a frame larger
    // than the pooled buffers enlarges one record, which keeps it.
    a->Deliver(111, 7, Bytes(10, 7));
    a->Deliver(111, 8, Bytes(5000, 8));
    a->Deliver(111, 3, Bytes(10, 3));  // other kinds are ignored
    ASSERT_TRUE(a->WaitDelivered());
    ASSERT_TRUE(tavtest::WaitUntil([] { return FedSoFar().size() >= 2; }));
    auto fed = FedSoFar();
    ASSERT_EQ(fed.size(), 2u);
    EXPECT_EQ(fed[0].key, "111");
    EXPECT_EQ(fed[0].kind, 7);
    EXPECT_EQ(fed[0].bytes, Bytes(10, 7));
    EXPECT_EQ(fed[1].kind, 8);
    EXPECT_EQ(fed[1].bytes, Bytes(5000, 8));
    EXPECT_EQ(manager_->LargestRecordCapacity(), 5000);
    EXPECT_EQ(manager_->RecordCount(), 16u);

    // A user without a channel reads 255, which the audio engine refuses.
    EXPECT_EQ(manager_->GetStreamingIndex(333), 255);
}

TEST_P(FakePeerManagerTest, AQueuedFrameWakesTheFeedThread) {
    Start();
    // Each frame comes when the one before has been fed and the feed thread found the queue
    // empty again, so none is carried along by the thread's idle round.
    std::vector<Clock::duration> waits;
    for (uint8_t i = 0; i < 5; ++i) {
        const uint8_t frame[3] = {i, 1, 2};
        const auto sent = Clock::now();
        RouteFrame(42, 7, 0, frame, 3, 3);
        ASSERT_TRUE(tavtest::WaitUntil([&] { return FedSoFar().size() == i + 1u; }));
        const Fed fed = FedSoFar().back();
        EXPECT_EQ(fed.bytes, std::vector<uint8_t>(frame, frame + 3));
        waits.push_back(fed.at - sent);
    }
    std::sort(waits.begin(), waits.end());
    EXPECT_LE(waits[waits.size() / 2], std::chrono::milliseconds(20))
        << std::chrono::duration_cast<std::chrono::milliseconds>(waits[waits.size() / 2]).count() << " ms";
}

TEST_P(FakePeerManagerTest, SwitchesReuseTheCopyAndACreateThenSwitchStillStarts) {
    Start();
    peertest::LogReader log;
    ASSERT_EQ(manager_->ConnectChannel("111", "1234", 8, 0), 0);
    auto a = CopyOf(8);
    ASSERT_TRUE(a);
    ASSERT_TRUE(WaitJournal(*a, "start 123408 127.0.0.1 26880\nrate 160\nadd 111\n")) << a->Journal();
    EXPECT_EQ(manager_->ConnectChannel("333", "1234", 8, 1), 0);
    EXPECT_TRUE(WaitJournal(*a, "start 123408 127.0.0.1 26880\nrate 160\nadd 111\nremove 111\nadd 333\n"))
        << a->Journal();
    EXPECT_EQ(manager_->GetStreamingIndex(333), 1);
    EXPECT_EQ(manager_->GetStreamingIndex(111), 255);
    EXPECT_EQ(log.Count("[P2PPeerManager][ConnectChannel] itype is using"), 1);

    // Opened and switched before its thread ran: both commands are carried out in order.
    ASSERT_EQ(manager_->ConnectChannel("444", "1234", 10, 2), 0);
    ASSERT_EQ(manager_->ConnectChannel("555", "1234", 10, 3), 0);
    auto c = CopyOf(10);
    ASSERT_TRUE(c);
    EXPECT_TRUE(WaitJournal(*c, "start 123410 127.0.0.1 26880\nrate 160\nadd 444\nremove 444\nadd 555\n"))
        << c->Journal();
    EXPECT_EQ(CopyFiles().size(), 2u);

    // Closing the user of a type subscribes key 0, which nobody sends.
    manager_->CloseUserFromType(10);
    EXPECT_TRUE(WaitJournal(*c, "start 123410 127.0.0.1 26880\nrate 160\nadd 444\nremove 444\nadd 555\nremove 555\nadd 0\n"))
        << c->Journal();

    for (int type : {17, -1}) EXPECT_EQ(manager_->ConnectChannel("9", "1234", type, 0), -1) << type;
    EXPECT_EQ(log.Count("[P2PPeerManager][ConnectChannel]iType is error"), 2);
    EXPECT_EQ(CopyFiles().size(), 2u);

    // Releasing a type without a channel only logs.
    EXPECT_EQ(manager_->ReleaseType(12), 0);
    EXPECT_EQ(CopyFiles().size(), 2u);
}

TEST_P(FakePeerManagerTest, SingingLimitsOpenAndNewChannelsUntilItEnds) {
    Start();
    ASSERT_EQ(manager_->ConnectChannel("111", "1234", 8, 0), 0);
    auto a = CopyOf(8);
    ASSERT_TRUE(a);
    ASSERT_TRUE(tavtest::WaitUntil([&] { return a->Journal().find("add 111") != std::string::npos; }));
    manager_->SetOutRateLimitAll(8);
    EXPECT_EQ(a->t->OutRateLimit(), 8);
    // Opened while singing: the limit applies once its peer has started.
    ASSERT_EQ(manager_->ConnectChannel("222", "1234", 9, 1), 0);
    auto b = CopyOf(9);
    ASSERT_TRUE(b);
    EXPECT_TRUE(WaitJournal(*b, "start 123409 127.0.0.1 26880\nrate 8\nadd 222\n")) << b->Journal();
    EXPECT_EQ(b->t->OutRateLimit(), 8);
    manager_->SetOutRateLimitAll(160);
    EXPECT_EQ(a->t->OutRateLimit(), 160);
    EXPECT_EQ(b->t->OutRateLimit(), 160);
}

TEST_P(PeerManagerTest, AnIdleChannelFreesItsCopy) {
    IdleMs(300);
    Start();
    EXPECT_EQ(manager_->IdleMs(), 300);
    peertest::LogReader log;
    ASSERT_EQ(manager_->ConnectChannel("111", "1234", 8, 0), 0);
    ASSERT_TRUE(tavtest::WaitUntil([&] { return CopyFiles().size() == 1; }));
    const std::string file = CopyFiles().front().string();
    EXPECT_NE(Maps().find(file), std::string::npos);
    EXPECT_TRUE(tavtest::WaitUntil([&] { return CopyFiles().empty(); }, 60000 + GetParam().stopMs));
    EXPECT_TRUE(tavtest::WaitUntil([&] { return Maps().find(file) == std::string::npos; }));
    EXPECT_EQ(log.Count("Release Peer time out [300]"), 1);
    EXPECT_EQ(log.Count("peer temp free[123408]"), 1);
    EXPECT_EQ(manager_->GetStreamingIndex(111), 255);

    // The type opens afresh with a new copy.
    ASSERT_EQ(manager_->ConnectChannel("111", "1234", 8, 0), 0);
    EXPECT_TRUE(tavtest::WaitUntil([&] { return CopyFiles().size() == 1; }));
    const auto t0 = Clock::now();
    manager_.reset();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000 + GetParam().stopMs));
    EXPECT_TRUE(CopyFiles().empty());
}

TEST_P(PeerManagerTest, ReleaseAndStopUnloadEveryCopy) {
    Start();
    for (int type : {8, 9, 10}) ASSERT_EQ(manager_->ConnectChannel(std::to_string(100 + type), "1234", type, type - 8), 0);
    EXPECT_EQ(CopyFiles().size(), 3u);
    const auto files = CopyFiles();
    manager_->ReleaseType(9);
    EXPECT_TRUE(tavtest::WaitUntil([&] { return CopyFiles().size() == 2; }, 60000 + GetParam().stopMs));
    EXPECT_EQ(manager_->GetStreamingIndex(109), 255);
    EXPECT_EQ(manager_->GetStreamingIndex(110), 2);
    manager_.reset();
    EXPECT_TRUE(CopyFiles().empty());
    const std::string maps = Maps();
    for (auto& f : files) EXPECT_EQ(maps.find(f.string()), std::string::npos) << f;
}

TEST_P(FakePeerManagerTest, ThreeBusyCopiesAndOneIdlingOutStopWithinTwoSeconds) {
    // Long enough for the busy copies to get their first frames on a loaded machine.
    IdleMs(3000);
    Start();
    for (int type : {8, 9, 10, 11})
        ASSERT_EQ(manager_->ConnectChannel(std::to_string(100 + type), "1234", type, OpenSlot()), 0);
    std::vector<std::unique_ptr<peertest::Copy>> busy;
    for (int type : {8, 9, 10}) {
        busy.push_back(CopyOf(type));
        ASSERT_TRUE(busy.back());
    }
    ASSERT_TRUE(tavtest::WaitUntil([&] {
        for (auto& c : busy)
            if (c->Journal().find("add ") == std::string::npos) return false;
        return true;
    }));
    // The test's handles keep the busy copies mapped, so feeding them stays safe after
    // the manager has freed them.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (size_t i = 0; i < busy.size(); ++i) {
        senders.emplace_back([&, i] {
            const int32_t key = 108 + static_cast<int32_t>(i);
            const auto audio = Bytes(200, 9), media = Bytes(1200, 7);
            auto next = Clock::now();
            for (int n = 0; n < 20000 && !stop.load(); ++n) {
                busy[i]->Deliver(key, n % 2 ? 9 : 7, n % 2 ? audio : media);
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        });
    }
    // Type 11 gets nothing and frees itself while the others run.
    EXPECT_TRUE(tavtest::WaitUntil([&] { return CopyFiles().size() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(CopyFiles().size(), 3u);
    EXPECT_GT(FedSoFar().size(), 0u);

    const auto t0 = Clock::now();
    manager_.reset();
    const auto took = Clock::now() - t0;
    stop = true;
    for (auto& t : senders) t.join();
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(CopyFiles().empty());
    for (auto& c : busy) EXPECT_EQ(c->t->PendingFrames(), 0);
}

TEST(PeerManagerPlain, AManagerThatNeverRanDropsFramesAndDeletesCleanly) {
    peertest::EnsureLog();
    peertest::LogReader reader;
    {
        CVelaP2PPeerManager manager;
        g_manager = &manager;
        EXPECT_TRUE(manager.Stopped());
        // Without host and loader it stays stopped.
        manager.Init("10.0.0.1", 1, nullptr, nullptr, &RouteFrame);
        EXPECT_TRUE(manager.Stopped());
        const uint8_t frame[4] = {1, 2, 3, 4};
        RouteFrame(5, 9, 0, frame, 4, 4);
        EXPECT_EQ(manager.RecordCount(), 16u);
        g_manager = nullptr;
    }
    EXPECT_EQ(reader.Count("p2p close?!?!?!?"), 1);
    EXPECT_EQ(reader.Count("Clear Peer Manager files"), 1);
}

INSTANTIATE_TEST_SUITE_P(Fake, FakePeerManagerTest,
                         ::testing::Values(PeerLib{"Fake", std::string(TAV_FAKES_DIR) + "/TavPeer.so", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef TAVPEER_SO
INSTANTIATE_TEST_SUITE_P(Libraries, PeerManagerTest,
                         ::testing::Values(PeerLib{"Fake", std::string(TAV_FAKES_DIR) + "/TavPeer.so", 0},
                                           PeerLib{"TavPeer", TAVPEER_SO, 30000}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Libraries, PeerManagerTest,
                         ::testing::Values(PeerLib{"Fake", std::string(TAV_FAKES_DIR) + "/TavPeer.so", 0}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif
