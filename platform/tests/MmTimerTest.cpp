/*
 * Tests MmTimer in both its modes. In Manual mode, Advance(ms) runs the ticks that have elapsed
 * and returns their count; the default real-time mode ticks on its own. The cases cover a second
 * Start being refused, the leftover part of a period carrying over, callbacks never overlapping,
 * and late ticks being counted in TicksSkipped instead of replayed. They also cover Stop waiting
 * for a running callback and working from inside one, and Hold and Wake pausing and resuming
 * ticks.
 */
#include "platform/MmTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tav {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MmTimer, ManualModeRunsTheTicksOfTheTimeItIsGiven) {
    MmTimer timer(MmTimer::Mode::Manual);
    int calls = 0;
    EXPECT_EQ(timer.Advance(5), 0u);  // not started
    ASSERT_TRUE(timer.Start(2, [&] { ++calls; }));
    EXPECT_FALSE(timer.Start(2, [&] { ++calls; }));
    // With a period of 2, Advance(3) runs one tick and keeps 1 ms. Advance(1) completes the second
    // period, and Advance(10) runs five more, so 1+1+5 = 7 calls.
    EXPECT_EQ(timer.Advance(3), 1u);
    EXPECT_EQ(timer.Advance(1), 1u);  // the remainder carries over
    EXPECT_EQ(timer.Advance(10), 5u);
    EXPECT_EQ(calls, 7);
    timer.Stop();
    EXPECT_EQ(timer.Advance(10), 0u);
    EXPECT_EQ(calls, 7);
}

TEST(MmTimer, CallbacksNeverOverlapAndALateTickIsSkippedNotRepeated) {
    MmTimer timer;
    std::atomic<int> inside{0}, overlaps{0};
    std::atomic<int> calls{0};
    std::atomic<bool> slowDone{false};
    std::vector<Clock::time_point> starts;
    // The timer thread pushes to starts without a lock. The reserve stops it from reallocating,
    // and the test reads it only after Stop.
    starts.reserve(100000);
    ASSERT_TRUE(timer.Start(1, [&] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        starts.push_back(Clock::now());
        if (++calls == 20) {
            std::this_thread::sleep_for(30ms);  // one tick takes 30 periods
            slowDone = true;
        }
        inside.fetch_sub(1);
    }));
    while (calls < 60) std::this_thread::sleep_for(1ms);
    timer.Stop();
    EXPECT_EQ(overlaps, 0);
    EXPECT_TRUE(slowDone);
    // The 30 ms callback spans about 30 one-ms periods, and at least 25 of them must be reported
    // as skipped.
    EXPECT_GE(timer.TicksSkipped(), 25u);
    // No burst after the slow tick: the next calls are still spaced by the period.
    ASSERT_GT(starts.size(), 25u);
    // Calls 21 to 24 follow the slow call. If skipped ticks were replayed, they would arrive
    // together instead of about 1 ms apart.
    auto spread = starts[24] - starts[20];
    EXPECT_GE(spread, 3ms) << "catch-up calls came in a burst";
}

TEST(MmTimer, StopReturnsAfterTheRunningCallbackEnded) {
    MmTimer timer;
    std::atomic<bool> inside{false}, ended{false};
    ASSERT_TRUE(timer.Start(1, [&] {
        if (ended) return;
        inside = true;
        std::this_thread::sleep_for(50ms);
        ended = true;
    }));
    while (!inside) std::this_thread::sleep_for(1ms);
    timer.Stop();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(timer.IsRunning());
    timer.Stop();  // again: nothing to do
}

TEST(MmTimer, StopFromInsideTheCallbackEndsTheTimer) {
    MmTimer timer;
    std::atomic<int> calls{0};
    ASSERT_TRUE(timer.Start(1, [&] {
        ++calls;
        timer.Stop();
    }));
    for (int i = 0; i < 2000 && timer.IsRunning(); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, 1);

    MmTimer manual(MmTimer::Mode::Manual);
    int manualCalls = 0;
    ASSERT_TRUE(manual.Start(1, [&] {
        ++manualCalls;
        manual.Stop();
    }));
    // One tick is reported although 5 ms passed, because the callback stopped the timer.
    EXPECT_EQ(manual.Advance(5), 1u);
    EXPECT_EQ(manualCalls, 1);
}

// A held timer sleeps until Wake, on either clock; a Wake during the tick that asks for the hold
// cancels it; Stop ends a held timer without a Wake.
TEST(MmTimer, AHeldTimerSleepsUntilWoken) {
    for (auto mode : {MmTimer::Mode::RealTime, MmTimer::Mode::Manual}) {
        MmTimer timer(mode);
        std::atomic<int> calls{0};
        std::atomic<bool> wakeInsideTick{false};
        ASSERT_TRUE(timer.Start(1, [&] {
            ++calls;
            timer.Hold();
            if (wakeInsideTick.exchange(false)) timer.Wake();
        }));
        auto pass = [&](int ms) {
            if (mode == MmTimer::Mode::Manual) {
                timer.Advance(ms);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
        };
        auto waitFor = [&](int n) {
            for (int i = 0; i < 5000 && calls < n; ++i) pass(1);
            return calls.load();
        };
        EXPECT_EQ(waitFor(1), 1);
        pass(100);
        EXPECT_EQ(calls, 1) << "held";
        wakeInsideTick = true;
        timer.Wake();
        // The test's Wake releases the hold for call 2. That call holds again but wakes itself
        // through wakeInsideTick, so call 3 follows and then holds.
        EXPECT_EQ(waitFor(3), 3) << "woken, and the Wake inside that tick runs one more";
        pass(100);
        EXPECT_EQ(calls, 3);
        const auto stopAt = Clock::now();
        timer.Stop();
        EXPECT_LT(Clock::now() - stopAt, 1s);
    }
}

}  // namespace
}  // namespace tav
