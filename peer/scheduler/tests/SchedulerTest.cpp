// The stream monitor and the scheduler that wires the parts, with recording neighbours.
#include <mutex>

#include "peer/scheduler/KplPackOwnerTab.h"
#include "peer/scheduler/KplPacketBuf.h"
#include "peer/scheduler/KplPeerStrmSchedulerImpl.h"
#include "peer/scheduler/KplPlayerPackPusher.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "peer/scheduler/tests/StrmTestSupport.h"
#include "net/udp/UDP_Listener.h"
#include "tests/HelperWait.h"

using namespace KPL_P2P;
using namespace KPL_P2P::test;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Framework);

constexpr uint32_t T = 7000000;

// The monitor is built without Start unless a test starts it. TearDown stops it in either case.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        params->now = T;
        monitor = new CKplStrmMonitor(params);
    }
    void TearDown() override {
        monitor->Stop();
        monitor->remove_ref();
    }
    // Firing the averager's window timer closes the current window, so average() and the report
    // reflect the samples added so far.
    void EndWindow(CKplStrmMonitor::Stat s) { Fire(monitor->Averager(s), Timed_Averager::kWindowTimerId); }

    std::shared_ptr<TestParams> params = MakeParams(40, 4000);
    FakeNbrs nbrs;
    CKplStrmMonitor* monitor = nullptr;
};

TEST_F(MonitorTest, QualityOfReleasedPackets) {
    // Number 3 is missing, so two of the three deliveries count toward quality, and 66.67% is
    // printed.
    for (uint16_t s : {1, 2, 4}) {
        CKplMediaPacketImpl* p = MakePacket(s, T);
        monitor->OnDelivered(p);
        p->Release();
    }
    testing::internal::CaptureStdout();
    EndWindow(CKplStrmMonitor::kQuality);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Quality: 66.67%"), std::string::npos);
}

TEST_F(MonitorTest, ReportFieldsAndTheirLimits) {
    // Fields are little-endian 16-bit values at byte offsets 20..27. With no samples, each one
    // holds 0xFFFF.
    auto r = monitor->BuildReport();
    for (int at : {20, 22, 24, 26}) EXPECT_EQ(r[size_t(at)] | r[size_t(at) + 1] << 8, 0xFFFF) << at;

    CKplMediaPacketImpl* p = MakePacket(9, T - 70000);
    p->SetPulled(false);
    testing::internal::CaptureStdout();
    monitor->OnPacket(p, nullptr);
    monitor->OnDuplicate(p);
    p->Release();
    // The windows are closed so that the duplicate and delay averagers hold their samples before
    // the report is rebuilt.
    EndWindow(CKplStrmMonitor::kDupRatio);
    EndWindow(CKplStrmMonitor::kAvgDelay);
    r = monitor->BuildReport();
    EXPECT_EQ(r[22] | r[23] << 8, 5000);    // one duplicate of two
    EXPECT_EQ(r[24] | r[25] << 8, 0xFFFE);  // 70000 ms
    EXPECT_EQ(r[26] | r[27] << 8, 0xFFFF);  // the average does not fit either

    // Start is needed before the report timer fires. The captured output then holds the
    // large-delay line from OnPacket as well as the report lines.
    ASSERT_EQ(monitor->Start(&nbrs), 0);
    Fire(monitor, CKplStrmMonitor::kReportTimerId);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("received large delay media pack 9, delay 70000 msec"), std::string::npos);
    EXPECT_NE(out.find("Max packet delay: 70000 ms"), std::string::npos);
    EXPECT_NE(out.find("send performance report to log server 127.0.0.1:7000"), std::string::npos);
    // The maximum starts again after each report.
    r = monitor->BuildReport();
    EXPECT_EQ(r[24] | r[25] << 8, 0xFFFF);
}

TEST_F(MonitorTest, RateLimitChangeAppliesAtTheNextReportTick) {
    ASSERT_EQ(monitor->Start(&nbrs), 0);
    // Capacity is a fifth of the rate, both here (80000 to 16000) and after the change (200000 to
    // 40000).
    EXPECT_DOUBLE_EQ(monitor->Bucket()->get_rate(), 80000.0);
    EXPECT_DOUBLE_EQ(monitor->Bucket()->get_capacity(), 16000.0);
    // The new limit is read only at the next report tick, so the rate is unchanged until the timer
    // fires.
    params->outRateLimit = 200;
    EXPECT_DOUBLE_EQ(monitor->Bucket()->get_rate(), 80000.0);
    testing::internal::CaptureStdout();
    Fire(monitor, CKplStrmMonitor::kReportTimerId);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Out rate limit is set to 200 kbps"), std::string::npos);
    EXPECT_DOUBLE_EQ(monitor->Bucket()->get_rate(), 200000.0);
    EXPECT_DOUBLE_EQ(monitor->Bucket()->get_capacity(), 40000.0);
}

TEST_F(MonitorTest, ReadersAreZeroAfterStop) {
    ASSERT_EQ(monitor->Start(&nbrs), 0);
    CKplMediaPacketImpl* p = MakePacket(3, T);
    p->SetHopCount(3);
    monitor->OnPacket(p, nullptr);
    p->Release();
    monitor->Traffic()->on_sent(1000);
    monitor->Traffic()->on_received(2000);
    EndWindow(CKplStrmMonitor::kAvgHopCount);
    Fire(monitor->Traffic()->sent(), Timed_Averager::kWindowTimerId);
    Fire(monitor->Traffic()->received(), Timed_Averager::kWindowTimerId);
    EXPECT_DOUBLE_EQ(monitor->GetAvgHopCount(), 3.0);
    // One thousand bytes is 8000 bits, divided by 5000, giving 1.6; the 2000 bytes received give
    // 3.2.
    EXPECT_DOUBLE_EQ(monitor->GetOutgoingRate(), 8000.0 / 5000.0);
    EXPECT_DOUBLE_EQ(monitor->GetIncomingRate(), 16000.0 / 5000.0);
    monitor->Stop();
    EXPECT_EQ(monitor->GetAvgHopCount(), 0);
    EXPECT_EQ(monitor->GetOutgoingRate(), 0);
    EXPECT_EQ(monitor->GetIncomingRate(), 0);
}

TEST_F(MonitorTest, P2pServerPushedRatioCountsOnlyTheServer) {
    FakeNbr server(1, true), other(2);
    // Three pushed packets: one from the P2P server, one from a plain neighbour, and one with no
    // source.
    for (CKplStrmNbr* from : {static_cast<CKplStrmNbr*>(&server), static_cast<CKplStrmNbr*>(&other),
                              static_cast<CKplStrmNbr*>(nullptr)}) {
        CKplMediaPacketImpl* p = MakePacket(1, T);
        p->SetPulled(false);
        monitor->OnPacket(p, from);
        p->Release();
    }
    EndWindow(CKplStrmMonitor::kP2pSvrPushedRatio);
    EndWindow(CKplStrmMonitor::kPushedRatio);
    // Only the server's packet counts toward the server ratio, giving 1/3, while the plain pushed
    // ratio is 1.0 because none of the packets was pulled.
    EXPECT_NEAR(monitor->GetP2pSvrPushedRatio(), 1.0 / 3.0, 1e-9);
    EXPECT_DOUBLE_EQ(monitor->Averager(CKplStrmMonitor::kPushedRatio)->average(), 1.0);
}

// A monitor whose UDP port cannot be opened.
class FailingMonitor : public CKplStrmMonitor {
public:
    using CKplStrmMonitor::CKplStrmMonitor;
    // Returning -1 here makes the monitor's Start fail, as if its UDP port could not be opened.
    int OpenListener() override { return -1; }
};

class Delivery : public CKplPeerEventHandler {
public:
    // Called on the pusher thread, so frames is guarded by the lock that Count also takes.
    int OnMediaPacket(CKplMediaPacket* p) override {
        std::lock_guard g(lock);
        frames.push_back(p->GetFrameId());
        return 0;
    }
    size_t Count() {
        std::lock_guard g(lock);
        return frames.size();
    }
    std::mutex lock;
    std::vector<uint32_t> frames;
};

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { params->now = T; }
    std::shared_ptr<TestParams> params = MakeParams(40, 4000);
    FakeNbrs nbrs;
    Delivery handler;
};

TEST_F(SchedulerTest, StartWiresThePartsAndStopStopsThem) {
    auto* s = new CKplPeerStrmSchedulerImpl(params);
    // Start registers the scheduler as the neighbours' handler and starts the buffer, owner table,
    // monitor and pusher, as the checks below show.
    ASSERT_EQ(s->Start(&nbrs, &handler), 0);
    EXPECT_EQ(nbrs.handler, s);
    // 40 packets/s x 60 s, and 40 x 40 s x 1.5 owners.
    EXPECT_EQ(s->PacketBuf()->RingSize(), 2400u);
    EXPECT_EQ(s->OwnerTab()->Size(), 2400u);
    INet_Addr udp;
    // The monitor's listener is open on a real, nonzero UDP port.
    EXPECT_EQ(s->Monitor()->Listener()->get_local_addr(udp), 0);
    EXPECT_NE(udp.get_port(), 0);

    // Packets from a neighbour reach the handler once due, the first one too.
    FakeNbr a(11);
    nbrs.Add(&a);
    s->OnNbrAdded(&a);
    for (uint16_t seq : {1, 2}) {
        Data_Block* body = MediaBody(seq, T, false);
        s->PacketBuf()->on_recv_msg(a.conn, body, 110);
        body->remove_ref();
    }
    // A second start (another login) leaves the running parts as they are.
    EXPECT_EQ(s->Start(&nbrs, &handler), 0);
    // Packet 2 is still stored, which shows that the second Start did not replace the buffer.
    EXPECT_NE(s->PacketBuf()->GetPacket(2), nullptr);
    params->now = T + 4000;
    // At T + 4000 both packets stamped T are due, so the handler should see two frames.
    Fire(s->Pusher(), CKplPlayerPackPusher::kTickTimerId);
    EXPECT_TRUE(tavtest::WaitUntil([&] { return handler.Count() == 2; }, 60000));

    s->Stop();
    EXPECT_TRUE(s->Monitor()->IsStopped());
    // After Stop the scheduler's readers report zero, like a stopped monitor.
    EXPECT_EQ(s->GetAvgHopCount(), 0);
    EXPECT_EQ(s->GetOutgoingRate(), 0);
    EXPECT_EQ(s->GetIncomingRate(), 0);
    // Stopped parts take nothing more.
    Data_Block* body = MediaBody(3, T, false);
    s->PacketBuf()->on_recv_msg(a.conn, body, 110);
    body->remove_ref();
    EXPECT_EQ(s->PacketBuf()->GetPacket(3), nullptr);
    // The pusher thread is joined before the neighbour is removed and the last reference is
    // dropped.
    s->WaitPusherThread();
    s->OnNbrRemoved(&a);
    s->remove_ref();
}

TEST_F(SchedulerTest, FailingUdpPortFailsStartAndStopStillStops) {
    auto* s = new CKplPeerStrmSchedulerImpl(params, new FailingMonitor(params));
    // The failing monitor makes Start return -1, but the buffer, which started earlier, already
    // has its 2400-number ring.
    EXPECT_EQ(s->Start(&nbrs, &handler), -1);
    // What started before the monitor is running and stops.
    EXPECT_EQ(s->PacketBuf()->RingSize(), 2400u);
    // StopParts stops whatever did start and returns 0.
    EXPECT_EQ(s->StopParts(), 0);
    s->WaitPusherThread();
    s->remove_ref();
}

TEST_F(SchedulerTest, NeighboursComeAndGo) {
    auto* s = new CKplPeerStrmSchedulerImpl(params);
    ASSERT_EQ(s->Start(&nbrs, &handler), 0);
    FakeNbr server(1, true), second(2, true), plain(3);
    testing::internal::CaptureStdout();
    for (FakeNbr* n : {&server, &plain}) s->OnNbrAdded(n);
    // The output shows that adding a neighbour logs it by id.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("nbr 1 added"), std::string::npos);
    EXPECT_NE(server.info, nullptr);
    EXPECT_NE(plain.info, nullptr);
    EXPECT_EQ(s->OwnerTab()->GetP2pServerId(), 1u);
    // Adding a plain neighbour attaches buckets and traffic counters to its connection.
    EXPECT_NE(plain.conn->buckets, nullptr);
    EXPECT_NE(plain.conn->traffic, nullptr);

    // Another neighbour registered as the P2P server: removing the first leaves it.
    s->OnNbrAdded(&second);
    // The most recently added server-flagged neighbour becomes the P2P server. Removing an earlier
    // one does not clear it, and removing the current one leaves kNoServer.
    EXPECT_EQ(s->OwnerTab()->GetP2pServerId(), 2u);
    s->OnNbrRemoved(&server);
    // Removal clears the neighbour's stream info, which OnNbrAdded had set.
    EXPECT_EQ(server.info, nullptr);
    EXPECT_EQ(s->OwnerTab()->GetP2pServerId(), 2u);
    s->OnNbrRemoved(&second);
    EXPECT_EQ(s->OwnerTab()->GetP2pServerId(), CKplPackOwnerTab::kNoServer);

    s->Stop();
    s->WaitPusherThread();
    s->remove_ref();
}

}  // namespace
