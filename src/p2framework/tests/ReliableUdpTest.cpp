/*
 * Tests UDP_Reliable_Pack_Connection against Python helper processes, using the Tcp_Test_Support
 * harness. A raw peer that sends and reports hex datagrams checks the wire format byte by byte. A
 * lossy relay carries a long run of messages between two connections. Engine-side calls go through
 * on_engine and waits go through wait_for, while each Probe records connections, messages and
 * disconnects under its mutex.
 */
#include <cstdio>

#include "Tcp_Test_Support.h"

namespace {

// Four lowercase hex digits of the low 16 bits.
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
        // Reads at most 500 RECV lines and records each datagram in seen. It returns "" on a
        // timeout or when none of those lines match.
        for (int i = 0; i < 500; ++i) {
            std::string l = expect("RECV ", limit_ms);
            if (l.empty()) return "";
            // The hex datagram is the token between "RECV " and the next space.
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
    // substr(2) keeps only the low byte of the pack type. The sequence is sent as (seq << 1) | 1,
    // and the 0x8000 bit of the total marks an ordered message.
    std::string h = "01" + hex16(type).substr(2) + hex16((ordered ? 0x8000 : 0) | total) + hex16((seq << 1) | 1);
    if (base >= 0) h += hex16(unsigned(base));
    return h + Peer_Process::hex(payload);
}

class ReliableUdpTest : public TcpTest {
protected:
    // Joins every received message with a trailing '|', under the probe's lock.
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
    // The cases pair neighbouring values, values across the 32767-to-0 wrap and values near half
    // the range.
    for (const Case& c : cases)
        EXPECT_EQ(UDP_Reliable_Pack_Connection::seq_after(c.a, c.b), c.after) << c.a << " " << c.b;
}

TEST_F(ReliableUdpTest, WireWithThePeer) {
    Probe* p = probe();
    int port = 0;
    listen(TRANSPORT_RELIABLE_UDP, p, port);
    Raw_Peer peer;
    // A raw 02 datagram is answered by 03, after which the listener reports the new connection.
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
    // 8003 is the ordered bit plus a total of 3, followed by the sequence, the base repeated and
    // "abc".
    EXPECT_EQ(peer.next_of("0102"), "01028003" + hex16((base << 1) | 1) + hex16(base) + "616263");
    ASSERT_TRUE(wait_for([&] { return p->sent_count() == 1; }, 60000));
    // Pack type 04 acknowledges the base. After that the next pack uses type 00 with sequence base
    // + 1 and no base field.
    peer.send_to(port, "0104" + hex16(base));
    ASSERT_TRUE(wait_for([&] { return on_engine([&] { return conn->unacked_packs(); }) == 0u; }, 60000));
    on_engine([&] {
        Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("xy"));
        return conn->send(b.get());
    });
    EXPECT_EQ(peer.next_of("0100"), "01008002" + hex16(((base + 1) << 1) | 1) + "7879");

    // A probe is echoed unchanged.
    peer.send_to(port, "01060000000100000002");
    // Pack type 06 comes back as 07 with the same eight bytes.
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
        // 1394 bytes plus 2 type bytes and a 4-byte header make 1400 bytes. 1395 bytes split into
        // 1024 + 371, and both fragments carry the total 1395.
        EXPECT_EQ(first.size() / 2, size == 1394 ? 1400u : 2u + 4u + 1024u);
        if (size == 1395) {
            std::string second = peer.next_of("0100");
            EXPECT_EQ(second.substr(4, 4), hex16(0x8000 | 1395u));
            EXPECT_EQ(second.size() / 2, 2u + 4u + 371u);
        }
    }
    // send_unreliable refuses a message that needs two fragments. 32768 bytes are refused because
    // that total cannot sit below the ordered bit in the 16-bit field.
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
    // This sequence 9 comes before the peer has sent any base. The later "f" with sequence 9 is
    // still delivered, and "z" never appears.
    peer.send_to(port, pack(0, true, 1, 9, -1, "z"));

    // The peer's packs 4, 5, 7, 6: a gap report (6, 7), then in-order release
    // and an acknowledgement of 7.
    peer.send_to(port, pack(2, true, 1, 4, 4, "a"));
    peer.send_to(port, pack(0, true, 1, 5, -1, "b"));
    ASSERT_TRUE(wait_for([&] { return p->msg_count() == 2; }, 60000));
    peer.send_to(port, pack(0, true, 1, 7, -1, "d"));
    // Pack type 05 reports the range 6 to 7 after 7 arrives with 6 missing.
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
    // "g" comes before "f", so the unordered pack 10 went up ahead of the gap at 9.
    EXPECT_EQ(received(p), "a|b|c|d|e|g|f|h|");

    // A fragment whose total differs from the message being reassembled closes
    // (gracefully: once what this side sent is acknowledged).
    peer.send_to(port, "0104" + hex16((base + 4) & 0x7FFF));
    ASSERT_TRUE(wait_for([&] { return on_engine([&] { return conn->unacked_packs(); }) == 0u; }, 60000));
    peer.send_to(port, pack(0, true, 2000, 12, -1, std::string(1024, 'x')));
    peer.send_to(port, pack(0, true, 3000, 13, -1, std::string(1024, 'y')));
    ASSERT_TRUE(wait_for([&] { return p->count("disconn:0") == 1; }, 60000));
}

// Kind-5 connections through a lossy relay: every message once, in order, intact.
TEST_F(ReliableUdpTest, MessagesThroughALossyRelay) {
    Probe* server = probe();
    Probe* client = probe();
    int port = 0;
    listen(TRANSPORT_RELIABLE_UDP_MSGS, server, port);
    // The relay forwards to the listener's port, and its other arguments are passed as they stand.
    Peer_Process relay({std::to_string(port), "20261213", "7"}, "udp_relay.py");
    int relay_port = relay.port();
    ASSERT_GT(relay_port, 0);
    connect(TRANSPORT_RELIABLE_UDP_MSGS, relay_port, client);
    ASSERT_TRUE(wait_for([&] { return client->count("cfm:ok:state1") == 1; }, 60000));

    constexpr int kCount = 400;
    auto length_of = [](int i) {
        // The first lengths sit around the single-datagram size, then 16000 and 1. For i = 12
        // onwards the length is 1 + (i * 7919) % 16000; for example i = 12 gives 1 + 95028 % 16000
        // = 15029.
        static const int edges[] = {1385, 1386, 1391, 1392, 1393, 1394, 1395, 1399, 1400, 1401, 16000, 1};
        if (i < int(std::size(edges))) return edges[i];
        return 1 + int((int64_t(i) * 7919) % 16000);
    };
    int next = 0;
    auto* conn = static_cast<Msg_Connection*>(client->conn());
    auto send_next = [&](Connection*) {
        while (next < kCount) {
            Ref<Data_Block> b = Ref<Data_Block>::adopt(pattern_block(next, length_of(next)));
            // On a non-zero return, next stays put, so the next call sends the same message again.
            if (conn->send(uint8_t(next % 256), b.get()) != 0) return;
            ++next;
            return;  // the next one follows its sent notice
        }
    };
    client->on_sent_hook = send_next;
    on_engine([&] {
        send_next(nullptr);
        return 0;
    });
    ASSERT_TRUE(wait_for([&] { return server->msg_count() >= size_t(kCount); }, 120000)) << server->msg_count();
    // Waits a little longer, so that any late duplicate shows up in the exact count check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard g(server->mu);
    ASSERT_EQ(server->msgs.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i) {
        const auto& m = server->msgs[size_t(i)];
        ASSERT_EQ(m.type, i % 256) << i;
        ASSERT_EQ(m.bytes.size(), size_t(length_of(i))) << i;
        for (size_t j = 0; j < m.bytes.size(); ++j) ASSERT_EQ(uint8_t(m.bytes[j]), pattern_byte(i + int64_t(j))) << i;
    }
    relay.send("stats");
    std::string stats = relay.expect("STATS ");
    // oversized starts at 1, so an unread value cannot pass. The relay must have carried over 1000
    // datagrams, each of at most 1400 bytes.
    unsigned count = 0, largest = 0, oversized = 1;
    ASSERT_EQ(std::sscanf(stats.c_str(), "STATS %u %u %u", &count, &largest, &oversized), 3);
    EXPECT_EQ(oversized, 0u);
    EXPECT_LE(largest, 1400u);
    EXPECT_GT(count, 1000u);
}

}  // namespace
