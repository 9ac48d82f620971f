#include <cstdio>

#include "Tcp_Test_Support.h"

namespace {

// Messages through the lossy relay: each message waits for the sent notice of
// the one before, and at 7 % loss 1000 of them take about 110 s here; 400 keep
// the run short.
constexpr int kRelayMessages = 400;

std::string hex16(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
    return b;
}

// The Python UDP peer: sends raw datagrams and reports what it received.
class Raw_Peer : public Peer_Process {
public:
    Raw_Peer() : Peer_Process({}, "udp_peer.py") { port = Peer_Process::port(); }
    void send_to(int to, const std::string& hex) { send("send " + std::to_string(to) + " " + hex); }
    // The next datagram that starts with prefix, skipping others (probes, acks); "" after the limit.
    std::string next_of(const std::string& prefix, int limit_ms = 60000) {
        for (int i = 0; i < 500; ++i) {
            std::string l = expect("RECV ", limit_ms);
            if (l.empty()) return "";
            std::string h = l.substr(5, l.find(' ', 5) - 5);
            seen.push_back(h);
            if (h.compare(0, prefix.size(), prefix) == 0) return h;
        }
        return "";
    }
    std::vector<std::string> seen;
    int port = -1;
};

// A data pack of the peer: basic type 01, pack type, header, payload.
std::string pack(int type, bool ordered, unsigned total, unsigned seq, int base, const std::string& payload) {
    std::string h = "01" + hex16(type).substr(2) + hex16((ordered ? 0x8000 : 0) | total) + hex16((seq << 1) | 1);
    if (base >= 0) h += hex16(unsigned(base));
    return h + Peer_Process::hex(payload);
}

class ReliableUdpTest : public TcpTest {
protected:
    std::string received(Probe* p) {
        std::lock_guard g(p->mu);
        std::string all;
        for (auto& m : p->msgs) all += m.bytes + "|";
        return all;
    }
};

TEST(ReliableUdpSerial, OrderAcrossTheWrap) {
    struct Case {
        uint16_t a, b;
        bool after;
    } cases[] = {{5, 4, true}, {4, 5, false}, {4, 4, false}, {0, 32767, true}, {32767, 0, false},
                 {16000, 0, true}, {16383, 0, false}, {0, 16383, true}, {32768 + 3, 2, true}};
    for (const Case& c : cases)
        EXPECT_EQ(UDP_Reliable_Pack_Connection::seq_after(c.a, c.b), c.after) << c.a << " " << c.b;
}

TEST_F(ReliableUdpTest, WireWithThePeer) {
    Probe* p = probe();
    int port = 0;
    listen(TRANSPORT_RELIABLE_UDP, p, port);
    Raw_Peer peer;
    peer.send_to(port, "02");
    EXPECT_EQ(peer.next_of("03"), "03");
    ASSERT_TRUE(wait_for([&] { return p->count("new") == 1; }, 60000));
    auto* conn = static_cast<UDP_Reliable_Pack_Connection*>(p->conn());
    EXPECT_EQ(on_engine([&] { return conn->get_transport_kind(); }), TRANSPORT_RELIABLE_UDP);
    unsigned base = on_engine([&] { return unsigned(conn->base_sequence()); });

    // The first pack carries the base; after its acknowledgement the short header.
    on_engine([&] {
        Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("abc"));
        return conn->send(b.get());
    });
    EXPECT_EQ(peer.next_of("0102"), "01028003" + hex16((base << 1) | 1) + hex16(base) + "616263");
    ASSERT_TRUE(wait_for([&] { return p->sent_count() == 1; }, 60000));
    peer.send_to(port, "0104" + hex16(base));
    ASSERT_TRUE(wait_for([&] { return on_engine([&] { return conn->unacked_packs(); }) == 0u; }, 60000));
    on_engine([&] {
        Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("xy"));
        return conn->send(b.get());
    });
    EXPECT_EQ(peer.next_of("0100"), "01008002" + hex16(((base + 1) << 1) | 1) + "7879");

    // A probe is echoed unchanged.
    peer.send_to(port, "01060000000100000002");
    EXPECT_EQ(peer.next_of("0107"), "01070000000100000002");

    // 1399 bytes with the header fit one datagram; one more byte makes fragments.
    for (int size : {1394, 1395}) {
        on_engine([&] {
            Ref<Data_Block> b = Ref<Data_Block>::adopt(pattern_block(0, size));
            return conn->send(b.get());
        });
        std::string first = peer.next_of("0100");
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.substr(4, 4), hex16(0x8000 | unsigned(size)));
        EXPECT_EQ(first.size() / 2, size == 1394 ? 1400u : 2u + 4u + 1024u);
        if (size == 1395) {
            std::string second = peer.next_of("0100");
            EXPECT_EQ(second.substr(4, 4), hex16(0x8000 | 1395u));
            EXPECT_EQ(second.size() / 2, 2u + 4u + 371u);
        }
    }
    on_engine([&] {
        Ref<Data_Block> big = Ref<Data_Block>::adopt(pattern_block(0, 1395));
        EXPECT_EQ(conn->send_unreliable(big.get(), nullptr), -1);
        Ref<Data_Block> huge = Ref<Data_Block>::adopt(pattern_block(0, 32768));
        EXPECT_EQ(conn->send(huge.get()), -1);
        return 0;
    });

    // Short packs and data before a base are dropped without harm.
    for (const char* bad : {"0100", "01000001", "0104", "010500", "0106000000", "0107", "0102800100"})
        peer.send_to(port, bad);
    peer.send_to(port, pack(0, true, 1, 9, -1, "z"));

    // The peer's packs 4, 5, 7, 6: a gap report (6, 7), then in-order release
    // and an acknowledgement of 7.
    peer.send_to(port, pack(2, true, 1, 4, 4, "a"));
    peer.send_to(port, pack(0, true, 1, 5, -1, "b"));
    ASSERT_TRUE(wait_for([&] { return p->msg_count() == 2; }, 60000));
    peer.send_to(port, pack(0, true, 1, 7, -1, "d"));
    EXPECT_EQ(peer.next_of("0105"), "010500060007");
    peer.send_to(port, pack(0, true, 1, 6, -1, "c"));
    EXPECT_EQ(peer.next_of("01040007"), "01040007");
    // An unordered message is delivered on arrival, once; so is one ahead of a gap.
    peer.send_to(port, pack(0, false, 1, 8, -1, "e"));
    peer.send_to(port, pack(1, false, 1, 8, -1, "e"));
    peer.send_to(port, pack(0, false, 1, 10, -1, "g"));
    peer.send_to(port, pack(1, false, 1, 10, -1, "g"));
    peer.send_to(port, pack(0, true, 1, 9, -1, "f"));
    peer.send_to(port, pack(0, true, 1, 11, -1, "h"));
    ASSERT_TRUE(wait_for([&] { return received(p).find('h') != std::string::npos; }, 60000)) << received(p);
    EXPECT_EQ(received(p), "a|b|c|d|e|g|f|h|");

    // A fragment whose total differs from the message being reassembled closes
    // (gracefully: once what this side sent is acknowledged).
    peer.send_to(port, "0104" + hex16((base + 4) & 0x7FFF));
    ASSERT_TRUE(wait_for([&] { return on_engine([&] { return conn->unacked_packs(); }) == 0u; }, 60000));
    peer.send_to(port, pack(0, true, 2000, 12, -1, std::string(1024, 'x')));
    peer.send_to(port, pack(0, true, 3000, 13, -1, std::string(1024, 'y')));
    ASSERT_TRUE(wait_for([&] { return p->count("disconn:0") == 1; }, 60000));
}

// The sending side sends count messages of 1..16000 bytes, edge sizes first,
// each after the sent notice of the one before.
int relay_length_of(int i) {
    static const int edges[] = {1385, 1386, 1391, 1392, 1393, 1394, 1395, 1399, 1400, 1401, 16000, 1};
    if (i < int(std::size(edges))) return edges[i];
    return 1 + int((int64_t(i) * 7919) % 16000);
}

// A router of routed messages between hosts of this process; it records what
// it routes and hands it to the handlers of the target host's router.
class Stub_Router;
class Stub_Host : public App_Layer_Host_ID {
public:
    explicit Stub_Host(Stub_Router* r) : router(r) {}
    Stub_Router* router;  // null: nobody answers
};

class Stub_Router : public App_Layer_Msg_Routing_Mgr {
public:
    int route(App_Layer_Host_ID* host, Data_Block* block) override;
    int add_handler(App_Layer_Routing_Msg_Handler* h) override {
        handlers.push_back(h);
        return 0;
    }
    int remove_handler(App_Layer_Routing_Msg_Handler* h) override {
        std::erase(handlers, h);
        return 0;
    }
    std::vector<App_Layer_Routing_Msg_Handler*> handlers;
    std::vector<std::string> routed;  // hex
};

int Stub_Router::route(App_Layer_Host_ID* host, Data_Block* block) {
    routed.push_back(Peer_Process::hex(std::string(reinterpret_cast<const char*>(block->data()), size_t(block->length()))));
    if (auto* h = static_cast<Stub_Host*>(host); h && h->router)
        for (auto* handler : h->router->handlers) handler->on_routed_msg(block);
    return 0;
}

std::string hex32(uint32_t v) {
    char b[12];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

class ReliableUdpRelayTest : public ReliableUdpTest {
protected:
    // Sends count messages from client to server over connected kind-5
    // connections through the relay and checks that each arrives once, in
    // order and intact, and that no datagram exceeded 1400 bytes.
    void send_through(Probe* client, Probe* server, Peer_Process& relay, int count) {
        int next = 0;
        auto* conn = static_cast<Msg_Connection*>(client->conn());
        auto send_next = [&, conn](Connection*) {
            if (next >= count) return;
            Ref<Data_Block> b = Ref<Data_Block>::adopt(pattern_block(next, relay_length_of(next)));
            if (conn->send(uint8_t(next % 256), b.get()) == 0) ++next;  // the next one follows its sent notice
        };
        client->on_sent_hook = send_next;
        on_engine([&] {
            send_next(nullptr);
            return 0;
        });
        ASSERT_TRUE(wait_for([&] { return server->msg_count() >= size_t(count); }, 120000)) << server->msg_count();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        on_engine([&] {
            client->on_sent_hook = nullptr;
            return 0;
        });
        {
            std::lock_guard g(server->mu);
            ASSERT_EQ(server->msgs.size(), size_t(count));
            for (int i = 0; i < count; ++i) {
                const auto& m = server->msgs[size_t(i)];
                ASSERT_EQ(m.type, i % 256) << i;
                ASSERT_EQ(m.bytes.size(), size_t(relay_length_of(i))) << i;
                for (size_t j = 0; j < m.bytes.size(); ++j)
                    ASSERT_EQ(uint8_t(m.bytes[j]), pattern_byte(i + int64_t(j))) << i;
            }
        }
        relay.send("stats");
        std::string stats = relay.expect("STATS ");
        unsigned datagrams = 0, largest = 0, oversized = 1;
        ASSERT_EQ(std::sscanf(stats.c_str(), "STATS %u %u %u", &datagrams, &largest, &oversized), 3);
        EXPECT_EQ(oversized, 0u);
        EXPECT_LE(largest, 1400u);
        EXPECT_GT(datagrams, unsigned(count));
    }
};

// Kind-5 connections through a lossy relay: every message once, in order, intact.
TEST_F(ReliableUdpRelayTest, MessagesThroughALossyRelay) {
    Probe* server = probe();
    Probe* client = probe();
    int port = 0;
    listen(TRANSPORT_RELIABLE_UDP_MSGS, server, port);
    Peer_Process relay({std::to_string(port), "20261213", "7"}, "udp_relay.py");
    int relay_port = relay.port();
    ASSERT_GT(relay_port, 0);
    connect(TRANSPORT_RELIABLE_UDP_MSGS, relay_port, client);
    ASSERT_TRUE(wait_for([&] { return client->count("cfm:ok:state1") == 1; }, 60000));
    send_through(client, server, relay, kRelayMessages);
}

long resident_kib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// Bad input closes only the connection it arrived on; a flood of connect
// requests from 2000 source ports stops at the acceptor's cap with bounded memory.
TEST_F(ReliableUdpTest, BadInputAndAFloodOfRequests) {
    Probe* p = probe();
    int port = 0;
    auto* acceptor = static_cast<UDP_Acceptor*>(listen(TRANSPORT_RELIABLE_UDP, p, port));
    Raw_Peer a, b;
    for (Raw_Peer* peer : {&a, &b}) {
        peer->send_to(port, "02");
        EXPECT_EQ(peer->next_of("03"), "03");
    }
    ASSERT_TRUE(wait_for([&] { return p->count("new") == 2; }, 60000));
    Connection* bad = p->conn(0);
    Connection* good = p->conn(1);
    INet_Addr first;
    on_engine([&] { return bad->get_peer_addr(first); });
    if (first.get_port() != a.port) std::swap(bad, good);
    auto* bad_conn = static_cast<UDP_Reliable_Pack_Connection*>(bad);

    // Forged clock echoes: a stamp from the future is ignored, one from long
    // ago counts as the longest round trip.
    a.send_to(port, "0107ffffffffffffffff");
    a.send_to(port, "010700000000");  // short
    a.send_to(port, "01070000000000000000");
    a.send_to(port, "0104");  // short acknowledgement
    ASSERT_TRUE(wait_for([&] { return on_engine([&] { return bad_conn->round_trip().msec(); }) == 10000; }, 60000));

    // A message longer than this side accepts closes that connection only.
    on_engine([&] {
        bad_conn->set_max_block_length(100);
        return 0;
    });
    a.send_to(port, pack(2, true, 200, 5, 5, std::string(100, 'x')));
    ASSERT_TRUE(wait_for([&] { return p->count("disconn:0") == 1; }, 60000));

    long before = resident_kib();
    Raw_Peer flooder;
    // What the engine is too slow to take (a loaded machine, a sanitizer build) the socket's
    // buffer drops: flood again from new addresses until the acceptor is full.
    auto full = [&] {
        return on_engine([&] { return acceptor->connection_count(); }) >= UDP_Acceptor::kDefaultMaxConnections;
    };
    for (int round = 0; round < 20 && !full(); ++round) {
        flooder.send("flood " + std::to_string(port) + " 2000 02");
        EXPECT_EQ(flooder.expect("FLOODED ", 60000), "FLOODED 2000");
        wait_for(full, 3000);
    }
    EXPECT_TRUE(full());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(on_engine([&] { return acceptor->connection_count(); }), UDP_Acceptor::kDefaultMaxConnections);
    long growth = resident_kib() - before;
    EXPECT_LT(growth, 64 * 1024) << "KiB";
    std::printf("resident memory after the flood: +%ld KiB\n", growth);

    // The other connection still delivers.
    b.send_to(port, pack(2, true, 2, 7, 7, "ok"));
    ASSERT_TRUE(wait_for([&] { return received(p).find("ok|") != std::string::npos; }, 60000));
    EXPECT_EQ(on_engine([&] { return good->get_state(); }), int(CONN_OPEN));
}

// A NAT acceptor answers punches at once and routed requests five times at
// the address they name; short ones are ignored.
TEST_F(ReliableUdpTest, NatAcceptorAnswersThePeer) {
    Stub_Router* router = keep(new Stub_Router);
    Probe* p = probe();
    Raw_Peer peer, sink;
    auto* acceptor = on_engine([&] {
        EXPECT_EQ(create_udp_nat_acceptor(TRANSPORT_STREAM_MSGS, router, Net_Domain(1), et.engine, disp), nullptr);
        auto* a = static_cast<UDP_NAT_Acceptor*>(
            keep(create_udp_nat_acceptor(TRANSPORT_RELIABLE_UDP_MSGS, router, Net_Domain(1), et.engine, disp)));
        EXPECT_EQ(router->handlers.size(), 1u);
        EXPECT_EQ(a->get_type(), int(ACCEPTOR_UDP_NAT));
        EXPECT_EQ(a->open(INet_Addr(0, "127.0.0.1"), p, false, 0), 0);
        return a;
    });
    INet_Addr local;
    on_engine([&] { return acceptor->get_local_addr(local); });
    int port = local.get_port();

    peer.send_to(port, "09dead");
    peer.send_to(port, "0901020304");
    EXPECT_EQ(peer.next_of("0a"), "0a01020304");

    auto route = [&](const std::string& hex) {
        on_engine([&] {
            std::string bytes = Peer_Process::unhex(hex);
            Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block(bytes));
            return acceptor->on_routed_msg(b.get());
        });
    };
    route("08cafebabe" + hex16(unsigned(peer.port)));  // no address: too short
    route("07cafebabe" + hex16(unsigned(peer.port)) + "7f000001");
    route("08cafebabe" + hex16(unsigned(peer.port)) + "7f000001");
    EXPECT_EQ(on_engine([&] { return acceptor->answer_timer_count(); }), 1u);
    int t[5];
    for (int& ms : t) {
        std::string l = peer.expect("RECV ");
        EXPECT_EQ(l.substr(5, l.find(' ', 5) - 5), "0bcafebabe");
        ms = std::stoi(l.substr(l.find(' ', 5) + 1));
    }
    for (int i = 1; i < 5; ++i) EXPECT_NEAR(t[i] - t[i - 1], 1000, 300);
    EXPECT_TRUE(wait_for([&] { return on_engine([&] { return acceptor->answer_timer_count(); }) == 0u; }, 60000));
    EXPECT_EQ(peer.next_of("", 1500), "");

    // At most 64 requests are answered at a time.
    for (int i = 0; i < 70; ++i) route("08" + hex32(unsigned(i)) + hex16(unsigned(sink.port)) + "7f000001");
    EXPECT_EQ(on_engine([&] { return acceptor->answer_timer_count(); }), UDP_NAT_Acceptor::kMaxAnswerTimers);
}

// A NAT connector against the peer as its target: the routed request, the
// punches, only its own answer counts, then a UDP connect and messages.
TEST_F(ReliableUdpTest, NatConnectorWithThePeer) {
    Stub_Router* router = keep(new Stub_Router);
    Stub_Host* host = keep(new Stub_Host(nullptr));
    Probe* p = probe();
    Probe* q = probe();
    Raw_Peer peer;
    int own_port = 0;
    auto* connector = on_engine([&] {
        Acceptor* tcp = keep(create_acceptor(TRANSPORT_STREAM_MSGS, Net_Domain(1), et.engine, disp));
        INet_Addr own;
        EXPECT_EQ(create_udp_nat_connector(TRANSPORT_RELIABLE_UDP_MSGS, tcp, host, router, &own, Net_Domain(1),
                                           et.engine, disp),
                  nullptr);
        Acceptor* a = keep(create_udp_nat_acceptor(TRANSPORT_RELIABLE_UDP_MSGS, router, Net_Domain(1), et.engine, disp));
        EXPECT_EQ(a->open(INet_Addr(0, "127.0.0.1"), q, false, 0), 0);
        a->get_local_addr(own);
        own_port = own.get_port();
        EXPECT_EQ(create_udp_nat_connector(TRANSPORT_STREAM_MSGS, a, host, router, &own, Net_Domain(1), et.engine,
                                           disp),
                  nullptr);
        // Without an own address the target would not know where to answer.
        Connector* blind = keep(create_udp_nat_connector(TRANSPORT_RELIABLE_UDP_MSGS, a, host, router, nullptr,
                                                         Net_Domain(1), et.engine, disp));
        EXPECT_EQ(blind->connect(INet_Addr(uint16_t(peer.port), "127.0.0.1"), p, nullptr, Net_Addr::any(), false), -1);
        auto* c = static_cast<UDP_NAT_Connector*>(keep(create_udp_nat_connector(
            TRANSPORT_RELIABLE_UDP_MSGS, a, host, router, &own, Net_Domain(1), et.engine, disp)));
        EXPECT_EQ(c->connect(INet_Addr(uint16_t(peer.port), "127.0.0.1"), p, nullptr, Net_Addr::any(), false), 0);
        EXPECT_EQ(c->connect(INet_Addr(uint16_t(peer.port), "127.0.0.1"), p, nullptr, Net_Addr::any(), false), -1);
        return c;
    });
    std::string id = hex32(on_engine([&] { return connector->request_id(); }));
    ASSERT_EQ(on_engine([&] { return router->routed.size(); }), 1u);
    EXPECT_EQ(on_engine([&] { return router->routed[0]; }), "08" + id + hex16(unsigned(own_port)) + "7f000001");

    EXPECT_EQ(peer.next_of("09"), "09" + id);
    // A short answer, another connector's answer and other codes are ignored:
    // the punches go on.
    peer.send_to(own_port, "0a" + id.substr(0, 6));
    peer.send_to(own_port, "0b" + hex32(~unsigned(std::stoul(id, nullptr, 16))));
    peer.send_to(own_port, "0c" + id);
    EXPECT_EQ(peer.next_of("09"), "09" + id);
    EXPECT_EQ(p->log_copy().size(), 0u);
    // Its own answer: the punches stop and a UDP connect follows from the same port.
    peer.send_to(own_port, "0b" + id);
    EXPECT_EQ(peer.next_of("02"), "02");
    size_t connected_at = peer.seen.size();
    peer.send_to(own_port, "0a" + id);
    peer.send_to(own_port, "03");
    ASSERT_TRUE(wait_for([&] { return p->count("cfm:ok:state1") == 1; }, 60000));
    EXPECT_EQ(on_engine([&] { return p->conn()->get_transport_kind(); }), TRANSPORT_RELIABLE_UDP_MSGS);
    // A punch would have gone out within a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    on_engine([&] {
        Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("abc"));
        return static_cast<Msg_Connection*>(p->conn())->send(0x41, b.get());
    });
    std::string data = peer.next_of("0102");
    EXPECT_EQ(data.substr(data.size() - 8), "41616263");
    EXPECT_EQ(p->log_copy(), std::vector<std::string>{"cfm:ok:state1"});
    for (size_t i = connected_at; i < peer.seen.size(); ++i) EXPECT_NE(peer.seen[i].substr(0, 2), "09") << i;
    EXPECT_EQ(q->count("new"), 0u);
}

// Two NAT acceptors in this process: the connector reaches its target through
// the routed request and the punches; a second connector started while the
// first target still answers fails towards a silent target instead of
// reaching the first one.
TEST_F(ReliableUdpTest, NatConnectorReachesANatAcceptor) {
    Stub_Router* router = keep(new Stub_Router);
    Stub_Router* target_router = keep(new Stub_Router);
    Stub_Host* target = keep(new Stub_Host(target_router));
    Stub_Host* nobody = keep(new Stub_Host(nullptr));
    Probe* client = probe();
    Probe* server = probe();
    Probe* late = probe();
    Raw_Peer silent;
    UDP_NAT_Acceptor* local = nullptr;
    INet_Addr own, target_addr;
    on_engine([&] {
        local = static_cast<UDP_NAT_Acceptor*>(
            keep(create_udp_nat_acceptor(TRANSPORT_RELIABLE_UDP_MSGS, router, Net_Domain(1), et.engine, disp)));
        EXPECT_EQ(local->open(INet_Addr(0, "127.0.0.1"), nullptr, false, 0), 0);
        local->get_local_addr(own);
        Acceptor* b = keep(
            create_udp_nat_acceptor(TRANSPORT_RELIABLE_UDP_MSGS, target_router, Net_Domain(1), et.engine, disp));
        EXPECT_EQ(b->open_random_port("127.0.0.1", server, false, 0), 0);
        b->get_local_addr(target_addr);
        EXPECT_GE(target_addr.get_port(), 1025);
        EXPECT_LE(target_addr.get_port(), 65529);
        Connector* c = keep(create_udp_nat_connector(TRANSPORT_RELIABLE_UDP_MSGS, local, target, router, &own,
                                                     Net_Domain(1), et.engine, disp));
        Time_Value limit = Time_Value::from_sec(20);
        return c->connect(target_addr, client, &limit, Net_Addr::any(), false);
    });
    ASSERT_TRUE(wait_for([&] { return client->count("cfm:ok:state1") == 1 && server->count("new") == 1; }, 60000));
    INet_Addr seen;
    on_engine([&] { return server->conn()->get_peer_addr(seen); });
    EXPECT_EQ(seen.get_port(), own.get_port());
    on_engine([&] {
        auto* c = static_cast<Msg_Connection*>(client->conn());
        auto* s = static_cast<Msg_Connection*>(server->conn());
        Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("ping"));
        EXPECT_EQ(c->send(0x50, b.get()), 0);
        EXPECT_EQ(s->send(0x51, b.get()), 0);
        return 0;
    });
    ASSERT_TRUE(wait_for([&] { return server->msg_count() == 1 && client->msg_count() == 1; }, 60000));
    EXPECT_EQ(server->msgs[0].type, 0x50);
    EXPECT_EQ(client->msgs[0].type, 0x51);

    // The first target keeps answering its request for about 4 s more.
    on_engine([&] {
        Connector* c = keep(create_udp_nat_connector(TRANSPORT_RELIABLE_UDP_MSGS, local, nobody, router, &own,
                                                     Net_Domain(1), et.engine, disp));
        Time_Value limit = Time_Value::from_msec(2500);
        return c->connect(INet_Addr(uint16_t(silent.port), "127.0.0.1"), late, &limit, Net_Addr::any(), false);
    });
    ASSERT_TRUE(wait_for([&] { return late->count("cfm:fail") == 1; }, 60000));
    EXPECT_EQ(late->log_copy(), std::vector<std::string>{"cfm:fail"});
    EXPECT_EQ(silent.next_of("09").substr(0, 2), "09");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server->count("new"), 1u);
}

// A connection punched through a lossy relay in front of the target (its
// routed request gets no answer): messages arrive once, in order, intact.
TEST_F(ReliableUdpRelayTest, PunchedConnectionThroughALossyRelay) {
    Stub_Router* router = keep(new Stub_Router);
    Stub_Host* unreachable = keep(new Stub_Host(nullptr));
    Probe* client = probe();
    Probe* server = probe();
    int port = 0;
    on_engine([&] {
        Acceptor* b = keep(create_udp_nat_acceptor(TRANSPORT_RELIABLE_UDP_MSGS, router, Net_Domain(1), et.engine, disp));
        EXPECT_EQ(b->open(INet_Addr(0, "127.0.0.1"), server, false, 0), 0);
        INet_Addr a;
        b->get_local_addr(a);
        port = a.get_port();
        return 0;
    });
    Peer_Process relay({std::to_string(port), "20261214", "7"}, "udp_relay.py");
    int relay_port = relay.port();
    ASSERT_GT(relay_port, 0);
    on_engine([&] {
        Acceptor* local =
            keep(create_udp_nat_acceptor(TRANSPORT_RELIABLE_UDP_MSGS, router, Net_Domain(1), et.engine, disp));
        EXPECT_EQ(local->open(INet_Addr(0, "127.0.0.1"), nullptr, false, 0), 0);
        INet_Addr own;
        local->get_local_addr(own);
        Connector* c = keep(create_udp_nat_connector(TRANSPORT_RELIABLE_UDP_MSGS, local, unreachable, router, &own,
                                                     Net_Domain(1), et.engine, disp));
        return c->connect(INet_Addr(uint16_t(relay_port), "127.0.0.1"), client, nullptr, Net_Addr::any(), false);
    });
    ASSERT_TRUE(wait_for([&] { return client->count("cfm:ok:state1") == 1; }, 60000)) << client->log_copy().size();
    ASSERT_TRUE(wait_for([&] { return server->count("new") == 1; }, 60000));
    send_through(client, server, relay, kRelayMessages / 4);  // the punched path, shorter
}

}  // namespace
