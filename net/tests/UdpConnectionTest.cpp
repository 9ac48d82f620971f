/*
 * Drives UDP connections, acceptors, a listener and connectors against a Python helper that
 * exchanges hex datagrams whose first byte is a tag. Udp_Peer wraps the helper: send_to asks it to
 * send a datagram, and next reads back what it received with the helper's clock. Each test builds
 * its objects on the engine thread through on_engine, then drives the peer from the test thread
 * and waits on the probe's log. The tags are checked as the tests expect them: 02 gets 03, 04 gets
 * 05, 01 carries data, and 06 closes and gets 07.
 */
#include "Tcp_Test_Support.h"

namespace {

// The Python UDP peer and what it received.
class Udp_Peer : public Peer_Process {
public:
    // Stores the helper's reported port so tests can compare it with the address the library sees.
    Udp_Peer() : Peer_Process({}, "udp_peer.py") { port = Peer_Process::port(); }
    void send_to(int to, const std::string& hex) {
        Peer_Process::send("send " + std::to_string(to) + " " + hex);
    }
    // The next datagram: its hex and the peer's clock in ms; "" after the limit.
    std::string next(int* ms = nullptr, int limit_ms = 60000) {
        // Lines have the form "RECV <hex> <ms>". The hex runs from offset 5 up to the next space,
        // and the ms follow it. Example: "RECV 03 1234" gives "03" and 1234.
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
            // Opening the same acceptor a second time must fail with -1.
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
    // A request with a trailing byte is still answered with 03.
    peer.send_to(port, "0200");
    EXPECT_EQ(peer.next(), "03");

    // Data both ways, probes answered, the rest only counted.
    peer.send_to(port, "016162");
    // Of these, only the 02 and the final 04 get replies, so the next two datagrams are 03 and
    // then 05. The others are taken without a reply, and only 016162 is delivered as data.
    for (const char* other : {"05", "02", "03", "00", "09"}) peer.send_to(port, other);
    peer.send_to(port, "04");
    EXPECT_EQ(peer.next(), "03");  // the 02 above
    EXPECT_EQ(peer.next(), "05");
    ASSERT_TRUE(wait_for([&] { return p->msg_count() == 1; }, 60000));
    // The 01 tag is stripped: 6162 arrives as "ab" with type 0.
    EXPECT_EQ(p->msgs[0].bytes, "ab");
    EXPECT_EQ(p->msgs[0].type, 0);
    // The two blocks go out as one datagram. The result 8 is 3 + 4 payload bytes plus the 1 tag
    // byte.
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
    EXPECT_NEAR(t[1] - t[0], 200, 150);
    EXPECT_NEAR(t[2] - t[1], 200, 150);
    // The close ends on its own after the retries, with no answer from the peer.
    EXPECT_TRUE(wait_for([&] { return on_engine([&] { return p->conn()->get_state(); }) == CONN_CLOSED; }, 60000));

    // After the close and release a new request makes a new connection.
    on_engine([&] {
        p->release_all();
        return 0;
    });
    // A fresh 02 makes a second connection only once the acceptor's table is empty.
    EXPECT_TRUE(wait_for([&] { return on_engine([&] { return acceptor->connection_count(); }) == 0; }, 60000));
    peer.send_to(port, "02");
    EXPECT_EQ(peer.next(), "03");
    ASSERT_TRUE(wait_for([&] { return p->count("new") == 2; }, 60000));

    // The peer's close: answered, reason 1, and its later data not delivered.
    peer.send_to(port, "06");
    EXPECT_EQ(peer.next(), "07");
    ASSERT_TRUE(wait_for([&] { return p->count("disconn:1") == 1; }, 60000));
    size_t before = p->msg_count();
    // The 04 sent after this is still answered. Its 05 shows that the 0178 before it was already
    // processed, so msg_count can be compared at once.
    peer.send_to(port, "0178");
    peer.send_to(port, "04");
    EXPECT_EQ(peer.next(), "05");
    EXPECT_EQ(p->msg_count(), before);

    // Stopped: requests are not answered.
    on_engine([&] { return acceptor->stop(); });
    Udp_Peer other;
    other.send_to(port, "02");
    // After stop, even a new address gets no reply within 300 ms.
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
    // The peer's 07 ends the graceful close without waiting for the retries.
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
    // A second close on the same connection returns -1.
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
    // Made on the engine thread: it enters the dispatcher's table, which that thread owns.
    auto* listener = on_engine([&] { return keep(create_udp_listener(Net_Domain(1), et.engine, disp)); });
    on_engine([&] {
        // The listener is opened before the connection that sends through it is made.
        listener->open(INet_Addr(0, "127.0.0.1"), false);
        Ref<Connection_Creator> creator = Ref<Connection_Creator>::adopt(new Basic_UDP_Conn_Creator);
        Ref<UDP_Conn_Init_Info> info = Ref<UDP_Conn_Init_Info>::adopt(
            new UDP_Conn_Init_Info(listener, INet_Addr(uint16_t(silent.port), "127.0.0.1"), nullptr));
        Connection* c = creator->create(info.get(), Net_Domain(1), et.engine, disp);
        c->open();
        active->adopt(c);
        // The local reference is dropped only after the probe holds the connection and it has
        // started.
        c->start(0);
        c->remove_ref();
        return 0;
    });
    auto start = std::chrono::steady_clock::now();
    // Both sides must be reaped with reason 2: the passive one, whose peer went quiet, and the
    // active one, whose peer never answered.
    ASSERT_TRUE(wait_for([&] { return passive->count("disconn:2") == 1 && active->count("disconn:2") == 1; }, 60000));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Reaping must take between 10 and 30 seconds from the moment the active connection starts.
    EXPECT_GE(took, 10.0);
    EXPECT_LE(took, 30.0);
    EXPECT_EQ(peer.next(nullptr, 100), "");  // the passive side never probed
    // Two 04 probes from the active side are already waiting in the silent peer's output.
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
        // The cap applies to distinct peer addresses; the first two each get a connection.
        acceptor->set_max_connections(2);
        return 0;
    });
    Udp_Peer a, b, c;
    for (Udp_Peer* peer : {&a, &b}) {
        peer->send_to(port, "02");
        EXPECT_EQ(peer->next(), "03");
    }
    // The answer goes out before the connection is handed up.
    ASSERT_TRUE(wait_for([&] { return p->count("new") == 2u; }, 60000));
    c.send_to(port, "02");
    // A third address is ignored outright and gets no answer.
    EXPECT_EQ(c.next(nullptr, 300), "");
    a.send_to(port, "02");  // a known address is still answered
    EXPECT_EQ(a.next(), "03");
    EXPECT_EQ(p->count("new"), 2u);
}


TEST_F(UdpTest, ConnectorKnocksUntilAnswered) {
    // No answer: six requests 500 ms apart, failure at 5 s.
    Udp_Peer peer;
    Probe* p = probe();
    auto start = std::chrono::steady_clock::now();
    on_engine([&] {
        Connector* c = keep(create_udp_connector(Net_Domain(1), et.engine, disp, nullptr));
        return c->connect(INet_Addr(uint16_t(peer.port), "127.0.0.1"), p, nullptr, Net_Addr::any(), false);
    });
    int t[6];
    for (int& ms : t) EXPECT_EQ(peer.next(&ms), "02");
    // Each gap is 500 ms, within 250 ms either way.
    for (int i = 1; i < 6; ++i) EXPECT_NEAR(t[i] - t[i - 1], 500, 250);
    ASSERT_TRUE(wait_for([&] { return p->count("cfm:fail") == 1; }, 60000));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 4.9);
    EXPECT_LE(took, 8.0);
    // No seventh request follows the failure.
    EXPECT_EQ(peer.next(nullptr, 300), "");

    // A reply after the last request still confirms; other sources are ignored.
    Udp_Peer late, stranger;
    Probe* q = probe();
    // An 8 s limit keeps the attempt alive after the last of the six requests, which goes out
    // about 2.5 s in.
    Time_Value limit = Time_Value::from_sec(8);
    int local_port = on_engine([&] {
        auto* c = static_cast<UDP_Connector*>(keep(create_udp_connector(Net_Domain(1), et.engine, disp, nullptr)));
        c->connect(INet_Addr(uint16_t(late.port), "127.0.0.1"), q, &limit, Net_Addr::any(), false);
        INet_Addr local;
        // Replies must go to the port of the connector's listener, so that port is returned to the
        // test thread.
        c->get_listener()->get_local_addr(local);
        return int(local.get_port());
    });
    for (int i = 0; i < 6; ++i) EXPECT_EQ(late.next(), "02");
    // A 03 from a stranger's address and a 05 from the right peer must both leave the attempt
    // unconfirmed.
    stranger.send_to(local_port, "03");
    late.send_to(local_port, "05");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(q->log_copy().size(), 0u);
    late.send_to(local_port, "03");
    ASSERT_TRUE(wait_for([&] { return q->count("cfm:ok:state1") == 1; }, 60000));
    on_engine([&] {
        Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("hi"));
        return q->conn()->send(b.get());
    });
    EXPECT_EQ(late.next(), "01" + Peer_Process::hex("hi"));
}

TEST_F(UdpTest, MessagesBetweenConnectorAndAcceptorOnASharedPort) {
    Probe* server = probe();
    Probe* client = probe();
    Probe* other = probe();
    int server_port = 0, shared_port = 0;
    on_engine([&] {
        // The same message creator serves both the acceptor and the connector, so both ends are
        // message connections.
        Ref<Connection_Creator> msgs = Ref<Connection_Creator>::adopt(new Basic_UDP_Msg_Conn_Creator);
        Acceptor* a = keep(create_udp_acceptor(Net_Domain(1), et.engine, disp, msgs.get()));
        EXPECT_EQ(a->open(INet_Addr(0, "127.0.0.1"), server, false, 0), 0);
        INet_Addr local;
        a->get_local_addr(local);
        server_port = local.get_port();
        // A second acceptor whose port the connector shares.
        Acceptor* b = keep(create_udp_acceptor(Net_Domain(1), et.engine, disp, nullptr));
        EXPECT_EQ(b->open(INet_Addr(0, "127.0.0.1"), other, true, 0), 0);
        b->get_local_addr(local);
        shared_port = local.get_port();
        Connector* c = keep(create_udp_connector(Net_Domain(1), et.engine, disp, msgs.get()));
        // local now holds the second acceptor's address, so with true the connector sends from
        // that shared port.
        return c->connect(INet_Addr(uint16_t(server_port), "127.0.0.1"), client, nullptr, local, true);
    });
    ASSERT_TRUE(wait_for([&] { return client->count("cfm:ok:state1") == 1 && server->count("new") == 1; }, 60000));
    INet_Addr seen;
    on_engine([&] { return server->conn()->get_peer_addr(seen); });
    // The server sees the shared port as the client's address.
    EXPECT_EQ(seen.get_port(), shared_port);
    on_engine([&] {
        auto* c = static_cast<Msg_Connection*>(client->conn());
        auto* s = static_cast<Msg_Connection*>(server->conn());
        EXPECT_EQ(c->get_transport_kind(), TRANSPORT_BASIC_UDP);
        Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("ping"));
        for (int i = 0; i < 5; ++i) EXPECT_GT(c->send(uint8_t(0x40 + i), b.get()), 0);  // nothing waits over UDP
        // A null block sends the type byte alone, which still counts as more than 0.
        EXPECT_GT(s->send(0x7F, nullptr), 0);
        return 0;
    });
    ASSERT_TRUE(wait_for([&] { return server->msg_count() == 5 && client->msg_count() == 1; }, 60000));
    // The fifth message carries type 0x40 + 4.
    EXPECT_EQ(server->msgs[4].type, 0x44);
    EXPECT_EQ(server->msgs[4].bytes, "ping");
    EXPECT_EQ(client->msgs[0].type, 0x7F);
    // Even though the connector sends from its port, the second acceptor makes no connection.
    EXPECT_EQ(other->count("new"), 0u);
}

}  // namespace
