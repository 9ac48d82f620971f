/*
 * Tests Reactor_Poll_Impl, first by its registration bookkeeping alone and then through
 * Engine_Thread with real descriptors. The cases are a socket pair whose client resets, a refused
 * non-blocking connect, a descriptor above 1024 next to one that is not open. Probe_Handler counts
 * each callback in atomics because the engine thread calls it while the test thread reads the
 * counts. Work that touches the reactor while it runs goes through et.call or the handler itself.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "Test_Support.h"

namespace {

class Probe_Handler : public Reactor_Handler {
public:
    std::atomic<int> inputs{0}, outputs{0}, exceptions{0};
    std::function<void(int)> on_input;
    int handle_input(int h) override {
        inputs.fetch_add(1);
        if (on_input) on_input(h);
        return 0;
    }
    int handle_output(int) override {
        outputs.fetch_add(1);
        return 0;
    }
    int handle_exception(int) override {
        exceptions.fetch_add(1);
        return 0;
    }
};

// A listening socket on 127.0.0.1 with a kernel-chosen port.
uint16_t listen_local(TCP_Socket_Acceptor& acceptor) {
    EXPECT_EQ(acceptor.open(INet_Addr(0, "127.0.0.1"), false, 5), 0);
    INet_Addr local;
    acceptor.get_local_addr(local);
    return local.get_port();
}

TEST(ReactorTest, RegistrationRules) {
    auto* reactor = new Reactor_Poll_Impl;
    Probe_Handler a, b;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // An empty mask returns success but leaves the descriptor unregistered.
    EXPECT_EQ(reactor->register_handle(fds[0], &a, 0), 0);
    EXPECT_FALSE(reactor->is_registered(fds[0]));
    EXPECT_EQ(reactor->register_handle(fds[0], &a, REACTOR_READ), 0);
    // A descriptor keeps one handler: another handler is refused, while the same one can add more
    // bits.
    EXPECT_EQ(reactor->register_handle(fds[0], &b, REACTOR_WRITE), -1);
    EXPECT_EQ(reactor->register_handle(fds[0], &a, REACTOR_EXCEPT), 0);
    EXPECT_EQ(reactor->registered_mask(fds[0]), REACTOR_READ | REACTOR_EXCEPT);
    // Removing one bit keeps the descriptor registered while any bit remains.
    reactor->remove_handle(fds[0], REACTOR_READ);
    EXPECT_TRUE(reactor->is_registered(fds[0]));
    reactor->remove_handle(fds[0], REACTOR_EXCEPT);
    EXPECT_FALSE(reactor->is_registered(fds[0]));
    EXPECT_EQ(reactor->register_handle(-1, &a, REACTOR_READ), -1);
    reactor->remove_handle(-1, -1);  // ignored
    close(fds[0]);
    close(fds[1]);
    reactor->remove_ref();
}

TEST(ReactorTest, SocketPairWithAPeerThatResets) {
    TCP_Socket_Acceptor acceptor;
    uint16_t port = listen_local(acceptor);
    TCP_Socket_Stream client, server;
    auto* connector = new TCP_Socket_Connector;
    ASSERT_EQ(connector->connect(client, INet_Addr(port, "127.0.0.1"), Net_Addr::any(), false, false), 0);
    connector->remove_ref();
    ASSERT_EQ(acceptor.accept(server, nullptr, true), 0);
    // Passing true to accept makes the accepted stream non-blocking.
    EXPECT_NE(fcntl(server.get_handle(), F_GETFL) & O_NONBLOCK, 0);

    Engine_Thread et;
    Probe_Handler h;
    std::string received;
    std::atomic<int> reset_seen{0};
    // Runs on the engine thread. A return of 0 is an orderly close and ECONNRESET is the reset.
    // Removing the handle there stops further input calls, so reset_seen stays at 1.
    h.on_input = [&](int handle) {
        char buf[64];
        ssize_t n = ::recv(handle, buf, sizeof buf, 0);
        if (n > 0) {
            received.append(buf, size_t(n));
        } else if (n == 0 || errno == ECONNRESET) {
            reset_seen.fetch_add(1);
            et.engine->get_reactor()->remove_handle(handle, -1);
        }
    };
    et.engine->get_reactor()->register_handle(server.get_handle(), &h, REACTOR_READ);
    et.start();

    ASSERT_EQ(client.send("hello", 5), 5);
    ASSERT_TRUE(wait_for([&] { return h.inputs.load() >= 1; }));
    // Linger on with a zero timeout makes close send a reset instead of a normal close.
    linger hard{1, 0};
    client.set_option(SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.close();  // sends a reset
    ASSERT_TRUE(wait_for([&] { return reset_seen.load() == 1; }));
    ASSERT_TRUE(et.stop());
    // Read only after stop, once the engine thread no longer appends to it.
    EXPECT_EQ(received, "hello");
    server.close();
    acceptor.close();
}

TEST(ReactorTest, FailedConnectGoesToTheExceptionCall) {
    uint16_t port;
    {
        TCP_Socket_Acceptor probe;
        port = listen_local(probe);
        probe.close();  // nothing listens there now
    }
    TCP_Socket_Stream stream;
    auto* connector = new TCP_Socket_Connector;
    int rc = connector->connect(stream, INet_Addr(port, "127.0.0.1"), Net_Addr::any(), false, true);
    connector->remove_ref();
    // With a pending connect, rc is -1 with EINPROGRESS. A refusal reported at once leaves nothing
    // for the reactor to watch, so the test is skipped.
    if (rc == -1 && errno != EINPROGRESS) {
        stream.close();
        GTEST_SKIP() << "connect failed at once";
    }
    Engine_Thread et;
    Probe_Handler h;
    et.engine->get_reactor()->register_handle(stream.get_handle(), &h, REACTOR_CONNECT | REACTOR_EXCEPT);
    et.start();
    ASSERT_TRUE(wait_for([&] { return h.exceptions.load() >= 1; }));
    et.call([&] { et.engine->get_reactor()->remove_handle(stream.get_handle(), -1); });
    ASSERT_TRUE(et.stop());
    // The refused connect reaches the exception call only, never the output call.
    EXPECT_EQ(h.outputs.load(), 0);
    stream.close();
}

TEST(ReactorTest, WatchesDescriptorsAbove1024AndDropsInvalidOnes) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Descriptors 1500 and 2000 need a soft limit above them. The limit is raised as far as the
    // hard limit allows, and the test is skipped when that is not enough.
    if (lim.rlim_cur < 2100) {
        lim.rlim_cur = lim.rlim_max < 2100 ? lim.rlim_max : 2100;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 2100) GTEST_SKIP() << "descriptor limit too low";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int high = 1500;
    ASSERT_EQ(dup2(fds[0], high), high);
    close(fds[0]);
    int invalid = 2000;
    ASSERT_EQ(fcntl(invalid, F_GETFD), -1);  // not open

    Engine_Thread et;
    Probe_Handler h, bad;
    // Reading the byte clears readiness, so inputs counts one call per write.
    h.on_input = [&](int handle) {
        char c;
        (void)::read(handle, &c, 1);
    };
    et.engine->get_reactor()->register_handle(high, &h, REACTOR_READ);
    et.engine->get_reactor()->register_handle(invalid, &bad, REACTOR_READ);
    et.start();
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_TRUE(wait_for([&] { return h.inputs.load() == 1; }));
    std::atomic<bool> dropped{false};
    // The registration table belongs to the engine thread, so it is read there through call.
    et.call([&] {
        auto* r = static_cast<Reactor_Poll_Impl*>(et.engine->get_reactor());
        dropped.store(!r->is_registered(invalid) && r->is_registered(high));
    });
    ASSERT_TRUE(wait_for([&] { return dropped.load(); }));
    // A second write shows the high descriptor is still watched after the invalid one was dropped.
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    EXPECT_TRUE(wait_for([&] { return h.inputs.load() == 2; }));
    ASSERT_TRUE(et.stop());
    EXPECT_EQ(bad.inputs.load(), 0);
    close(high);
    close(fds[1]);
}

}  // namespace
