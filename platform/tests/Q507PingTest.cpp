/*
 * Tests the ping table from KO_PingLibsFunc, which probes host:port targets and reports each one
 * through a callback. Collect appends every reported record to g_results under g_mutex and wakes
 * WaitResults, so a test issues Ping calls and then waits for a number of results. Before each
 * test the fixture clears the results and installs Collect. Afterwards it shuts the pinger down,
 * restores the 3000 ms timeout and removes the callback. The cases cover open and closed ports,
 * malformed targets, a bracketed IPv6 target, a connect that hangs until the timeout, and a
 * shutdown that drops pending probes.
 */
#include "platform/Q507Ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Result {
    std::string host;
    int value;
    // count is the number of records in the callback call that carried this one, so a test can
    // check that results arrive one per call.
    int count;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Result> g_results;

void Collect(const PingResultRecord* records, int count) {
    std::lock_guard lock(g_mutex);
    for (int i = 0; i < count; ++i) g_results.push_back({records[i].host, records[i].value, count});
    g_changed.notify_all();
}

bool WaitResults(size_t n, int timeoutMs = 60000) {
    std::unique_lock lock(g_mutex);
    // Returns false if fewer than n results arrived within the timeout; the predicate also guards
    // against spurious wakeups.
    return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [n] { return g_results.size() >= n; });
}

// A listening socket on 127.0.0.1 with a free port.
int Listen(int backlog, int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    // Binding to port 0 lets the system pick a free port, and getsockname reads which one it
    // picked.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A port that nothing listens on: bound but never listening.
int ClosedPort(int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bound socket keeps the port reserved, so connecting to it is refused. The caller closes
    // *fd when done.
    bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

class Q507PingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard lock(g_mutex);
        g_results.clear();
        KO_PingLibsFunc()->SetCallback(&Collect);
    }
    void TearDown() override {
        tav::PingShutdown();
        tav::PingSetTimeoutMs(3000);
        KO_PingLibsFunc()->SetCallback(nullptr);
    }
};

TEST_F(Q507PingTest, OpenClosedAndMalformedTargetsOneCallbackEachInOrder) {
    int open = 0, closedFd = -1;
    int listener = Listen(16, &open);
    ASSERT_GE(listener, 0);
    int closed = ClosedPort(&closedFd);
    PingFunctionTable* table = KO_PingLibsFunc();
    const std::vector<std::string> targets = {
        "127.0.0.1:" + std::to_string(open), "127.0.0.1:" + std::to_string(closed), "", "127.0.0.1:0",
        "127.0.0.1:99999", "127.0.0.1:8x", "[::1", "a-very-long-host-name-that-is-cut.invalid:" + std::to_string(open)};
    for (auto& t : targets) table->Ping(t.c_str());
    ASSERT_TRUE(WaitResults(targets.size()));
    std::lock_guard lock(g_mutex);
    ASSERT_EQ(g_results.size(), targets.size());
    EXPECT_EQ(g_results[0].host, "127.0.0.1:" + std::to_string(open));
    // A value of 0 or more is a measured result, while -1 marks a failed or invalid target.
    EXPECT_GE(g_results[0].value, 0);
    EXPECT_EQ(g_results[1].value, -1);
    for (size_t i = 2; i < targets.size(); ++i) EXPECT_EQ(g_results[i].value, -1) << targets[i];
    EXPECT_EQ(g_results[7].host, "a-very-long-host-na");  // 19 bytes and the terminating zero
    for (auto& r : g_results) EXPECT_EQ(r.count, 1);
    close(listener);
    close(closedFd);
}

TEST_F(Q507PingTest, Ipv6TargetInBrackets) {
    int port = 0;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
    KO_PingLibsFunc()->Ping(("[::1]:" + std::to_string(port)).c_str());
    ASSERT_TRUE(WaitResults(1));
    std::lock_guard lock(g_mutex);
    EXPECT_GE(g_results[0].value, 0);
    close(fd);
}

// A listener whose accept queue is full drops further SYNs, so a connect hangs.
TEST_F(Q507PingTest, AHangingConnectEndsAfterTheLimitAndShutdownEndsItAtOnce) {
    int port = 0;
    // Backlog 0 and four non-blocking connects fill the accept queue. The 100 ms sleep lets those
    // connects settle before the probe starts.
    int listener = Listen(0, &port);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    usleep(100000);
    tav::PingSetTimeoutMs(300);
    std::string target = "127.0.0.1:" + std::to_string(port);
    KO_PingLibsFunc()->Ping(target.c_str());
    ASSERT_TRUE(WaitResults(1));
    {
        std::lock_guard lock(g_mutex);
        EXPECT_EQ(g_results[0].value, -1);
        g_results.clear();
    }

    tav::PingSetTimeoutMs(60000);
    KO_PingLibsFunc()->Ping(target.c_str());
    // The first probe hangs on connect under a 60 s limit and the second waits behind it. Shutdown
    // must end both within 10 s.
    KO_PingLibsFunc()->Ping(target.c_str());
    usleep(200000);
    auto start = std::chrono::steady_clock::now();
    tav::PingShutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    {
        std::lock_guard lock(g_mutex);
        EXPECT_TRUE(g_results.empty());  // the stopped probe and the queued one report nothing
    }
    for (int fd : fillers) close(fd);
    close(listener);
}

}  // namespace
