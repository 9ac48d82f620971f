/*
 * Tests the single-instance lock and the window beacon. InstanceLock is checked in one process,
 * where a second holder of a name is refused until the first releases, and across a fork, where a
 * child killed with SIGKILL gives up the lock without calling Release. WindowBeacon tests open a
 * beacon under a per-process title. WindowExists and RequestWindowRestore must see it only while
 * it is open, a duplicate Open must fail, and a restore request must reach the callback exactly
 * once.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/HelperWait.h"
#include "platform/Instance.h"

TEST(InstanceLock, SecondHolderIsRefusedUntilRelease) {
    std::string name = "TavTestOne" + std::to_string(getpid());
    tav::InstanceLock first, second;
    ASSERT_TRUE(first.Acquire(name));
    EXPECT_FALSE(second.Acquire(name));
    first.Release();
    EXPECT_TRUE(second.Acquire(name));
}

TEST(InstanceLock, DyingHolderFreesTheLock) {
    std::string name = "TavTestDie" + std::to_string(getpid());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        tav::InstanceLock lock;
        // The child reports over the pipe whether it got the lock, so the parent tests refusal
        // only once the child surely holds it.
        char c = lock.Acquire(name) ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        // pause keeps the child holding the lock until the parent kills it.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    tav::InstanceLock mine;
    EXPECT_FALSE(mine.Acquire(name));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Acquiring after waitpid shows that the child's death alone freed the lock.
    EXPECT_TRUE(mine.Acquire(name));
    close(ready[0]);
    close(ready[1]);
}

TEST(WindowBeacon, ExistsWhileOpenAndServesRestore) {
    std::string title = "Ravo在线KTV test " + std::to_string(getpid());
    EXPECT_FALSE(tav::WindowExists(title));
    EXPECT_FALSE(tav::RequestWindowRestore(title));

    std::atomic<int> restores{0};
    tav::WindowBeacon beacon;
    ASSERT_TRUE(beacon.Open(title, [&] { ++restores; }));
    tav::WindowBeacon duplicate;
    EXPECT_FALSE(duplicate.Open(title, {}));

    EXPECT_TRUE(tav::WindowExists(title));
    EXPECT_TRUE(tav::RequestWindowRestore(title));
    EXPECT_TRUE(tavtest::WaitUntil([&] { return restores > 0; }));
    EXPECT_EQ(restores.load(), 1);

    beacon.Close();
    EXPECT_FALSE(tav::WindowExists(title));
}

TEST(WindowBeacon, LongTitlesAreToldApart) {
    // Unique per run: other test runs of this user share the abstract socket namespace.
    std::string title = std::to_string(getpid()) + std::string(300, 'x');
    tav::WindowBeacon beacon;
    ASSERT_TRUE(beacon.Open(title, {}));
    EXPECT_TRUE(tav::WindowExists(title));
    EXPECT_FALSE(tav::WindowExists(title.substr(0, title.size() - 1)));
}
