// The neighbour manager over recording doubles of its parts, against the tracking-server
// double: the timeline of a peer's conversation with the server, and its recovery.
#include <cmath>
#include <cstdlib>

#include "common/ByteOrder.h"
#include "TsTestSupport.h"
#include "peer/neighbours/KplPeerNbrMgrImpl.h"

namespace KPL_P2P::test {
namespace {

class NbrMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears every proxy variable so the manager's connections to the loopback addresses below
        // are made directly, whatever the environment running the tests holds.
        for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) unsetenv(v);
        // mkdtemp fills in the XXXXXX, so each test gets its own fresh directory, and
        // TAV_REGISTRY_DIR points at it until TearDown removes it.
        char dir[] = "/tmp/tsregXXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        regDir_ = dir;
        setenv("TAV_REGISTRY_DIR", dir, 1);
        {
            // Rec() is shared by every test, so its call log, additions and neighbour count are
            // cleared under its mutex, and each count below starts from zero.
            std::lock_guard g(Rec().mu);
            Rec().calls.clear();
            Rec().added.clear();
            Rec().neighbors = 0;
        }
        engine_ = std::make_unique<PeerEngine>();
        params_ = std::make_shared<CKplPeerGlobalParams>();
        params_->tsAliveSpan = Time_Value::from_msec(10500);  // alive every 500 ms
    }
    void TearDown() override {
        // The engine is stopped before the manager is released, so no engine callback can run into
        // the manager while it goes away.
        engine_->Stop();
        if (mgr_) P2F_RELEASE(mgr_);
        engine_.reset();
        params_.reset();
        std::system(("rm -rf " + regDir_).c_str());
    }
    // The manager is built and started on the engine's thread through Call, which hands back the
    // lambda's value; a nonzero rc from Start fails the test at once.
    void Start(uint16_t port) {
        ASSERT_EQ(engine_->Call([&] {
            mgr_ = P2F_NEW(CKplPeerNbrMgrImpl, params_, RecordingParts());
            // Only the first address is the double's TCP port; the other two are fixed ports on
            // loopback.
            auto* addr = P2F_NEW(CKplTrackingSvrAddr, INet_Addr(port, "127.0.0.1"), INet_Addr(443, "127.0.0.1"),
                                 INet_Addr(80, "127.0.0.1"));
            KplUuid uuid;
            // Setting byte 0 to 0x42 is what makes the channel text in each time-sync datagram
            // begin with "42".
            uuid.bytes[0] = 0x42;
            const int rc = mgr_->Start(uuid, addr, nullptr, nullptr);
            // The test drops its own reference right after Start; whatever the manager keeps is
            // its own business.
            P2F_RELEASE(addr);
            return rc;
        }),
                  0);
    }

    std::string regDir_;
    std::unique_ptr<PeerEngine> engine_;
    std::shared_ptr<CKplPeerGlobalParams> params_;
    // Null until a test builds the manager, so TearDown releases only a manager that was actually
    // created.
    CKplPeerNbrMgrImpl* mgr_ = nullptr;
};

TEST_F(NbrMgrTest, LoginAliveTimeSyncGetPeersLogout) {
    TsDouble ts({"--sync-zero", "1"});
    Start(ts.tcp);
    // The play side is reset last of all after a login.
    ASSERT_TRUE(WaitHelperReady(ts.pid(), [&] { return Rec().Count("scheduler.ResetFirstPacket") == 1; }));
    EXPECT_EQ(Rec().Count("scheduler.Startup"), 1u);
    // The double's lines may come after the reply they announce.
    ASSERT_TRUE(ts.WaitCount("replied", {"type=8"}, 1));
    const std::string login = ts.Lines("msg", {"name=login"}).at(0);
    // The id and key the double handed out in its login reply; every later message is checked
    // against them.
    const long long id = TsDouble::Field(login, "assigned");
    const std::string key = TsDouble::Text(login, "assigned_key");
    // The double's time of the login reply; it is the base for the gaps measured against "t"
    // below.
    const long long replied = TsDouble::Field(ts.Lines("replied", {"type=8"}).at(0), "t");
    EXPECT_EQ(Rec().Count("flooder.Startup"), 1u);
    EXPECT_EQ(Rec().Count("members.ConnectMembers"), 1u);

    // Time sync about 1 s after the login; the first reply has no timestamp, so it asks
    // again a second later; the second one sets the clock.
    ASSERT_TRUE(ts.WaitCount("dgram", {"type=13"}, 2));
    const auto syncs = ts.Lines("dgram", {"type=13"});
    for (const std::string& s : syncs) {
        EXPECT_EQ(TsDouble::Text(s, "sock"), "U1");
        EXPECT_EQ(TsDouble::Field(s, "first"), 0);
        EXPECT_EQ(TsDouble::Field(s, "size"), 25);
        EXPECT_EQ(TsDouble::Field(s, "id"), id);
        EXPECT_EQ(TsDouble::Text(s, "key"), key);
        EXPECT_EQ(TsDouble::Text(s, "channel").substr(0, 2), "42");
    }
    // At least 800 ms, which allows some slack on the roughly one-second gaps.
    EXPECT_GE(TsDouble::Field(syncs[0], "t") - replied, 800);
    EXPECT_GE(TsDouble::Field(syncs[1], "t") - TsDouble::Field(syncs[0], "t"), 800);
    // A stream time above 1000 shows that the second reply did set the clock.
    ASSERT_TRUE(WaitUntil([&] { return engine_->Call([&] { return params_->GetStreamTime() > 1000; }); }));

    // Alive every period with the login's id and key.
    ASSERT_TRUE(ts.WaitCount("msg", {"name=alive"}, 3));
    // Each with the login's id and key (or, before the login, with none).
    for (const std::string& a : ts.Lines("msg", {"name=alive"})) {
        EXPECT_EQ(TsDouble::Text(a, "check"), "ok");
        EXPECT_EQ(TsDouble::Field(a, "length"), 25);
        const bool mine = TsDouble::Field(a, "id") == id && TsDouble::Text(a, "key") == key;
        const bool early = TsDouble::Field(a, "id") == 0xFFFFFFFFll && TsDouble::Text(a, "key") == "00000000";
        EXPECT_TRUE(mine || early) << a;
    }
    // Besides any early alives, at least two carry the id from the login.
    EXPECT_GE(ts.Count("msg", {"name=alive", "id=" + std::to_string(id)}), 2u);

    // Peers are asked for 10 s after the login, then not again within the interval.
    ASSERT_TRUE(ts.WaitCount("msg", {"name=get-peers"}, 1));
    const std::string get = ts.Lines("msg", {"name=get-peers"}).at(0);
    // 9500 rather than 10000 leaves 500 ms of slack under the ten-second wait.
    EXPECT_GE(TsDouble::Field(get, "t") - replied, 9500);
    EXPECT_EQ(TsDouble::Field(get, "id"), id);
    // Two more seconds with still one get-peers shows it is not repeated within the interval.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(ts.Count("msg", {"name=get-peers"}), 1u);

    // Logout at once; the engine stops five seconds later.
    engine_->Call([&] {
        // Stop runs on the engine's thread, like every other call into the manager.
        mgr_->Stop();
        return 0;
    });
    ASSERT_TRUE(ts.WaitCount("msg", {"name=logout"}, 1));
    const std::string logout = ts.Lines("msg", {"name=logout"}).at(0);
    EXPECT_EQ(TsDouble::Field(logout, "id"), id);
    EXPECT_EQ(TsDouble::Text(logout, "check"), "ok");
    EXPECT_EQ(TsDouble::Field(logout, "count"), 0);
    const size_t alives = ts.Count("msg", {"name=alive"});
    ASSERT_TRUE(WaitUntil([&] { return engine_->Done(); }));
    engine_->Join();
    // One alive may already have been under way when the logout went out, hence the "+ 1".
    EXPECT_LE(ts.Count("msg", {"name=alive"}), alives + 1);
    std::lock_guard g(Rec().mu);
    std::vector<std::string> stops;
    for (const std::string& c : Rec().calls)
        if (c.find(".Stop") != std::string::npos || c == "scheduler.WaitPusherThread") stops.push_back(c);
    EXPECT_EQ(stops, (std::vector<std::string>{"flooder.Stop", "routing.Stop", "members.Stop", "scheduler.Stop",
                                                "nbrs.Stop", "scheduler.WaitPusherThread"}));
}

TEST_F(NbrMgrTest, MissingThenSlowServerGivesExactlyOneLogin) {
    // A 600-second alive span keeps alive messages out of this test's timeline.
    params_->tsAliveSpan = Time_Value::from_sec(600);
    TsDouble ts({"--listen-after", "7", "--reply-delay", "3"});
    TraceCapture trace;
    Start(ts.tcp);
    const bool started = WaitHelperReady(ts.pid(), [&] { return Rec().Count("scheduler.Startup") == 1; });
    // Long enough for several more re-login ticks while logged in.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // The engine stops before the trace is taken, so no trace line can arrive after Take.
    engine_->Stop();
    const std::string out = trace.Take();
    ASSERT_TRUE(started);
    // However the retries overlap with the slow reply, only one reply is processed and only one
    // startup follows.
    EXPECT_EQ(TraceCapture::Occurrences(out, "login reply received"), 1u);
    EXPECT_EQ(Rec().Count("scheduler.Startup"), 1u);
    EXPECT_EQ(Rec().Count("flooder.Startup"), 1u);
    // The first exchange failed its three rounds before the server listened.
    EXPECT_GE(TraceCapture::Occurrences(out, "connecting tracking server failed"), 3u);
    EXPECT_EQ(ts.Count("msg", {"name=login"}), 1u);
}

TEST_F(NbrMgrTest, MalformedReplyIsFollowedByANewLogin) {
    // The long alive span keeps this test to logins alone.
    params_->tsAliveSpan = Time_Value::from_sec(600);
    TsDouble ts({"--login-faults", "short"});
    Start(ts.tcp);
    ASSERT_TRUE(WaitHelperReady(ts.pid(), [&] { return Rec().Count("scheduler.Startup") == 1; }));
    ASSERT_TRUE(ts.WaitCount("msg", {"name=login"}, 2));
    const auto logins = ts.Lines("msg", {"name=login"});
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(TsDouble::Text(logins[0], "fault"), "short");
    const long long gap = TsDouble::Field(logins[1], "t") - TsDouble::Field(logins[0], "t");
    // The second login comes no sooner than 1.5 s and no later than 10 s after the faulty one.
    EXPECT_GE(gap, 1500);
    EXPECT_LE(gap, 10000);
}

TEST_F(NbrMgrTest, TimeSyncOnlyFromThePrimaryAddress) {
    params_->tsAliveSpan = Time_Value::from_sec(600);
    TsDouble ts({});
    Start(ts.tcp);
    ASSERT_TRUE(ts.WaitCount("dgram", {"type=13"}, 1));
    const std::string sync = ts.Lines("dgram", {"type=13"}).at(0);
    const std::string src = TsDouble::Text(sync, "src");
    // The port the peer's UDP socket sends from, read from the "src" field of its time-sync
    // datagram; the forged reply is aimed at it.
    const uint16_t peerPort = uint16_t(std::stoi(src.substr(src.find(':') + 1)));
    ASSERT_TRUE(WaitUntil([&] { return engine_->Call([&] { return params_->GetStreamTime() > 0; }); }));
    const int64_t before = engine_->Call([&] { return params_->GetStreamTime(); });

    // A reply from another address claims a stream far ahead: ignored.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    uint8_t d[22] = {0, TS_TIME_SYNC_REPLY};
    const uint32_t now = uint32_t(time(nullptr));
    tav::PutLe32(d + 2, now);
    tav::PutLe32(d + 10, 500000000);
    tav::PutLe32(d + 14, now);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(peerPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(s, d, sizeof d, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(sizeof d));
    close(s);
    // Half a second gives the forged datagram time to arrive and be handled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t after = engine_->Call([&] { return params_->GetStreamTime(); });
    // Had the forged stream time been taken, the clock would have jumped far past this bound.
    EXPECT_LT(after - before, 100000);
}

// A status cache in memory: it keeps the last snapshot saved and never has anything to load.
class MemoryCache : public CKplPeerStatusCache {
public:
    int SaveStatus(const void* bytes, int length) override {
        // The engine thread saves while the test thread reads, so both go through mu.
        std::lock_guard g(mu);
        saved.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
        return 0;
    }
    int LoadStatus(void*, int, int* count) override {
        *count = 0;
        return -1;
    }
    std::mutex mu;
    std::vector<uint8_t> saved;
};

// The report goes out once both the access type and the capacity are known, and again
// with every later result; a broken bandwidth counts as 0, a huge one as 65535 kbit/s.
TEST_F(NbrMgrTest, LocalInfoReport) {
    params_->tsAliveSpan = Time_Value::from_sec(600);
    TsDouble ts({"--external-ip", "203.0.113.5"});
    MemoryCache cache;
    ASSERT_EQ(engine_->Call([&] {
        mgr_ = P2F_NEW(CKplPeerNbrMgrImpl, params_, RecordingParts());
        auto* addr = P2F_NEW(CKplTrackingSvrAddr, INet_Addr(ts.tcp, "127.0.0.1"), INet_Addr(443, "127.0.0.1"),
                             INet_Addr(80, "127.0.0.1"));
        // Built by hand rather than through Start so the cache can be passed; the zero uuid does
        // not matter here.
        const int rc = mgr_->Start(KplUuid{}, addr, &cache, nullptr);
        P2F_RELEASE(addr);
        return rc;
    }),
              0);
    ASSERT_TRUE(WaitHelperReady(ts.pid(), [&] { return Rec().Count("scheduler.Startup") == 1; }));
    engine_->Call([&] {
        // A NaN bandwidth together with a final access type is what leads to the first report,
        // with cap 0.
        mgr_->OnMeasureResult(std::nan(""), 10, 10);
        // A preliminary result with a port: no report yet.
        mgr_->OnAccessType(MakeAccessType(NON_PUBLIC_IP, UNKNOWN_CONN_ABILITY), 40001);
        mgr_->OnAccessType(MakeAccessType(NON_PUBLIC_IP, IP_RESTRICTED), 40000);
        return 0;
    });
    ASSERT_TRUE(ts.WaitCount("msg", {"name=report"}, 1));
    const std::string report = ts.Lines("msg", {"name=report"}).at(0);
    EXPECT_EQ(TsDouble::Text(report, "check"), "ok");
    EXPECT_EQ(TsDouble::Field(report, "length"), 30);
    EXPECT_EQ(TsDouble::Field(report, "ext_udp"), 40000);
    EXPECT_EQ(TsDouble::Field(report, "access"), MakeAccessType(NON_PUBLIC_IP, IP_RESTRICTED));
    EXPECT_EQ(TsDouble::Field(report, "cap"), 0);
    {
        std::lock_guard g(cache.mu);
        // The snapshot is 128 bytes; its first four hold the external IP the double reported, and
        // byte 6 holds the access type.
        ASSERT_EQ(cache.saved.size(), 128u);
        EXPECT_EQ(tav::GetLe32(cache.saved.data()), INet_Addr(0, "203.0.113.5").get_ip());
        EXPECT_EQ(cache.saved[6], MakeAccessType(NON_PUBLIC_IP, IP_RESTRICTED));
    }
    engine_->Call([&] {
        mgr_->OnMeasureResult(70.0, 10, 10);
        return 0;
    });
    ASSERT_TRUE(ts.WaitCount("msg", {"name=report"}, 2));
    EXPECT_EQ(TsDouble::Field(ts.Lines("msg", {"name=report"}).at(1), "cap"), 65535);
    // Exactly two reports: the second measurement sends one more and nothing else goes out.
    EXPECT_EQ(ts.Count("msg", {"name=report"}), 2u);
}

// A reply that comes after the stop starts nothing.
TEST_F(NbrMgrTest, LoginReplyAfterStopStartsNothing) {
    params_->tsAliveSpan = Time_Value::from_sec(600);
    // The one-second reply delay leaves room to stop the manager between the login and its reply.
    TsDouble ts({"--reply-delay", "1"});
    Start(ts.tcp);
    ASSERT_TRUE(ts.WaitCount("msg", {"name=login"}, 1));
    engine_->Call([&] {
        mgr_->Stop();
        return 0;
    });
    // The test waits until the double has really sent its reply, so the checks below cover a reply
    // that arrived after the stop.
    ASSERT_TRUE(ts.WaitCount("replied", {"type=8"}, 1));
    ASSERT_TRUE(WaitUntil([&] { return engine_->Done(); }));
    EXPECT_EQ(Rec().Count("scheduler.Startup"), 0u);
    EXPECT_EQ(Rec().Count("flooder.Startup"), 0u);
}

}  // namespace
}  // namespace KPL_P2P::test
