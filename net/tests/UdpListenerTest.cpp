#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Tcp_Test_Support.h"
#include "net/udp/Basic_UDP_Listener_Reactor_Impl.h"

namespace {

// Records datagrams by handler.
class Dgram_Probe : public Object {
public:
    std::mutex mu;
    std::vector<std::string> got;
    int on_recv_dgram(Net_Object*, Data_Block* b, INet_Addr*, uint8_t) override {
        std::lock_guard g(mu);
        got.emplace_back(reinterpret_cast<const char*>(b->data()), size_t(b->length()));
        return 0;
    }
    size_t size() {
        std::lock_guard g(mu);
        return got.size();
    }
    std::vector<std::string> copy() {
        std::lock_guard g(mu);
        return got;
    }
};

class Udp_Client {
public:
    Udp_Client() { socket_.open(INet_Addr(0, "127.0.0.1"), false); }
    ~Udp_Client() { socket_.close(); }
    void send(int port, const std::string& bytes) {
        iovec part{const_cast<char*>(bytes.data()), bytes.size()};
        socket_.send_gather_to(&part, 1, INet_Addr(uint16_t(port), "127.0.0.1"));
    }
    // The next datagram, or "" after the limit.
    std::string recv(int limit_ms = 60000) {
        pollfd p{socket_.get_handle(), POLLIN, 0};
        if (poll(&p, 1, limit_ms) != 1) return "";
        char buf[2048];
        INet_Addr from;
        ssize_t n = socket_.recv_from(buf, sizeof buf, from);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    int port() {
        INet_Addr a;
        socket_.get_local_addr(a);
        return a.get_port();
    }

private:
    UDP_Socket socket_;
};

// Sockets bound to the port, as ss lists them.
int sockets_on_port(int port) {
    std::string cmd = "ss -uanH 'sport = :" + std::to_string(port) + "' 2>/dev/null | wc -l";
    std::FILE* f = popen(cmd.c_str(), "r");
    int n = -1;
    if (f) {
        if (std::fscanf(f, "%d", &n) != 1) n = -1;
        pclose(f);
    }
    return n;
}

TEST_F(TcpTest, UdpListenersShareAPort) {
    auto* first = keep(create_udp_listener(Net_Domain(1), et.engine, disp));
    auto* second = keep(create_udp_listener(Net_Domain(1), et.engine, disp));
    auto* safe = keep(create_safe_udp_listener(Net_Domain(1), et.engine, disp));
    auto* h1 = keep(new Dgram_Probe);
    auto* h2 = keep(new Dgram_Probe);
    auto* hs = keep(new Dgram_Probe);
    int port = on_engine([&] {
        EXPECT_EQ(first->open(INet_Addr(0, "127.0.0.1"), true), 0);
        INet_Addr local;
        first->get_local_addr(local);
        EXPECT_EQ(second->open(local, true), 0);
        EXPECT_EQ(second->open(local, true), -1);
        EXPECT_EQ(safe->open(local, true), 0);
        EXPECT_EQ(first->register_handler(nullptr, 0), -1);
        first->register_handler(h1, 0);
        second->register_handler(h2, 0);
        safe->register_handler(hs, 0);
        return int(local.get_port());
    });
    EXPECT_EQ(sockets_on_port(port), 1);

    Udp_Client client;
    const std::string cases[] = {std::string("\x01" "ab", 3), std::string("\x00\x41", 2), std::string("\x00", 1),
                                 std::string(1400, '\x02'), std::string(1401, '\x03')};
    for (const std::string& c : cases) client.send(port, c);
    client.send(port, "end");
    ASSERT_TRUE(wait_for([&] { return h1->size() == 5 && h2->size() == 5; }, 60000));
    std::vector<std::string> want{cases[0], cases[1], cases[2], cases[3], "end"};
    EXPECT_EQ(h1->copy(), want);  // 1401 bytes dropped whole
    EXPECT_EQ(h2->copy(), want);
    EXPECT_EQ(hs->copy(), std::vector<std::string>{"A"});

    // Both send from the one port; the safe listener puts 0 in front.
    on_engine([&] {
        INet_Addr to(uint16_t(client.port()), "127.0.0.1");
        EXPECT_EQ(second->send_msg(to, 7, nullptr), 1);
        EXPECT_EQ(safe->send_msg(to, 7, nullptr), 2);
        Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("xy"));
        EXPECT_EQ(safe->send(to, b.get()), 3);
        return 0;
    });
    EXPECT_EQ(client.recv(), "\x07");
    EXPECT_EQ(client.recv(), std::string("\x00\x07", 2));
    EXPECT_EQ(client.recv(), std::string("\x00xy", 3));

    // Closing the owner leaves the port open until the sharers close.
    on_engine([&] {
        first->close();
        first->close();
        return 0;
    });
    client.send(port, "after");
    ASSERT_TRUE(wait_for([&] { return h2->size() == 6; }, 60000));
    on_engine([&] {
        second->close();
        safe->close();
        return 0;
    });
    EXPECT_TRUE(wait_for([&] { return sockets_on_port(port) == 0; }, 60000));
}

TEST_F(TcpTest, UdpListenerConnectionsByAddress) {
    auto* l = keep(static_cast<UDP_Listener_Impl*>(create_udp_listener(Net_Domain(1), et.engine, disp)));
    Udp_Client client;
    INet_Addr from(uint16_t(client.port()), "127.0.0.1");
    // Connections as plain receivers of their address's datagrams.
    struct Counting : Fake_Connection {
        using Fake_Connection::Fake_Connection;
        std::atomic<int> n{0};
        int on_recv_dgram(Net_Object*, Data_Block*, INet_Addr*, uint8_t) override { return ++n; }
    };
    auto* x = keep(new Counting(et.engine, disp));
    auto* y = keep(new Counting(et.engine, disp));
    int port = on_engine([&] {
        l->remove_connection(from, nullptr);  // nothing there: no effect
        EXPECT_EQ(l->open(INet_Addr(0, "127.0.0.1"), false), 0);
        l->add_connection(from, x);
        l->add_connection(from, y);
        l->add_connection(from, y);
        INet_Addr local;
        l->get_local_addr(local);
        return int(local.get_port());
    });
    client.send(port, "one");
    ASSERT_TRUE(wait_for([&] { return x->n == 1 && y->n == 1; }, 60000));
    on_engine([&] {
        l->remove_connection(from, x);
        return 0;
    });
    client.send(port, "two");
    ASSERT_TRUE(wait_for([&] { return y->n == 2; }, 60000));
    EXPECT_EQ(x->n, 1);
    on_engine([&] {
        l->remove_connection_everywhere(y);
        return 0;
    });
    client.send(port, "three");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(y->n, 2);
    on_engine([&] {
        l->close();
        return 0;
    });
}

TEST_F(TcpTest, UdpListenerOpenFailuresAndBuffers) {
    Udp_Client taken;
    on_engine([&] {
        auto* l = keep(create_udp_listener(Net_Domain(1), et.engine, disp));
        EXPECT_EQ(l->open(INet_Addr(uint16_t(taken.port()), "127.0.0.1"), false), -1);
        // The failed attempt is not kept: the listener opens elsewhere.
        EXPECT_EQ(l->open(INet_Addr(0, "127.0.0.1"), false), 0);
        EXPECT_EQ(l->set_recv_buffer_size(65536), 0);
        EXPECT_GE(l->get_recv_buffer_size(), 65536);
        testing::internal::CaptureStdout();
        EXPECT_EQ(l->set_recv_buffer_size(1), -1);  // raised to the system's minimum
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("set socket rcv buf to 1 bytes failed"), std::string::npos) << out;
        l->close();
        auto* s = keep(create_safe_udp_listener(Net_Domain(1), et.engine, disp));
        EXPECT_EQ(s->open(INet_Addr(uint16_t(taken.port()), "127.0.0.1"), false), -1);
        EXPECT_EQ(s->open_random_port("127.0.0.1", false), 0);
        s->close();
        return 0;
    });
}

// One reactor turn takes every waiting datagram, past a batch and past a turn's
// share, each whole and once in order; what a handler sends during the turn
// leaves after it, past a batch, each datagram with the bytes it was sent with
// and in order per address, also where equal ones to one address go out as one
// segmented send, and when the handler closes the listener.
TEST_F(TcpTest, UdpListenerTakesAndSendsDatagramsWholeAndInOrder) {
    struct Script : Object {
        UDP_Listener* l = nullptr;
        INet_Addr a, b;
        std::vector<std::string> got;
        std::vector<std::string> sent[2];
        int on_recv_dgram(Net_Object*, Data_Block* block, INet_Addr*, uint8_t) override {
            got.emplace_back(reinterpret_cast<const char*>(block->data()), size_t(block->length()));
            if (got.back() == "bye") {
                // What was sent before the socket closes still goes.
                l->send(a, block);
                l->close();
            }
            if (got.back() != "go") return 0;
            // Runs of ten to one address: full fragments with a shorter last
            // one, and the longest and shortest datagrams.
            for (int i = 0; i < 3 * Basic_UDP_Listener_Reactor_Impl::kBatch; ++i) {
                int to = (i / 10) % 2;
                int size = i == 41 ? Basic_UDP_Listener::kMaxDatagram : i == 42 ? 1 : i % 10 == 9 ? 500 : 1024;
                std::string bytes(size_t(size), '\0');
                for (int k = 0; k < size; ++k) bytes[size_t(k)] = char(i * 31 + k);
                Data_Block block;
                block.attach(bytes.data(), size);
                l->send(to ? b : a, &block);
                block.detach();
                sent[to].push_back(bytes);
            }
            return 0;
        }
    };
    auto* l = keep(create_udp_listener(Net_Domain(1), et.engine, disp));
    auto* script = keep(new Script);
    Udp_Client a, b;
    int port = on_engine([&] {
        EXPECT_EQ(l->open(INet_Addr(0, "127.0.0.1"), false), 0);
        l->register_handler(script, 0);
        script->l = l;
        script->a = INet_Addr(uint16_t(a.port()), "127.0.0.1");
        script->b = INet_Addr(uint16_t(b.port()), "127.0.0.1");
        INet_Addr local;
        l->get_local_addr(local);
        return int(local.get_port());
    });
    // Sent while the engine is busy, so that its next turn finds them all waiting.
    std::vector<std::string> expected;
    on_engine([&] {
        for (int i = 0; i < 140; ++i) {
            bool too_long = i % 50 == 7;
            std::string bytes(too_long ? size_t(Basic_UDP_Listener::kMaxDatagram + 1) : size_t(1 + i % 60), char('a' + i % 26));
            bytes[0] = char(i);
            a.send(port, bytes);
            if (!too_long) expected.push_back(bytes);
        }
        return 0;
    });
    ASSERT_TRUE(wait_for([&] { return on_engine([&] { return script->got.size(); }) >= expected.size(); }, 60000));
    EXPECT_EQ(on_engine([&] { return script->got; }), expected);

    a.send(port, "go");
    std::vector<std::string> sent[2];
    ASSERT_TRUE(wait_for([&] { return on_engine([&] { return script->sent[1].size(); }) > 0; }, 60000));
    on_engine([&] {
        sent[0] = script->sent[0];
        sent[1] = script->sent[1];
        return 0;
    });
    Udp_Client* peers[2] = {&a, &b};
    for (int to = 0; to < 2; ++to)
        for (size_t i = 0; i < sent[to].size(); ++i)
            ASSERT_TRUE(peers[to]->recv() == sent[to][i]) << "datagram " << i << " to peer " << to;
    a.send(port, "bye");
    EXPECT_EQ(a.recv(), "bye");
    on_engine([&] {
        l->remove_handler(script);
        return 0;
    });
}

// Receive blocks are taken again for later datagrams only when no handler kept them:
// a kept block, and a view of one, keep their datagram's bytes, and a handler that
// moves a block's read position does not shorten the next datagram.
TEST_F(TcpTest, UdpListenerBlocksAHandlerKeepsStayItsOwn) {
    struct Keeper : Object {
        std::vector<std::string> got;
        std::vector<std::pair<Data_Block*, std::string>> kept;  // with the bytes each should still hold
        ~Keeper() override {
            for (auto& [b, bytes] : kept) b->remove_ref();
        }
        int on_recv_dgram(Net_Object*, Data_Block* block, INet_Addr*, uint8_t) override {
            std::string bytes(reinterpret_cast<const char*>(block->data()), size_t(block->length()));
            got.push_back(bytes);
            if (got.size() % 3 == 0) {
                block->add_ref();
                kept.emplace_back(block, bytes);
                return 0;
            }
            if (got.size() % 3 == 1 && bytes.size() > 1) kept.emplace_back(new Data_Block(block, 1, -1), bytes.substr(1));
            block->advance(block->length());
            return 0;
        }
    };
    auto* l = keep(create_udp_listener(Net_Domain(1), et.engine, disp));
    auto* keeper = keep(new Keeper);
    Udp_Client a;
    int port = on_engine([&] {
        EXPECT_EQ(l->open(INet_Addr(0, "127.0.0.1"), false), 0);
        l->register_handler(keeper, 0);
        INet_Addr local;
        l->get_local_addr(local);
        return int(local.get_port());
    });
    // Sent while the engine is busy, so that turns take many at once.
    std::vector<std::string> expected;
    on_engine([&] {
        for (int i = 0; i < 3 * Basic_UDP_Listener_Reactor_Impl::kBatch + 5; ++i) {
            std::string bytes(size_t(1 + (i * 37) % Basic_UDP_Listener::kMaxDatagram), char('a' + i % 26));
            bytes[0] = char(i);
            a.send(port, bytes);
            expected.push_back(bytes);
        }
        return 0;
    });
    ASSERT_TRUE(wait_for([&] { return on_engine([&] { return keeper->got.size(); }) >= expected.size(); }, 60000));
    EXPECT_EQ(on_engine([&] { return keeper->got; }), expected);
    on_engine([&] {
        for (auto& [b, bytes] : keeper->kept)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->data()), size_t(b->length())), bytes);
        l->remove_handler(keeper);
        l->close();
        return 0;
    });
}

// The TCP fixture's engine in a private network namespace whose loopback drains
// through a slow token bucket, so that a small socket buffer fills and the
// socket refuses sends. Root only; the test thread goes back home at the end.
class UdpFullSocketTest : public TcpTest {
protected:
    void SetUp() override {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (geteuid() == 0 && home_ != -1 && unshare(CLONE_NEWNET) == 0) {
            away_ = true;
            shaped_ = std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 4mbit burst 1600 "
                                  "limit 1000000") == 0;
        }
        TcpTest::SetUp();  // the engine thread starts inside
    }
    void TearDown() override {
        TcpTest::TearDown();
        if (away_) {
            EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
        }
        if (home_ != -1) close(home_);
    }
    int home_ = -1;
    bool away_ = false;
    bool shaped_ = false;
};

// A turn's handler sends more than the full socket takes: every send it was told
// went does arrive, once and in order, and the sends after the socket filled are
// refused, as a send outside a turn would be, instead of being taken and lost.
TEST_F(UdpFullSocketTest, UdpListenerRefusesWhatTheFullSocketCannotTakeAndLosesNothingTaken) {
    if (!shaped_) GTEST_SKIP() << "needs root, a network namespace and tc";
    struct Script : Object {
        UDP_Listener* l = nullptr;
        INet_Addr to;
        std::vector<int> results;
        int on_recv_dgram(Net_Object*, Data_Block*, INet_Addr*, uint8_t) override {
            // Past two batches: the first may leave as one segmented send that an
            // empty socket takes whole.
            for (int i = 0; i < 4 * Basic_UDP_Listener_Reactor_Impl::kBatch; ++i) {
                std::string bytes(1000, char(i));
                Data_Block block;
                block.attach(bytes.data(), int(bytes.size()));
                results.push_back(l->send(to, &block));
                block.detach();
            }
            return 0;
        }
    };
    auto* l = keep(create_udp_listener(Net_Domain(1), et.engine, disp));
    auto* script = keep(new Script);
    Udp_Client peer;
    int port = on_engine([&] {
        EXPECT_EQ(l->open(INet_Addr(0, "127.0.0.1"), false), 0);
        int least = 1;  // the system's least: room for a datagram or two
        l->set_option(SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
        l->register_handler(script, 0);
        script->l = l;
        script->to = INet_Addr(uint16_t(peer.port()), "127.0.0.1");
        INet_Addr local;
        l->get_local_addr(local);
        return int(local.get_port());
    });
    peer.send(port, "go");
    ASSERT_TRUE(wait_for([&] { return on_engine([&] { return script->results.size(); }) > 0; }, 60000));
    std::vector<int> results = on_engine([&] { return script->results; });
    int refused = int(std::count(results.begin(), results.end(), -1));
    EXPECT_GT(refused, 0) << "the socket never filled: the test did not test a full socket";
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i] <= 0) continue;
        ASSERT_TRUE(peer.recv(10000) == std::string(1000, char(i))) << "datagram " << i;
    }
    // Once what was taken has gone, the socket takes sends again, and nothing else came before.
    ASSERT_TRUE(wait_for([&] {
        return on_engine([&] {
            Data_Block block;
            block.attach(const_cast<char*>("end"), 3);
            int n = l->send(script->to, &block);
            block.detach();
            return n;
        }) == 3;
    }, 60000));
    EXPECT_EQ(peer.recv(), "end");
    on_engine([&] {
        l->remove_handler(script);
        l->close();
        return 0;
    });
}

}  // namespace
