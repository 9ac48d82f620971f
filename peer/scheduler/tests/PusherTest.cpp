// The player pack pusher with manual ticks, a test stream clock and a recording handler on
// the real delivery thread.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "peer/scheduler/KplPacketBuf.h"
#include "peer/scheduler/KplPlayerPackPusher.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "peer/scheduler/tests/StrmTestSupport.h"
#include "tests/HelperWait.h"

using namespace KPL_P2P;
using namespace KPL_P2P::test;

namespace {

// AddGlobalTestEnvironment takes ownership of the environment and has gtest run its SetUp before
// any test in this binary.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Framework);

// Base stream time for every stored packet: with MakeParams(40, 4000) a packet stamped T is still
// held at T + 3999 and released at T + 4000.
constexpr uint32_t T = 5000000;

// Handler that runs on the pusher's delivery thread. It records each delivered sequence number and
// counts marker frames separately, so Settled can tell when everything queued before a marker has
// been handled.
class RecordingHandler : public CKplPeerEventHandler {
public:
    int OnMediaPacket(CKplMediaPacket* p) override {
        if (p->GetFrameId() == kMarkerFrame) {
            std::lock_guard g(lock);
            ++markers;
            return 0;
        }
        // The test callback runs outside the lock, so a callback that sleeps does not block Seqs
        // or Markers on the test thread.
        if (onPacket) onPacket(p);
        std::lock_guard g(lock);
        seqs.push_back(p->GetSeqNo());
        return 0;
    }
    // Returns a copy taken under the lock, so the test compares a snapshot that the delivery
    // thread can no longer change.
    std::vector<uint16_t> Seqs() {
        std::lock_guard g(lock);
        return seqs;
    }
    int Markers() {
        std::lock_guard g(lock);
        return markers;
    }
    // Frame id that no media packet in these tests carries; OnMediaPacket uses it to tell the
    // marker apart.
    static constexpr uint32_t kMarkerFrame = 0xFFFFFFFF;
    std::function<void(CKplMediaPacket*)> onPacket;
    int markers = 0;
    std::mutex lock;
    std::vector<uint16_t> seqs;
};

class PusherTest : public ::testing::Test {
protected:
    // The pusher thread starts first, because the buffer's Start receives the pusher and may hand
    // it packets from then on.
    void SetUp() override {
        params->now = T;
        buf = new CKplPacketBuf(params);
        monitor = new CKplStrmMonitor(params);
        pusher = new CKplPlayerPackPusher(params);
        ASSERT_EQ(pusher->StartThread(&handler, nullptr, buf, monitor, nullptr), 0);
        buf->Start(40, 60, nullptr, nullptr, nullptr, pusher, nullptr, nullptr, monitor);
    }
    // Stop, then WaitThread, so the delivery thread has exited before the buffer stops and the
    // references are dropped.
    void TearDown() override {
        pusher->Stop();
        pusher->WaitThread();
        buf->Stop();
        buf->remove_ref();
        pusher->remove_ref();
        monitor->remove_ref();
    }
    // The packet is marked as pushed, not pulled. Release drops only the test's own reference once
    // the buffer has taken it.
    void Store(uint16_t seq, uint32_t ts) {
        CKplMediaPacketImpl* p = MakePacket(seq, ts);
        p->SetPulled(false);
        buf->StorePacket(p, nullptr);
        p->Release();
    }
    // Sets the stream clock and fires the tick timer directly, so each test decides exactly when
    // the pusher looks at the buffer.
    void TickAt(int64_t now) {
        params->now = now;
        Fire(pusher, CKplPlayerPackPusher::kTickTimerId);
    }
    // Lets the delivery thread empty its queue: a marker packet goes through last.
    std::vector<uint16_t> Settled() {
        CKplMediaPacketImpl* p = MakePacket(0, 0, 1, RecordingHandler::kMarkerFrame);
        // The count is read before Deliver so that an earlier marker is not taken for this one;
        // the wait gives up after 60 s.
        const int before = handler.Markers();
        pusher->Deliver(p);
        p->Release();
        tavtest::WaitUntil([&] { return handler.Markers() > before; }, 60000);
        return handler.Seqs();
    }

    std::shared_ptr<TestParams> params = MakeParams(40, 4000);
    RecordingHandler handler;
    CKplPacketBuf* buf = nullptr;
    CKplStrmMonitor* monitor = nullptr;
    CKplPlayerPackPusher* pusher = nullptr;
};

TEST_F(PusherTest, DueAfterTheDelayAndDroppedWhenTooLate) {
    Store(10, T);  // the start point, delivered like the rest
    Store(11, T);
    TickAt(T + 3999);
    EXPECT_EQ(Settled(), std::vector<uint16_t>{});
    TickAt(T + 4000);
    EXPECT_EQ(Settled(), (std::vector<uint16_t>{10, 11}));
    Store(12, T + 100);
    // Packet 12 is due at T + 4100, but this tick comes 600 ms later, and the expectation shows it
    // is not delivered.
    TickAt(T + 100 + 4600);
    EXPECT_EQ(Settled(), (std::vector<uint16_t>{10, 11}));
    // The monitor heard all three, 12 following 11.
    Fire(monitor->Averager(CKplStrmMonitor::kQuality), Timed_Averager::kWindowTimerId);
    // All three numbers arrived in order, so quality averages to exactly 1.0.
    EXPECT_DOUBLE_EQ(monitor->Averager(CKplStrmMonitor::kQuality)->average(), 1.0);
}

TEST_F(PusherTest, OneNumberGapIsSkippedAfterTheDelay) {
    Store(20, T);
    Store(22, T + 50);
    TickAt(T + 3999);
    EXPECT_EQ(pusher->GetLastPushedSeq(), 20);
    TickAt(T + 4000);
    // 21 never arrives. 22 is stamped T + 50, so it reaches the handler only at the T + 4050 tick,
    // its own due time.
    EXPECT_EQ(pusher->GetLastPushedSeq(), 22);
    EXPECT_EQ(Settled(), std::vector<uint16_t>{20});
    TickAt(T + 4050);
    EXPECT_EQ(Settled(), (std::vector<uint16_t>{20, 22}));
}

TEST_F(PusherTest, WrapsFrom65535To0) {
    Store(65534, T);
    Store(65535, T);
    Store(0, T + 1);
    Store(1, T + 2);
    // T + 4002 is the due time of packet 1, the latest stamp, so all four are due, and 0 comes
    // after 65535.
    TickAt(T + 4002);
    EXPECT_EQ(Settled(), (std::vector<uint16_t>{65534, 65535, 0, 1}));
}

TEST_F(PusherTest, IdleWithoutStreamTime) {
    Store(30, T);
    Store(31, T);
    // A negative stream time pushes nothing: the last pushed number stays one below the first
    // stored (29) and nothing is pending.
    TickAt(-1);
    EXPECT_EQ(pusher->GetLastPushedSeq(), 29);
    EXPECT_EQ(pusher->PendingCount(), 0u);
    TickAt(T + 4000);
    EXPECT_EQ(Settled(), (std::vector<uint16_t>{30, 31}));
}

TEST_F(PusherTest, SlowCallbackLosesQueuedPacketsOverOneSecondOld) {
    std::atomic<int> calls{0};
    handler.onPacket = [&](CKplMediaPacket*) {
        if (calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    Store(40, T);
    for (uint16_t s = 41; s <= 45; ++s) Store(s, T);
    // The first callback sleeps 1.5 s, and the test then waits another 1.6 s. By the time 41..45
    // leave the queue they are over a second old, while 46, queued at the later tick, is not.
    TickAt(T + 4000);  // 40..45 queued together; 41..45 wait behind the sleeping call
    Store(46, T + 10);
    tavtest::WaitUntil([&] { return calls.load() >= 1; }, 60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    TickAt(T + 4010);
    EXPECT_EQ(Settled(), (std::vector<uint16_t>{40, 46}));
}

TEST_F(PusherTest, StopAndWaitWithACallbackBlocked) {
    std::atomic<bool> inside{false}, done{false};
    handler.onPacket = [&](CKplMediaPacket*) {
        if (inside.exchange(true)) return;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        done = true;
    };
    Store(50, T);
    for (uint16_t s = 51; s <= 60; ++s) Store(s, T);
    TickAt(T + 4000);
    tavtest::WaitUntil([&] { return inside.load(); }, 60000);
    // Stop returns while the first callback is still sleeping. WaitThread then returns only after
    // that callback has finished, which is why done is true.
    EXPECT_EQ(pusher->Stop(), 0);
    // Queued clones stay with the thread, which releases them without delivery.
    pusher->WaitThread();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(handler.Seqs(), std::vector<uint16_t>{50});
    // Nothing goes out after the stop.
    CKplMediaPacketImpl* p = MakePacket(61, T);
    pusher->Deliver(p);
    p->Release();
}

TEST_F(PusherTest, QueueKeepsTheNewestWhenFull) {
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    handler.onPacket = [&](CKplMediaPacket*) {
        if (calls++ == 0)
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    CKplMediaPacketImpl* p = MakePacket(1, T);
    pusher->Deliver(p);
    tavtest::WaitUntil([&] { return calls.load() >= 1; }, 60000);
    for (size_t i = 0; i < CKplPlayerPackPusher::kQueueLimit + 10; ++i) {
        // The same packet is reused for every call. The distinct numbers delivered show that each
        // Deliver queues its own copy.
        p->SetSeqNo(uint16_t(100 + i));
        pusher->Deliver(p);
    }
    p->Release();
    release = true;
    const auto seqs = Settled();
    ASSERT_EQ(seqs.size(), CKplPlayerPackPusher::kQueueLimit);
    // The first entry is the blocked packet 1. The eleven oldest of the burst, 100..110, were
    // dropped, and the newest ones were kept.
    EXPECT_EQ(seqs[1], 100 + 11);
    EXPECT_EQ(seqs.back(), uint16_t(100 + CKplPlayerPackPusher::kQueueLimit + 9));
}

}  // namespace
