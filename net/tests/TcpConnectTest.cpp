/*
 * Drives the engine-based TCP connector and acceptor through the TcpTest fixture: connect
 * confirmations, refused and busy local addresses, deadlines, cancellation, accept order, the
 * open-connection cap, stop and close, open failures and descriptor exhaustion. Calls on
 * connectors and acceptors run inside on_engine, and outcomes are read from Probe logs such as
 * "cfm:ok:state1", "cfm:fail" and "new" by polling with wait_for. raw_client and closed_by_peer
 * use plain sockets, so the tests see what a peer outside the engine sees. The last test runs an
 * acceptor in a forked child limited to 64 descriptors and reads its progress through a pipe.
 */
#include <sys/resource.h>

#include <sstream>

#include "Tcp_Test_Support.h"

namespace {

// Blocking loopback connect with a bare socket; it returns the descriptor, or closes the socket
// and returns -1 when the connect fails, as happens once nothing listens on the port.
int raw_client(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    INet_Addr to(uint16_t(port), "127.0.0.1");
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to.sockaddr()), INet_Addr::kLength) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// True when the peer closed the socket within the limit.
bool closed_by_peer(int s, int limit_ms = 60000) {
    // Counts as closed only if the socket turns readable within the limit and recv then returns 0
    // (orderly close) or -1; incoming data or a timeout counts as still open.
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, limit_ms) <= 0) return false;
    char c;
    return recv(s, &c, 1, 0) <= 0;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Adds user and system time; for example 1 s plus 600000 µs user and 0 s plus 500000 µs system
    // gives 1 + 1100000/1e6 = 2.1 seconds.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(TcpTest, ConnectorOutcomes) {
    // A listening port: confirmed on a later turn, open during the callback.
    int port = 0;
    Probe* server = probe();
    listen(TRANSPORT_TCP_STREAM, server, port);
    Probe* client = probe();
    // The first connect returns 0, and a second connect on the same connector returns -1 while the
    // first is pending; the log size is taken before returning to show that no confirmation
    // arrives inside connect.
    int inside = on_engine([&] {
        Connector* c = keep(create_connector(TRANSPORT_TCP_STREAM, Net_Domain(1), et.engine, disp));
        EXPECT_EQ(c->connect(INet_Addr(uint16_t(port), "127.0.0.1"), client, nullptr, Net_Addr::any(), false), 0);
        EXPECT_EQ(c->connect(INet_Addr(uint16_t(port), "127.0.0.1"), client, nullptr, Net_Addr::any(), false), -1);
        return int(client->log_copy().size());
    });
    EXPECT_EQ(inside, 0);
    // The success confirmation arrives on a later engine turn.
    ASSERT_TRUE(wait_for([&] { return client->count("cfm:ok:state1") == 1; }, 60000));
    ASSERT_TRUE(wait_for([&] { return server->count("new") == 1; }, 60000));

    // A closed port: false, and no socket stays open.
    int fds = open_fd_count();
    int closed_port = 0;
    {
        // The socket is bound but never listened on, so its free port can be read and then closed,
        // and connects to that port are refused.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        INet_Addr any(0, "127.0.0.1");
        bind(s, reinterpret_cast<const sockaddr*>(&any.sockaddr()), INet_Addr::kLength);
        INet_Addr local;
        Socket tmp;
        tmp.set_handle(s);
        tmp.get_local_addr(local);
        closed_port = local.get_port();
        tmp.close();
    }
    Probe* refused = probe();
    connect(TRANSPORT_STREAM_MSGS, closed_port, refused);
    ASSERT_TRUE(wait_for([&] { return refused->count("cfm:fail") == 1; }, 60000));
    // The refused attempt must give back its socket; the count can lag, so the test waits for it.
    EXPECT_TRUE(wait_for([&] { return open_fd_count() == fds; }, 60000));

    // Local address in use without reuse: -1 at once, then false.
    INet_Addr in_use;
    // The server connection's peer address is the first client's local address and port, which
    // that live connection still holds.
    on_engine([&] { return server->conn()->get_peer_addr(in_use); });
    Probe* busy = probe();
    int rc = on_engine([&] {
        Connector* c = keep(create_connector(TRANSPORT_TCP_STREAM, Net_Domain(1), et.engine, disp));
        testing::internal::CaptureStdout();
        // Binding a local address that is already in use fails synchronously, and the log names
        // the target address.
        int r = c->connect(INet_Addr(uint16_t(port), "127.0.0.1"), busy, nullptr, in_use, false);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("connect addr 127.0.0.1:" + std::to_string(port) + " failed immediately"),
                  std::string::npos)
            << out;
        // No callback fires inside connect; the failure confirmation comes on a later turn.
        EXPECT_EQ(busy->log_copy().size(), 0u);
        return r;
    });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(wait_for([&] { return busy->count("cfm:fail") == 1; }, 60000));
}

TEST_F(TcpTest, ConnectorDeadlineAndCancel) {
    // A listener with backlog 0 that never accepts: once its queue is full a
    // connect stays pending.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    INet_Addr local(0, "127.0.0.1");
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&local.sockaddr()), INet_Addr::kLength), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    Socket wrap;
    wrap.set_handle(listener);
    wrap.get_local_addr(local);
    int port = local.get_port();
    std::vector<int> fillers;
    // Eight nonblocking connects fill the accept queue of the backlog-0 listener, which never
    // accepts, so later handshakes stay unanswered.
    for (int i = 0; i < 8; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(s, reinterpret_cast<const sockaddr*>(&local.sockaddr()), INet_Addr::kLength);
        fillers.push_back(s);
    }
    // The pause gives the filler handshakes time to reach the queue before the timed connect
    // starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    Probe* late = probe();
    Time_Value one_second = Time_Value::from_sec(1);
    auto start = std::chrono::steady_clock::now();
    // With a one-second deadline, the pending connect must fail no sooner than 1 s and, allowing
    // for a loaded machine, within 2.5 s.
    connect(TRANSPORT_TCP_STREAM, port, late, &one_second);
    ASSERT_TRUE(wait_for([&] { return late->count("cfm:fail") == 1; }, 60000));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 1.0);
    EXPECT_LE(took, 2.5);  // 1.0-1.5 s on an idle machine

    // Cancel without notify: nothing is heard; with notify: false.
    Probe* quiet = probe();
    Probe* told = probe();
    on_engine([&] {
        Connector* a = keep(create_connector(TRANSPORT_TCP_STREAM, Net_Domain(1), et.engine, disp));
        Connector* b = keep(create_connector(TRANSPORT_TCP_STREAM, Net_Domain(1), et.engine, disp));
        a->connect(INet_Addr(uint16_t(port), "127.0.0.1"), quiet, nullptr, Net_Addr::any(), false);
        b->connect(INet_Addr(uint16_t(port), "127.0.0.1"), told, nullptr, Net_Addr::any(), false);
        // a cancels without notice, and b cancels with notice and later gets cfm:fail; a second
        // cancel on b finds nothing pending and returns -1.
        EXPECT_EQ(a->cancel(false), 0);
        EXPECT_EQ(b->cancel(true), 0);
        EXPECT_EQ(b->cancel(true), -1);
        return 0;
    });
    EXPECT_TRUE(wait_for([&] { return told->count("cfm:fail") == 1; }, 60000));
    // The wait gives a stray callback on the quiet probe time to appear before its log is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(quiet->log_copy().size(), 0u);
    for (int s : fillers) close(s);
    wrap.close();
}

TEST_F(TcpTest, AcceptorOrderStopAndCap) {
    int port = 0;
    Probe* p = probe();
    Acceptor* acceptor = listen(TRANSPORT_TCP_STREAM, p, port);
    // Both calls are refused with -1 because the acceptor returned by listen is already open.
    EXPECT_EQ(on_engine([&] { return acceptor->register_handler(nullptr, 0); }), -1);
    EXPECT_EQ(on_engine([&] { return acceptor->open(INet_Addr(0, "127.0.0.1"), p, true, 5); }), -1);

    // Clients in order, each reaching the handlers as its own connection.
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(raw_client(port));
        // Each client waits for its own new event, so connection i in the probe matches client i.
        ASSERT_TRUE(wait_for([&] { return p->count("new") == size_t(i + 1); }, 60000));
    }
    for (int i = 0; i < 3; ++i) {
        INet_Addr peer, local;
        on_engine([&] { return p->conn(size_t(i))->get_peer_addr(peer); });
        Socket s;
        s.set_handle(clients[size_t(i)]);
        s.get_local_addr(local);
        // The peer address of connection i must equal the local address of client i, which
        // confirms the order.
        EXPECT_EQ(peer, local);
        s.close();
    }

    // The cap: connections beyond it are closed at once.
    auto* tcp = dynamic_cast<TCP_Acceptor_Reactor_Impl*>(acceptor);
    ASSERT_NE(tcp, nullptr);
    // The three clients were closed above; their connections must be gone, with an open count of
    // 0, before the cap is set.
    EXPECT_TRUE(wait_for([&] { return on_engine([&] { return tcp->open_count(); }) == 0; }, 60000));
    on_engine([&] {
        p->release_all();
        // The probe's connections are released and the cap of 32 is set on the engine thread.
        tcp->set_max_open(32);
        return 0;
    });
    std::vector<int> many;
    for (int i = 0; i < 40; ++i) many.push_back(raw_client(port));
    // Clients 32 to 39 exceed the cap and are closed at once, without raising a new event.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(closed_by_peer(many[size_t(32 + i)]));
    EXPECT_EQ(on_engine([&] { return tcp->open_count(); }), 32);
    // The 3 earlier connections plus the 32 within the cap give 35 new events.
    EXPECT_EQ(p->count("new"), 3u + 32u);
    for (int s : many) close(s);

    // After stop: accepted and closed at once, the handlers hear nothing, and
    // the engine stays idle.
    EXPECT_EQ(on_engine([&] { return acceptor->stop(); }), 0);
    // A second stop returns -1.
    EXPECT_EQ(on_engine([&] { return acceptor->stop(); }), -1);
    size_t heard = p->count("new");
    int late = raw_client(port);
    EXPECT_TRUE(closed_by_peer(late));
    close(late);
    double cpu = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // After stop, accepting and closing new connections must stay cheap: less than 0.2 s of CPU in
    // half a second.
    EXPECT_LT(cpu_seconds() - cpu, 0.2);
    EXPECT_EQ(p->count("new"), heard);
    EXPECT_EQ(on_engine([&] { return acceptor->close(); }), 0);
    // After close nothing listens, so a raw connect is refused.
    EXPECT_EQ(raw_client(port), -1);
}

TEST_F(TcpTest, AcceptorOpenFailures) {
    int port = 0;
    Probe* p = probe();
    listen(TRANSPORT_TCP_STREAM, p, port);
    on_engine([&] {
        Acceptor* again = keep(create_acceptor(TRANSPORT_TCP_STREAM, Net_Domain(1), et.engine, disp));
        // Opening the port the first acceptor holds, without reuse, returns -1.
        EXPECT_EQ(again->open(INet_Addr(uint16_t(port), "127.0.0.1"), p, false, 5), -1);
        EXPECT_EQ(again->open(INet_Addr(0, "127.0.0.1"), p, false, 5), -1);  // failed: not reusable
        Acceptor* random = keep(create_acceptor(TRANSPORT_STREAM_MSGS, Net_Domain(1), et.engine, disp));
        // A STREAM_MSGS acceptor opens on a random port of at least 1025 and still reports type
        // ACCEPTOR_TCP.
        EXPECT_EQ(random->open_random_port("127.0.0.1", p, false, 5), 0);
        INet_Addr local;
        random->get_local_addr(local);
        EXPECT_GE(local.get_port(), 1025);
        EXPECT_EQ(random->get_type(), ACCEPTOR_TCP);
        // Kind 4 yields a UDP acceptor, kind 7 yields no acceptor and kind 256 yields no
        // connector.
        EXPECT_EQ(keep(create_acceptor(4, Net_Domain(1), et.engine, disp))->get_type(), ACCEPTOR_UDP);
        EXPECT_EQ(create_acceptor(7, Net_Domain(1), et.engine, disp), nullptr);
        EXPECT_EQ(create_connector(256, Net_Domain(1), et.engine, disp), nullptr);
        return 0;
    });
}

// Out of descriptors: accepting pauses instead of spinning, and resumes.
TEST(TcpAcceptorLimitTest, RunsOutOfDescriptorsWithoutSpinning) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors and misreport once they run out.
    GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // A limit of 64 descriptors is far below the 200 clients, so accept runs out of
        // descriptors while connections still wait in the backlog of 256.
        rlimit lim{64, 64};
        setrlimit(RLIMIT_NOFILE, &lim);
        Engine_Thread et;
        Net_Event_Dispatcher* disp = create_net_event_dispatcher(et.engine);
        Probe* p = new Probe;
        Acceptor* a = create_acceptor(TRANSPORT_TCP_STREAM, Net_Domain(1), et.engine, disp);
        a->open(INet_Addr(0, "127.0.0.1"), p, true, 256);
        INet_Addr local;
        a->get_local_addr(local);
        uint32_t port = local.get_port();
        et.start();
        // The first number through the pipe is the port; every later one is the child's count of
        // new events, sent every 20 ms.
        if (write(report[1], &port, sizeof port) != sizeof port) _exit(2);
        // Reports how many connections it heard of until its parent goes away.
        for (int i = 0; i < 6000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            uint32_t heard = uint32_t(p->count("new"));
            // The write fails once the parent has closed its read end, and the child then stops.
            if (write(report[1], &heard, sizeof heard) != sizeof heard) break;
        }
        _exit(0);
    }
    close(report[1]);
    auto next_number = [&](uint32_t& value) {
        pollfd pf{report[0], POLLIN, 0};
        // Reads one 4-byte number, waiting up to 60 s; it returns false on a timeout or a short
        // read.
        return poll(&pf, 1, 60000) == 1 && read(report[0], &value, sizeof value) == ssize_t(sizeof value);
    };
    uint32_t port = 0;
    ASSERT_TRUE(next_number(port));
    auto child_cpu = [&] {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "r");
        if (!f) return -1.0;
        char buf[1024] = {};
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        std::string s(buf, n);
        // Parsing starts after the last ')' because the command name can contain spaces or
        // parentheses; the text after ") " begins at field 3, and fields 14 and 15 (utime, stime)
        // are summed in clock ticks.
        std::istringstream in(s.substr(s.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && in >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stol(field);
        return double(ticks) / double(sysconf(_SC_CLK_TCK));
    };
    std::vector<int> clients;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 200; ++i) clients.push_back(raw_client(int(port)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double before = child_cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Less than 0.3 s of child CPU over one second shows that the acceptor is paused rather than
    // retrying accept in a loop.
    EXPECT_LT(child_cpu() - before, 0.3) << "the acceptor spins";
    uint32_t heard = 0;
    // Ten reports are drained to get a recent count; with 64 descriptors, not all 200 clients can
    // have been heard.
    for (int i = 0; i < 10; ++i) next_number(heard);
    EXPECT_LT(heard, 200u);
    // Once the clients leave, their descriptors come back and the rest are accepted.
    for (int s : clients) close(s);
    bool all = false;
    // Once the clients close, reports are read until the count reaches 200 or 3000 reads have
    // passed.
    for (int i = 0; i < 3000 && !all; ++i) all = next_number(heard) && heard == 200u;
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(all) << heard;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(report[0]);
}

}  // namespace
