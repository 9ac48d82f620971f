// The table functions in this process, over a neighbour-manager double that delivers
// frames from its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "NbrMgrDouble.h"
#include "peer/lib/KplPeer.h"
#include "peer/lib/KplPeerImpl.h"
#include "peer/lib/VelaKplPeerEventHandler.h"
#include "peer/lib/TavPeerTable.h"

using Clock = std::chrono::steady_clock;

namespace {

// Every test goes through the one table the library returns. The first test checks that repeated
// calls give the same pointer.
const PeerFunctionTable& T() { return *TavPeerFunctionTable(); }

// Polls the condition every 2 ms until it holds or the time runs out. It then checks once more, so
// a condition met right at the deadline still counts.
template <class F>
bool WaitFor(F done, int seconds = 60) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

std::atomic<int> g_calls{0};
std::atomic<int> g_sleepMs{0};
std::atomic<int64_t> g_lastCallEndNs{0};

// Counts calls and sleeps once for a requested time; the exchange clears the request, so only one
// call sleeps. It then stamps when the call ended, which the uninit test compares with the moment
// uninit returns.
void Callback(int32_t, int32_t, uint32_t, const uint8_t*, int32_t, int32_t) {
    g_calls.fetch_add(1);
    if (int ms = g_sleepMs.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g_lastCallEndNs.store(Clock::now().time_since_epoch().count());
}

class Library : public testing::Test {
protected:
    void SetUp() override {
        g_calls = 0;
        g_sleepMs = 0;
        g_doubleStreamKey = 0;
    }
    // Uninit runs after every test, so a failed assertion leaves no client behind for the next
    // one. The first test shows it returns 0 even when nothing was initialised.
    void TearDown() override { T().PeerUninit(); }
};

}  // namespace

// Before init, start and stop give -1, while add, remove and the packet count give 0. After init,
// a second init fails and start rejects null or 256-character texts. Add and remove give 1, even
// for a key removed twice.
TEST_F(Library, TableCallsWithoutAndWithClient) {
    EXPECT_EQ(TavPeerFunctionTable(), TavPeerFunctionTable());
    EXPECT_EQ(T().PeerUninit(), 0);
    EXPECT_EQ(T().PeerStart("c", "127.0.0.1", 1), -1);
    EXPECT_EQ(T().PeerStop(), -1);
    EXPECT_EQ(T().PeerAddStream(1), 0);
    EXPECT_EQ(T().PeerRemoveStream(1), 0);
    EXPECT_EQ(T().PeerTakePacketCount(), 0);
    T().PeerSetOutRateLimit(8);

    ASSERT_EQ(T().PeerInit(nullptr), 0);
    EXPECT_EQ(T().PeerInit(&Callback), -1);
    EXPECT_EQ(T().PeerStop(), 0);  // nothing started: nothing to stop
    EXPECT_EQ(T().PeerStart(nullptr, "127.0.0.1", 1), -1);
    EXPECT_EQ(T().PeerStart("c", nullptr, 1), -1);
    const std::string longText(256, 'a');
    EXPECT_EQ(T().PeerStart(longText.c_str(), "127.0.0.1", 1), -1);
    EXPECT_EQ(T().PeerStart("c", longText.c_str(), 1), -1);
    EXPECT_EQ(T().PeerAddStream(5), 1);
    EXPECT_EQ(T().PeerRemoveStream(5), 1);
    EXPECT_EQ(T().PeerRemoveStream(5), 1);
    EXPECT_EQ(T().PeerUninit(), 0);
    // After uninit the table is back to its no-client results.
    EXPECT_EQ(T().PeerAddStream(5), 0);
}

TEST_F(Library, FramesFlowUntilStopAndNoRestartAfterwards) {
    ASSERT_EQ(T().PeerInit(&Callback), 0);
    g_doubleStreamKey = 99;
    const std::string name(255, 'n');
    // A 255-character name is accepted, one short of the 256 that the first test shows is refused.
    ASSERT_EQ(T().PeerStart(name.c_str(), "127.0.0.1", 8000), 0);
    EXPECT_EQ(T().PeerStart(name.c_str(), "127.0.0.1", 8000), -1);
    const int resets = g_doubleResets.load();
    EXPECT_EQ(T().PeerAddStream(99), 1);
    ASSERT_TRUE(WaitFor([] { return g_calls.load() >= 3; }));
    EXPECT_TRUE(WaitFor([&] { return g_doubleResets.load() == resets + 1; }));  // posted to the peer thread
    EXPECT_GT(T().PeerTakePacketCount(), 0);
    T().PeerSetOutRateLimit(8);

    EXPECT_EQ(T().PeerStop(), 0);
    const int after = g_calls.load();
    // A stopped client cannot be started again. The 50 ms pause then shows that no frame reaches
    // the callback after stop returned.
    EXPECT_EQ(T().PeerStart("again", "127.0.0.1", 8000), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_calls.load(), after);
    EXPECT_EQ(T().PeerUninit(), 0);
}

// A callback in progress holds up the uninit; nothing is called afterwards.
TEST_F(Library, UninitWaitsForARunningCallbackAndNoneFollows) {
    ASSERT_EQ(T().PeerInit(&Callback), 0);
    g_doubleStreamKey = 5;
    ASSERT_EQ(T().PeerStart("chan", "127.0.0.1", 8000), 0);
    // Only the first callback sleeps, for 2 s. The wait below ends once that callback has taken
    // the request, so uninit is called while it is still running.
    g_sleepMs = 2000;
    EXPECT_EQ(T().PeerAddStream(5), 1);
    ASSERT_TRUE(WaitFor([] { return g_calls.load() >= 1 && g_sleepMs.load() == 0; }));

    EXPECT_EQ(T().PeerUninit(), 0);
    const int64_t returned = Clock::now().time_since_epoch().count();
    const int calls = g_calls.load();
    // The callback's end time is not after uninit's return, which shows uninit waited for it.
    EXPECT_LE(g_lastCallEndNs.load(), returned);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_calls.load(), calls);
}

// For five rounds, a second thread makes add, remove, count and rate-limit calls while start runs,
// and then uninit follows. Each round must start the double exactly once.
TEST_F(Library, AddStreamRacingStartUp) {
    for (int round = 0; round < 5; ++round) {
        const int starts = g_doubleStarts.load();
        ASSERT_EQ(T().PeerInit(&Callback), 0);
        g_doubleStreamKey = 3;
        std::atomic<bool> go{false};
        std::thread adder([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                T().PeerAddStream(3);
                T().PeerTakePacketCount();
                T().PeerSetOutRateLimit(i % 2 ? 8 : 160);
                if (i % 3 == 0) T().PeerRemoveStream(3);
            }
        });
        go = true;
        EXPECT_EQ(T().PeerStart("race", "127.0.0.1", 8000), 0);
        adder.join();
        EXPECT_EQ(T().PeerUninit(), 0);
        // The start-up posted before the quit was handled first.
        EXPECT_EQ(g_doubleStarts.load(), starts + 1);
    }
}

// A peer created but never started has no server time, so GetElapsed fails and leaves both outputs
// untouched.
TEST_F(Library, ElapsedBeforeTheFirstServerTime) {
    KPL_P2P::CKplPeer* peer = KPL_P2P::CKplPeer::Create();
    uint32_t s = 77, us = 88;
    EXPECT_EQ(peer->GetElapsed(&s, &us), -1);
    EXPECT_EQ(s, 77u);
    EXPECT_EQ(us, 88u);
    EXPECT_EQ(peer->Proxy("127.0.0.1", 3128, nullptr), 0);
    peer->Quit();  // never started: no thread to wait for
}

// Requests posted before the thread runs are applied on it, in posting order.
TEST_F(Library, SettingsPostedBeforeStartUpReachTheParameters) {
    // Params is shared, so it stays readable after Quit. The settings are posted before Startup,
    // and the later delay of 2000 ms replaces the earlier 30000.
    auto* peer = static_cast<KPL_P2P::CKplPeerImpl*>(KPL_P2P::CKplPeer::Create());
    const std::shared_ptr<KPL_P2P::CKplPeerGlobalParams> params = peer->Params();
    EXPECT_EQ(peer->Proxy("127.0.0.1", 3128, nullptr), 0);
    peer->SetGuaranteedDelay(30000);
    peer->SetOutRateLimit(8);
    peer->SetGuaranteedDelay(2000);
    CVelaKplPeerEventHandler handler(nullptr);
    ASSERT_EQ(peer->Startup(KPL_P2P::KplUuid{}, &handler, nullptr, "127.0.0.1", 8000), 0);
    peer->Quit();  // the thread has ended: the parameters are ours to read

    ASSERT_TRUE(params->proxyAddr.has_value());
    EXPECT_EQ(params->proxyAddr->to_std_string(), "127.0.0.1:3128");
    EXPECT_EQ(params->proxyAccount, std::string());
    EXPECT_EQ(params->outRateLimit, 8);
    EXPECT_EQ(params->guaranteedDelay->msec(), 2000);
    // A 2000 ms delay gives a 10 s peer buffer, the same pair the parameter tests check.
    EXPECT_EQ(params->peerBufferSize.sec(), 10);
}
