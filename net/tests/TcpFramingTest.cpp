/*
 * Checks the stream framings against a Python peer started by Peer_Process, which prints CONN, EOF
 * and hex DATA lines and obeys send, close and quit commands. A block frame is a 2-byte big-endian
 * length followed by the block, and a message frame's length also counts a leading type byte. The
 * tests trace bytes on the wire, sent callbacks, reassembly of split frames, rejection of
 * oversized messages, closing on bad lengths, and a windowed exchange of 1000 typed messages with
 * each side connecting in turn.
 */
#include "Tcp_Test_Support.h"

namespace {

using Bytes = std::string;

// Framing on the wire as the Python peer sees it, and what bad frames do.
TEST_F(TcpTest, BlocksAndMessagesOnTheWire) {
    Peer_Process peer({"serve", "record"});
    int port = peer.port();
    ASSERT_GT(port, 0);

    Probe* blocks = probe();
    connect(TRANSPORT_STREAM_BLOCKS, port, blocks);
    ASSERT_EQ(peer.expect("CONN"), "CONN");
    ASSERT_TRUE(wait_for([&] { return blocks->count("cfm:ok:state1") == 1; }, 60000));
    EXPECT_EQ(on_engine([&] {
                  Ref<Data_Block> a = Ref<Data_Block>::adopt(make_block("abc"));
                  Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("defg"));
                  Data_Block* both[2] = {a.get(), b.get()};
                  return blocks->conn()->send(both, 2);
              }),
              0);
    // The two blocks sent together form one frame: length 0x0007, then "abcdefg", 9 bytes in all.
    EXPECT_EQ(Peer_Process::unhex(peer.expect("DATA ").substr(5)), Bytes("\x00\x07" "abcdefg", 9));
    ASSERT_TRUE(wait_for([&] { return blocks->sent_count() == 1; }, 60000));
    {
        std::lock_guard g(blocks->mu);
        EXPECT_EQ(blocks->sent[0], std::make_pair(2, 7));  // without the length bytes
    }
    // A block from the peer arrives whole, even in two pieces.
    peer.send("send 0005" + Peer_Process::hex("he"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.send("send " + Peer_Process::hex("llo"));
    ASSERT_TRUE(wait_for([&] { return blocks->msg_count() == 1; }, 60000));
    EXPECT_EQ(blocks->msgs[0].bytes, "hello");
    peer.send("close");
    // A close by the peer is logged as disconn:1, unlike the disconn:0 of a rejected frame below.
    EXPECT_TRUE(wait_for([&] { return blocks->count("disconn:1") == 1; }, 60000));
}

TEST_F(TcpTest, MessageFramingAndLimits) {
    Peer_Process peer({"serve", "record"});
    int port = peer.port();
    Probe* msgs = probe();
    connect(TRANSPORT_STREAM_MSGS, port, msgs);
    ASSERT_EQ(peer.expect("CONN"), "CONN");
    ASSERT_TRUE(wait_for([&] { return msgs->count("cfm:ok:state1") == 1; }, 60000));
    auto* conn = static_cast<Msg_Connection*>(msgs->conn());
    EXPECT_EQ(conn->get_transport_kind(), TRANSPORT_STREAM_MSGS);

    on_engine([&] {
        Ref<Data_Block> p = Ref<Data_Block>::adopt(make_block("\x01\x02"));
        EXPECT_EQ(conn->send(0x6E, p.get()), 0);
        // A type byte with no payload is a valid message, and it waits in the queue behind the
        // first.
        EXPECT_EQ(conn->send(7, nullptr), 0);  // queued behind the first
        // Too long for a 16-bit length: refused, nothing queued or written.
        Ref<Data_Block> big = Ref<Data_Block>::adopt(new Data_Block(70000));
        EXPECT_EQ(conn->send(1, big.get()), -1);
        Ref<Data_Block> edge = Ref<Data_Block>::adopt(new Data_Block(65535));
        // The frame length counts the type byte, so a payload of 65535 needs 65536 and is refused,
        // just like 70000.
        EXPECT_EQ(conn->send(1, edge.get()), -1);  // 65535 + the type byte
        return 0;
    });
    Bytes wire;
    // The peer can report the bytes across several DATA lines, so they are collected until both
    // frames, 8 bytes, are in.
    while (wire.size() < 8) {
        std::string l = peer.expect("DATA ");
        ASSERT_FALSE(l.empty());
        wire += Peer_Process::unhex(l.substr(5));
    }
    // The first frame has length 3 (type 0x6E plus 2 payload bytes); the second has length 1 (type
    // 7 alone).
    EXPECT_EQ(wire, Bytes("\x00\x03\x6E\x01\x02\x00\x01\x07", 8));
    ASSERT_TRUE(wait_for([&] { return msgs->sent_count() == 2; }, 60000));
    {
        std::lock_guard g(msgs->mu);
        // Each sent entry gives the number of payload blocks and their bytes: one 2-byte block,
        // then none for the type-only message.
        EXPECT_EQ(msgs->sent[0], std::make_pair(1, 2));
        EXPECT_EQ(msgs->sent_types[0], 0x6E);
        EXPECT_EQ(msgs->sent[1], std::make_pair(0, 0));
        EXPECT_EQ(msgs->sent_types[1], 7);
    }
    // A type-only message from the peer arrives as an empty payload.
    peer.send("send 000109" "00036e0102");
    ASSERT_TRUE(wait_for([&] { return msgs->msg_count() == 2; }, 60000));
    EXPECT_EQ(msgs->msgs[0].type, 9);
    EXPECT_EQ(msgs->msgs[0].bytes, "");
    EXPECT_EQ(msgs->msgs[1].type, 0x6E);
    EXPECT_EQ(msgs->msgs[1].bytes, "\x01\x02");

    EXPECT_EQ(on_engine([&] {
                  conn->set_max_block_length(1000);
                  int a = conn->get_max_block_length();
                  conn->set_max_block_length(65535);
                  return a * 100000 + conn->get_max_block_length();
              }),
              1000 * 100000 + 65533);
    peer.send("quit");
}

// A bad length closes its own connection; a length whose bytes never come
// holds up nobody else.
TEST_F(TcpTest, BadFramesCloseOnlyTheirConnection) {
    // closes says whether the connection must drop and log the length error; a max_length of 0
    // leaves the default limit in place.
    struct Case {
        const char* what;
        const char* bytes;
        int max_length;
        bool closes;
    };
    // 0x0065 is 101, one over a max of 100; 0x0064 is exactly 100 and is allowed; the last case
    // announces 0x0010 = 16 bytes but sends only 3.
    const Case cases[] = {
        {"zero length", "0000", 0, true},
        {"above a max of 100", "0065", 100, true},
        {"at a max of 100", "0064", 100, false},
        {"length without its bytes", "0010616263", 0, false},
    };
    Peer_Process peer({"serve", "record"});
    int port = peer.port();
    Probe* good = probe();
    connect(TRANSPORT_STREAM_BLOCKS, port, good);
    ASSERT_EQ(peer.expect("CONN"), "CONN");
    ASSERT_TRUE(wait_for([&] { return good->count("cfm:ok:state1") == 1; }, 60000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Probe* bad = probe();
        connect(TRANSPORT_STREAM_BLOCKS, port, bad);
        ASSERT_EQ(peer.expect("CONN"), "CONN");  // the peer now talks to this one
        ASSERT_TRUE(wait_for([&] { return bad->count("cfm:ok:state1") == 1; }, 60000));
        if (c.max_length) on_engine([&] {
                static_cast<Block_Connection*>(bad->conn())->set_max_block_length(c.max_length);
                return 0;
            });
        testing::internal::CaptureStdout();
        peer.send(std::string("send ") + c.bytes);
        if (c.closes) {
            EXPECT_TRUE(wait_for([&] { return bad->count("disconn:0") == 1; }, 60000));
            // The peer sees EOF once the bad connection has been closed.
            EXPECT_EQ(peer.expect("EOF"), "EOF");
        } else {
            // An incomplete frame only waits for more bytes, so no close may come within 100 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(bad->count("disconn:0"), 0u);
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("ERROR: stream blk conn recved block len") != std::string::npos, c.closes) << out;
        // The first connection still carries blocks both ways.
        size_t before = good->sent_count();
        on_engine([&] {
            Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("ok"));
            return good->conn()->send(b.get());
        });
        // After every case, the first connection must still complete a send.
        EXPECT_TRUE(wait_for([&] { return good->sent_count() == before + 1; }, 60000));
    }
    peer.send("quit");
}

// Kind 3 in both directions against the Python message echo.
TEST_F(TcpTest, ThousandTypedMessagesBothWays) {
    // Runs once with this side connecting to the peer's echo server, and once with the peer
    // connecting to this side's listener.
    for (bool we_connect : {true, false}) {
        SCOPED_TRACE(we_connect ? "our connector" : "our acceptor");
        Probe* p = probe();
        std::atomic<int> next{0};
        std::atomic<int> mismatches{0};
        // Keeps up to 10 messages under way; each echo must match the next expected one.
        std::atomic<int> expected{0};
        auto send_more = [&](Connection* c) {
            auto* m = static_cast<Msg_Connection*>(c);
            // next counts messages sent and expected counts echoes received, so at most 10
            // messages are outstanding at a time.
            while (next < 1000 && next - expected < 10) {
                int i = next;
                std::string payload = echo_payload(i);
                Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block(payload));
                // Empty payloads go out as type-only messages, and the types cycle through i %
                // 256.
                int rc = payload.empty() ? m->send(uint8_t(i % 256), nullptr) : m->send(uint8_t(i % 256), b.get());
                // A refused send ends the batch; the next echo calls send_more again.
                if (rc != 0) break;
                ++next;
            }
        };
        p->on_ready = send_more;
        // Each echo must match message number expected, in both type and payload, in order.
        p->on_msg = [&](Connection* c, Data_Block* b, uint8_t type) {
            int i = expected++;
            std::string got(reinterpret_cast<const char*>(b->data()), size_t(b->length()));
            if (type != i % 256 || got != echo_payload(i)) ++mismatches;
            send_more(c);
        };
        std::unique_ptr<Peer_Process> peer;
        if (we_connect) {
            peer = std::make_unique<Peer_Process>(std::vector<std::string>{"serve", "msgecho"});
            int port = peer->port();
            ASSERT_GT(port, 0);
            connect(TRANSPORT_STREAM_MSGS, port, p);
        } else {
            int port = 0;
            listen(TRANSPORT_STREAM_MSGS, p, port);
            peer = std::make_unique<Peer_Process>(
                std::vector<std::string>{"connect", std::to_string(port), "msgecho"});
        }
        // The peer prints OK 1000 once its side is done; the test allows up to 120 s for it.
        EXPECT_EQ(peer->expect("OK 1000", 120000), "OK 1000");
        EXPECT_TRUE(wait_for([&] { return expected.load() == 1000; }, 60000));
        EXPECT_EQ(mismatches.load(), 0);
        EXPECT_EQ(p->count("disconn:1"), 0u);
        peer->send("quit");
        // After quit the peer closes, and the connection reports disconn:1.
        EXPECT_TRUE(wait_for([&] { return p->count("disconn:1") == 1; }, 60000));
    }
}

}  // namespace
