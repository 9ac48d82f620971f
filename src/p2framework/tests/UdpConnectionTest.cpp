#include "Tcp_Test_Support.h"

namespace {

// The Python UDP peer and what it received.
class Udp_Peer : public Peer_Process {
public:
    Udp_Peer() : Peer_Process({}, "udp_peer.py") { port = Peer_Process::port(); }
    void send_to(int to, const std::string& hex) {
        Peer_Process::send("send " + std::to_string(to) + " " + hex);
    }
    // The next datagram: its hex and the peer's clock in ms; "" after the limit.
    std::string next(int* ms = nullptr, int limit_ms = 60000) {
        std::string l = expect("RECV ", limit_ms);
        if (l.empty()) return "";
        size_t space = l.find(' ', 5);
        if (ms) *ms = std::stoi(l.substr(space + 1));
        return l.substr(5, space - 5);
    }
    int port = -1;
};

class UdpTest : public TcpTest {
protected:
    // A UDP acceptor of basic connections on 127.0.0.1.
    UDP_Acceptor* accept_on(Probe* p, int& port) {
        return on_engine([&] {
            auto* a = static_cast<UDP_Acceptor*>(keep(create_udp_acceptor(Net_Domain(1), et.engine, disp, nullptr)));
            EXPECT_EQ(a->open(INet_Addr(0, "127.0.0.1"), p, true, 0), 0);
            EXPECT_EQ(a->open(INet_Addr(0, "127.0.0.1"), p, true, 0), -1);
            INet_Addr local;
            a->get_local_addr(local);
            port = local.get_port();
            return a;
        });
    }
};

TEST_F(UdpTest, AcceptedConnectionWithThePeer) {
    int port = 0;
    Probe* p = probe();
    UDP_Acceptor* acceptor = accept_on(p, port);
    Udp_Peer peer;
    peer.send_to(port, "02");
    EXPECT_EQ(peer.next(), "03");
    ASSERT_TRUE(wait_for([&] { return p->count("new") == 1; }, 60000));
    INet_Addr remote;
    on_engine([&] { return p->conn()->get_peer_addr(remote); });
    EXPECT_EQ(remote.get_port(), peer.port);
    EXPECT_EQ(on_engine([&] { return p->conn()->get_transport_kind(); }), TRANSPORT_BASIC_UDP);
    // Repeated requests are answered, without a second connection.
    for (int i = 0; i < 3; ++i) peer.send_to(port, "02");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(peer.next(), "03");
    peer.send_to(port, "0200");
    EXPECT_EQ(peer.next(), "03");

    // Data both ways, probes answered, the rest only counted.
    peer.send_to(port, "016162");
    for (const char* other : {"05", "02", "03", "00", "09"}) peer.send_to(port, other);
    peer.send_to(port, "04");
    EXPECT_EQ(peer.next(), "03");  // the 02 above
    EXPECT_EQ(peer.next(), "05");
    ASSERT_TRUE(wait_for([&] { return p->msg_count() == 1; }, 60000));
    EXPECT_EQ(p->msgs[0].bytes, "ab");
    EXPECT_EQ(p->msgs[0].type, 0);
    EXPECT_EQ(on_engine([&] {
                  Ref<Data_Block> a = Ref<Data_Block>::adopt(make_block("abc"));
                  Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("defg"));
                  Data_Block* both[2] = {a.get(), b.get()};
                  return p->conn()->send(both, 2);
              }),
              8);
    EXPECT_EQ(peer.next(), "01" + Peer_Process::hex("abcdefg"));

    // A graceful close sends 06 at about 0, 200 and 400 ms and ends at about 600 ms.
    int t[3] = {0, 0, 0};
    on_engine([&] { return p->conn()->close(true, false); });
    for (int& ms : t) EXPECT_EQ(peer.next(&ms), "06");
    EXPECT_NEAR(t[1] - t[0], 200, 100);
    EXPECT_NEAR(t[2] - t[1], 200, 100);
    EXPECT_TRUE(wait_for([&] { return on_engine([&] { return p->conn()->get_state(); }) == CONN_CLOSED; }, 60000));

    // After the close and release a new request makes a new connection.
    on_engine([&] {
        p->release_all();
        return 0;
    });
    EXPECT_TRUE(wait_for([&] { return on_engine([&] { return acceptor->connection_count(); }) == 0; }, 60000));
    peer.send_to(port, "02");
    EXPECT_EQ(peer.next(), "03");
    ASSERT_TRUE(wait_for([&] { return p->count("new") == 2; }, 60000));

    // The peer's close: answered, reason 1, and its later data not delivered.
    peer.send_to(port, "06");
    EXPECT_EQ(peer.next(), "07");
    ASSERT_TRUE(wait_for([&] { return p->count("disconn:1") == 1; }, 60000));
    size_t before = p->msg_count();
    peer.send_to(port, "0178");
    peer.send_to(port, "04");
    EXPECT_EQ(peer.next(), "05");
    EXPECT_EQ(p->msg_count(), before);

    // Stopped: requests are not answered.
    on_engine([&] { return acceptor->stop(); });
    Udp_Peer other;
    other.send_to(port, "02");
    EXPECT_EQ(other.next(nullptr, 300), "");
}

TEST_F(UdpTest, CloseEndsAtTheAnswerOrWithNotice) {
    int port = 0;
    Probe* p = probe();
    accept_on(p, port);
    Udp_Peer peer;
    peer.send_to(port, "02");
    EXPECT_EQ(peer.next(), "03");
    ASSERT_TRUE(wait_for([&] { return p->count("new") == 1; }, 60000));
    // The answer ends a graceful close at once.
    on_engine([&] { return p->conn()->close(true, false); });
    EXPECT_EQ(peer.next(), "06");
    peer.send_to(port, "07");
    EXPECT_TRUE(wait_for([&] { return on_engine([&] { return p->conn()->get_state(); }) == CONN_CLOSED; }, 60000));
    EXPECT_EQ(peer.next(nullptr, 500), "");  // no more retries

    // Hard close with notice: one 06, reason 0.
    on_engine([&] {
        p->release_all();
        return 0;
    });
    Udp_Peer second;
    second.send_to(port, "02");
    EXPECT_EQ(second.next(), "03");
    ASSERT_TRUE(wait_for([&] { return p->count("new") == 2; }, 60000));
    EXPECT_EQ(on_engine([&] { return p->conn()->close(false, true); }), 0);
    EXPECT_EQ(on_engine([&] { return p->conn()->close(false, true); }), -1);
    EXPECT_EQ(second.next(), "06");
    EXPECT_TRUE(wait_for([&] { return p->count("disconn:0") == 1; }, 60000));
    EXPECT_EQ(second.next(nullptr, 500), "");
}

// The maintainer reaps silent connections; only the active side probes.
TEST_F(UdpTest, SilentPeersAreReaped) {
    int port = 0;
    Probe* passive = probe();
    accept_on(passive, port);
    Udp_Peer peer;
    peer.send_to(port, "02");
    EXPECT_EQ(peer.next(), "03");
    ASSERT_TRUE(wait_for([&] { return passive->count("new") == 1; }, 60000));

    // An active connection to a second peer that never answers.
    Udp_Peer silent;
    Probe* active = probe();
    auto* listener = keep(create_udp_listener(Net_Domain(1), et.engine, disp));
    on_engine([&] {
        listener->open(INet_Addr(0, "127.0.0.1"), false);
        Ref<Connection_Creator> creator = Ref<Connection_Creator>::adopt(new Basic_UDP_Conn_Creator);
        Ref<UDP_Conn_Init_Info> info = Ref<UDP_Conn_Init_Info>::adopt(
            new UDP_Conn_Init_Info(listener, INet_Addr(uint16_t(silent.port), "127.0.0.1"), nullptr));
        Connection* c = creator->create(info.get(), Net_Domain(1), et.engine, disp);
        c->open();
        active->adopt(c);
        c->start(0);
        c->remove_ref();
        return 0;
    });
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return passive->count("disconn:2") == 1 && active->count("disconn:2") == 1; }, 60000));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 10.0);
    EXPECT_LE(took, 30.0);
    EXPECT_EQ(peer.next(nullptr, 100), "");  // the passive side never probed
    EXPECT_EQ(silent.next(nullptr, 100), "04");
    EXPECT_EQ(silent.next(nullptr, 100), "04");
    on_engine([&] {
        listener->close();
        return 0;
    });
}

TEST_F(UdpTest, AcceptorCapIgnoresNewAddresses) {
    int port = 0;
    Probe* p = probe();
    UDP_Acceptor* acceptor = accept_on(p, port);
    on_engine([&] {
        acceptor->set_max_connections(2);
        return 0;
    });
    Udp_Peer a, b, c;
    for (Udp_Peer* peer : {&a, &b}) {
        peer->send_to(port, "02");
        EXPECT_EQ(peer->next(), "03");
    }
    c.send_to(port, "02");
    EXPECT_EQ(c.next(nullptr, 300), "");
    a.send_to(port, "02");  // a known address is still answered
    EXPECT_EQ(a.next(), "03");
    EXPECT_EQ(p->count("new"), 2u);
}

}  // namespace
