/*
 * Checks the platform primitives: an auto-reset event that keeps at most one pending release and
 * wakes one waiter per Set, Random15's range and its repeatability for a given seed, and the
 * millisecond tick counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/Random.h"
#include "platform/Tick.h"

TEST(AutoResetEvent, SetWithoutWaiterStaysSetForOneWait) {
    tav::AutoResetEvent e;
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    e.Set();  // not counted: still one release
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(10));
}

TEST(AutoResetEvent, OneSetReleasesOneWaiter) {
    tav::AutoResetEvent e;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (e.Wait(2000)) ++released;
        });
    // The pause lets all three threads reach Wait before Set, so the test checks that one Set
    // wakes exactly one of several blocked waiters, not just a pending release.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 1);
}

TEST(Random15, StaysInRange) {
    tav::SeedRandom(1);
    int maxSeen = 0;
    for (int i = 0; i < 100000; ++i) {
        int r = tav::Random15();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, tav::kRandMax);
        maxSeen = std::max(maxSeen, r);
    }
    EXPECT_GT(maxSeen, 32000);
}

TEST(Random15, SameSeedSameSequenceOtherSeedAnother) {
    auto draw = [](unsigned seed) {
        tav::SeedRandom(seed);
        std::vector<int> v;
        for (int i = 0; i < 16; ++i) v.push_back(tav::Random15());
        return v;
    };
    EXPECT_EQ(draw(7), draw(7));
    EXPECT_NE(draw(7), draw(8));
}

TEST(TickCount, AdvancesInMilliseconds) {
    uint32_t a = tav::TickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Unsigned subtraction still gives the elapsed time if the counter wrapped between the two
    // reads.
    uint32_t d = tav::TickCount() - a;
    EXPECT_GE(d, 29u);
    EXPECT_LT(d, 5000u);
}
