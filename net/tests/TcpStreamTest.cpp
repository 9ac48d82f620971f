/*
 * Drives the TCP connection stacks end to end against a separate peer process that obeys text
 * commands such as "pause", "resume", "send", "reset" and "close". Each test starts a
 * Peer_Process, learns its port and connects through the fixture on the engine thread. It then
 * waits for the Probe to log "cfm:ok:state1" before taking the connection, and calls connection
 * methods only inside on_engine. A peer receive buffer of 4096 bytes, a paused peer and
 * small_send_buffer together keep the socket from draining, so later sends must queue inside the
 * connection or be refused. Outcomes are read back on the test thread through the Probe's
 * mutex-guarded records, polled with wait_for.
 */
#include <fcntl.h>
#include <netinet/tcp.h>

#include "Tcp_Test_Support.h"

namespace {

// Shrinks the kernel send buffer to 4096 bytes so that, while the peer is paused, one large write
// fills the socket and further sends pile up in the connection's own queue.
void small_send_buffer(Connection* c) {
    int size = 4096;
    c->set_option(SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Frames of a block stream: the bodies in order.
std::vector<std::string> split_frames(const std::string& wire) {
    // Each frame is a two-byte big-endian length followed by that many body bytes; for example
    // "\x00\x04\x01xyz" yields one body "\x01xyz".
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 2 <= wire.size()) {
        // Both bytes go through uint8_t first so that values above 127 are not sign-extended;
        // 0x01,0x2C gives 300.
        size_t len = (size_t(uint8_t(wire[at])) << 8) | uint8_t(wire[at + 1]);
        // A frame whose body is cut short ends the parse, and any trailing partial frame is
        // ignored.
        if (at + 2 + len > wire.size()) break;
        out.push_back(wire.substr(at + 2, len));
        at += 2 + len;
    }
    return out;
}

TEST_F(TcpTest, QueuesWhileThePeerDoesNotRead) {
    // The peer records what it receives; its 4096-byte receive buffer and the "pause" below keep
    // it from reading.
    Peer_Process peer({"serve", "--rcvbuf", "4096", "record"});
    int port = peer.port();
    peer.send("pause");
    Probe* p = probe();
    connect(TRANSPORT_STREAM_MSGS, port, p);
    // The Probe notes the confirmation only after it holds the connection, so conn() is valid once
    // this succeeds.
    ASSERT_TRUE(wait_for([&] { return p->count("cfm:ok:state1") == 1; }, 60000));
    auto* conn = static_cast<Msg_Connection*>(p->conn());
    small_send_buffer(conn);
    // One in flight, 20 queued, then refused.
    std::vector<int> results = on_engine([&] {
        std::vector<int> rc;
        // Twenty-two 30000-byte messages with types 0 to 21; the last send is expected to return
        // -1 and all others 0.
        for (int i = 0; i < 22; ++i) {
            Ref<Data_Block> b = Ref<Data_Block>::adopt(pattern_block(i, 30000));
            rc.push_back(conn->send(uint8_t(i), b.get()));
        }
        return rc;
    });
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 21);
    EXPECT_EQ(results.back(), -1);
    peer.send("resume");
    // After "resume" each accepted message is reported by its own on_sent call.
    ASSERT_TRUE(wait_for([&] { return p->sent_count() == 21; }, 60000)) << p->sent_count();
    {
        std::lock_guard g(p->mu);
        for (int i = 0; i < 21; ++i) {
            // Each report counts one block and only the 30000 payload bytes, not the frame's
            // length header or type byte.
            EXPECT_EQ(p->sent[size_t(i)], std::make_pair(1, 30000)) << i;
            // Reports come back in send order, so the type of report i is i.
            EXPECT_EQ(p->sent_types[size_t(i)], i);
        }
    }
    // A graceful close lets the queued messages drain, after which the peer sees end of file.
    on_engine([&] { return conn->close(true, true); });
    // Each frame body is the type byte followed by the payload, which the loop below rebuilds from
    // the same pattern.
    std::vector<std::string> frames = split_frames(peer.read_until_eof());
    peer.send("close");
    ASSERT_EQ(frames.size(), 21u);
    for (int i = 0; i < 21; ++i) {
        Ref<Data_Block> b = Ref<Data_Block>::adopt(pattern_block(i, 30000));
        std::string expected(1, char(i));
        expected.append(reinterpret_cast<char*>(b->data()), 30000);
        EXPECT_EQ(frames[size_t(i)], expected);
    }
    // The graceful close is reported once, with reason 0.
    EXPECT_TRUE(wait_for([&] { return p->count("disconn:0") == 1; }, 60000));
}

// Batches written in parts are completed and reported once, whole.
TEST_F(TcpTest, ExtendedStreamCompletesPartialWrites) {
    // With --count the peer reports the total it received, checked by the "COUNT" line below.
    Peer_Process peer({"serve", "--rcvbuf", "4096", "--count", "record"});
    int port = peer.port();
    peer.send("pause");
    Probe* p = probe();
    connect(TRANSPORT_STREAM_EX, port, p);
    ASSERT_TRUE(wait_for([&] { return p->count("cfm:ok:state1") == 1; }, 60000));
    Connection* conn = p->conn();
    small_send_buffer(conn);
    std::vector<int> results = on_engine([&] {
        std::vector<int> rc;
        // The three 1000-byte blocks of batch i start at i*3000, +1000 and +2000, so consecutive
        // batches continue one pattern stream.
        for (int i = 0; i < 21; ++i) {
            Ref<Data_Block> a = Ref<Data_Block>::adopt(pattern_block(i * 3000, 1000));
            Ref<Data_Block> b = Ref<Data_Block>::adopt(pattern_block(i * 3000 + 1000, 1000));
            Ref<Data_Block> c = Ref<Data_Block>::adopt(pattern_block(i * 3000 + 2000, 1000));
            Data_Block* batch[3] = {a.get(), b.get(), c.get()};
            rc.push_back(conn->send(batch, 3));
        }
        return rc;
    });
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 20);  // the batch in flight counts
    EXPECT_EQ(results.back(), -1);
    peer.send("resume");
    ASSERT_TRUE(wait_for([&] { return p->sent_count() == 20; }, 60000));
    {
        std::lock_guard g(p->mu);
        // Every batch is reported once as a whole: 3 blocks and 3000 bytes, never as its partial
        // writes.
        for (auto& s : p->sent) EXPECT_EQ(s, std::make_pair(3, 3000));
    }
    on_engine([&] { return conn->close(true, false); });
    // Twenty accepted batches of 3000 bytes give the 60000 bytes the peer counts.
    EXPECT_EQ(peer.expect("COUNT"), "COUNT 60000 ok");
}

TEST_F(TcpTest, ExactReceiveAcrossPieces) {
    Peer_Process peer({"serve", "record"});
    int port = peer.port();
    Probe* p = probe();
    std::string got_first, got_rest;
    // Runs inside adopt, during the connect confirmation, before any peer data arrives.
    p->on_ready = [&](Connection* c) {
        Ref<Data_Block> b = Ref<Data_Block>::adopt(new Data_Block(4096));
        // The first exact receive asks for all 4096 bytes; while it is pending a second recv_exact
        // is refused with -1.
        EXPECT_EQ(static_cast<Stream_Connection_Ex*>(c)->recv_exact(b.get()), 0);
        EXPECT_EQ(c->recv(b.get()), 0);  // pending: no effect
        EXPECT_EQ(static_cast<Stream_Connection_Ex*>(c)->recv_exact(b.get()), -1);
    };
    // The first message is the full 4096 bytes; the callback then asks for exactly 904 more, which
    // is 5000 minus 4096.
    p->on_msg = [&](Connection* c, Data_Block* b, uint8_t) {
        if (got_first.empty()) {
            got_first.assign(reinterpret_cast<char*>(b->data()), size_t(b->length()));
            Ref<Data_Block> rest = Ref<Data_Block>::adopt(new Data_Block(904));
            static_cast<Stream_Connection_Ex*>(c)->recv_exact(rest.get());
        } else {
            got_rest.assign(reinterpret_cast<char*>(b->data()), size_t(b->length()));
        }
    };
    connect(TRANSPORT_STREAM_EX, port, p);
    ASSERT_EQ(peer.expect("CONN"), "CONN");
    std::string all;
    // Five 1000-byte pieces, 'a' through 'e', are sent separately with 20 ms gaps so that the 5000
    // bytes arrive over several reads.
    for (int i = 0; i < 5; ++i) {
        std::string piece(1000, char('a' + i));
        all += piece;
        peer.send("send " + Peer_Process::hex(piece));
        EXPECT_EQ(peer.expect("DONE"), "DONE send");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(wait_for([&] { return p->msg_count() == 2; }, 60000));
    // 4096 bytes span four whole pieces plus 96 bytes of 'e', and the remaining 904 are all 'e'.
    EXPECT_EQ(got_first, all.substr(0, 4096));
    EXPECT_EQ(got_rest, all.substr(4096));
    peer.send("quit");
}

TEST_F(TcpTest, RateRefusalLeavesTheConnectionUsable) {
    Peer_Process peer({"serve", "record"});
    int port = peer.port();
    Probe* p = probe();
    connect(TRANSPORT_STREAM_MSGS, port, p);
    ASSERT_TRUE(wait_for([&] { return p->count("cfm:ok:state1") == 1; }, 60000));
    auto* conn = static_cast<Msg_Connection*>(p->conn());
    // The manager is kept until TearDown, which releases it on the engine thread.
    auto* mgr = keep(new Token_Bucket_Mgr(et.engine));
    Token_Bucket* bucket = nullptr;
    Token_Bucket* account = nullptr;  // never refills: counts what was charged
    // Tries one reliable send of type 1 and one unreliable send of type 2 that may wait up to 5
    // seconds, returning both results.
    auto try_sends = [&] {
        Ref<Data_Block> payload = Ref<Data_Block>::adopt(make_block("xyz"));
        Time_Value wait = Time_Value::from_sec(5);
        int plain = conn->send(1, payload.get());
        int timed = conn->send_unreliable(2, payload.get(), &wait);
        return std::make_pair(plain, timed);
    };
    EXPECT_EQ(on_engine([&] {
                  // 80 bits a second: a message's 48 bits take 0.6 s to come back, so both
                  // sends below find the bucket empty however slowly this thread runs.
                  bucket = mgr->add_bucket(80, 800);
                  // A second bucket that starts full and never refills, so its shortfall shows
                  // what was charged.
                  account = mgr->add_bucket(0, 1e6);
                  conn->set_token_bucket_mgr(mgr);
                  conn->set_charge_data(true);
                  // Drains whatever the bucket has refilled, so both sends start from an empty
                  // bucket.
                  bucket->consume(bucket->refill());
                  return try_sends();
              }),
              std::make_pair(-1, -1));
    // Waits until 96 tokens are available, the bits of two 6-byte frames, so both sends of the
    // next try can pass.
    ASSERT_TRUE(wait_for([&] { return on_engine([&] { return bucket->refill() >= 96; }); }, 60000));
    EXPECT_EQ(on_engine(try_sends), std::make_pair(0, 0));
    std::string wire;
    // One write may show up as several "DATA" lines, so lines are gathered until both 6-byte
    // frames are in.
    while (wire.size() < 12) {
        std::string l = peer.expect("DATA ");
        ASSERT_FALSE(l.empty());
        wire += Peer_Process::unhex(l.substr(5));
    }
    // Each frame has length 4: the type byte followed by "xyz".
    EXPECT_EQ(wire, std::string("\x00\x04\x01xyz\x00\x04\x02xyz", 12));
    // Bytes written were charged: 2 x 6 bytes.
    EXPECT_EQ(on_engine([&] { return account->get_tokens(); }), 1e6 - 96);
    peer.send("quit");
}

TEST_F(TcpTest, TenMegabytesToASlowReader) {
    Peer_Process peer({"serve", "--rcvbuf", "8192", "--count", "record"});
    int port = peer.port();
    Probe* p = probe();
    const int64_t total = 10 * 1024 * 1024;
    const int32_t chunk = 60000;
    int64_t offset = 0;
    // Runs when the connection is ready and after each on_sent. The offset moves only when a send
    // is accepted, so a refused chunk is tried again on the next report. Once all bytes are out,
    // it closes gracefully.
    auto send_next = [&](Connection* c) {
        if (offset >= total) {
            c->close(true, true);
            return;
        }
        // Chunks are 60000 bytes; after 174 full chunks the last one is 10485760 minus 10440000,
        // or 45760 bytes.
        int32_t n = int32_t(std::min<int64_t>(chunk, total - offset));
        // The pattern starts at the stream offset, so the peer sees one continuous pattern.
        Ref<Data_Block> b = Ref<Data_Block>::adopt(pattern_block(offset, n));
        if (c->send(b.get()) == 0) offset += n;
    };
    p->on_ready = send_next;
    p->on_sent_hook = send_next;
    connect(TRANSPORT_STREAM_EX, port, p);
    // A slow reader with an 8192-byte buffer gets 120 seconds to take all 10 MiB.
    EXPECT_EQ(peer.expect("COUNT", 120000), "COUNT 10485760 ok");
    peer.send("close");
    EXPECT_TRUE(wait_for([&] { return p->count("disconn:0") == 1; }, 60000));
    // Checked again after the wait so that a second disconnect report would fail the test.
    EXPECT_EQ(p->count("disconn:0"), 1u);
}

// Peer close, reset and our graceful close, on each stack.
TEST_F(TcpTest, DisconnectionReasons) {
    struct Case {
        const char* what;
        int kind;
        const char* peer_command;  // null: we close gracefully
        // The reason on_disconn must report: 1 when the peer closes, 2 when it resets, 0 for our
        // own graceful close.
        int reason;
    };
    const Case cases[] = {
        {"peer closes a stream", TRANSPORT_TCP_STREAM, "close", 1},
        {"peer closes a message stack", TRANSPORT_STREAM_MSGS, "close", 1},
        {"peer resets", TRANSPORT_TCP_STREAM, "reset", 2},
        {"peer resets a block stack", TRANSPORT_STREAM_BLOCKS, "reset", 2},
        {"we close gracefully", TRANSPORT_TCP_STREAM, nullptr, 0},
    };
    // Each case uses its own peer process and Probe, so log counts never mix between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer_Process peer({"serve", "record"});
        int port = peer.port();
        Probe* p = probe();
        connect(c.kind, port, p);
        ASSERT_EQ(peer.expect("CONN"), "CONN");
        ASSERT_TRUE(wait_for([&] { return p->count("cfm:ok:state1") == 1; }, 60000));
        if (c.peer_command) {
            peer.send(c.peer_command);
            // The wait passes only when exactly one report with this case's reason has arrived.
            ASSERT_TRUE(wait_for([&] { return p->count("disconn:" + std::to_string(c.reason)) == 1; }, 60000));
            // Sending afterwards neither raises SIGPIPE nor reports again.
            on_engine([&] {
                Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("late"));
                return p->conn()->send(b.get());
            });
            // Gives a late send time to cause a second disconnect report, if it were going to.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Exactly one report across all three reasons, whatever the case.
            EXPECT_EQ(p->count("disconn:0") + p->count("disconn:1") + p->count("disconn:2"), 1u);
            EXPECT_EQ(on_engine([&] { return p->conn()->get_state(); }), CONN_CLOSED);
        } else {
            EXPECT_EQ(on_engine([&] { return p->conn()->close(true, true); }), 0);
            // A second close on a connection already closing is refused.
            EXPECT_EQ(on_engine([&] { return p->conn()->close(true, true); }), -1);
            EXPECT_EQ(peer.expect("EOF"), "EOF");
            peer.send("close");
            // Our graceful close is reported with reason 0 only after the peer answers the end of
            // file by closing.
            ASSERT_TRUE(wait_for([&] { return p->count("disconn:0") == 1; }, 60000));
        }
        peer.send("quit");
    }
}

TEST_F(TcpTest, GracefulCloseSendsEverythingAccepted) {
    for (int kind : {TRANSPORT_STREAM_MSGS, TRANSPORT_STREAM_EX}) {
        SCOPED_TRACE(kind);
        // Taken before the peer and connection exist, so the check at the end shows that every
        // socket they opened was released.
        int fds_before = open_fd_count();
        {
        Peer_Process peer({"serve", "--rcvbuf", "4096", "record"});
        int port = peer.port();
        peer.send("pause");
        Probe* p = probe();
        connect(kind, port, p);
        ASSERT_TRUE(wait_for([&] { return p->count("cfm:ok:state1") == 1; }, 60000));
        Connection* conn = p->conn();
        small_send_buffer(conn);
        int accepted = on_engine([&] {
            int n = 0;
            // Fifty 20000-byte sends against a paused peer; only some are accepted.
            for (int i = 0; i < 50; ++i) {
                Ref<Data_Block> b = Ref<Data_Block>::adopt(pattern_block(i, 20000));
                if (conn->send(b.get()) == 0) ++n;
            }
            // Closing while data is still queued succeeds and leaves the accepted data to drain.
            EXPECT_EQ(conn->close(true, true), 0);
            return n;
        });
        // The message stack accepts one more send than the extended stream.
        EXPECT_EQ(accepted, kind == TRANSPORT_STREAM_MSGS ? 21 : 20);
        peer.send("resume");
        // The message stack writes length-prefixed frames, while the extended stream writes the
        // raw bytes, hence the two checks below.
        std::string wire = peer.read_until_eof();
        if (kind == TRANSPORT_STREAM_MSGS) {
            EXPECT_EQ(split_frames(wire).size(), size_t(accepted));
        } else {
            EXPECT_EQ(wire.size(), size_t(accepted) * 20000);
        }
        peer.send("close");
        ASSERT_TRUE(wait_for([&] { return p->count("disconn:0") == 1; }, 60000));
        // Each accepted send is reported exactly once, even though the close came first.
        EXPECT_EQ(p->sent_count(), size_t(accepted));
        // Drops the Probe's references on the engine thread so the connection and its socket can
        // go away before the count check.
        on_engine([&] {
            p->release_all();
            return 0;
        });
        peer.send("quit");
        }
        // Open descriptors must fall back to the starting count, which proves no socket outlived
        // its connection.
        EXPECT_TRUE(wait_for([&] { return open_fd_count() <= fds_before; }, 60000)) << open_fd_count();
    }
}


// The engine stops while a graceful close still waits for the peer to read: the
// connection ends then, its handlers hear reason 2, and no socket outlives it. The
// close comes within the connect confirmation, as a one-message sender's does, so
// the connection was never started.
TEST_F(TcpTest, EngineStopEndsAGracefulCloseInProgress) {
    int fds_before = open_fd_count();
    {
        Peer_Process peer({"serve", "--rcvbuf", "4096", "record"});
        int port = peer.port();
        peer.send("pause");
        Probe* p = probe();
        // Runs during the connect confirmation, so the sends and the close happen before the
        // connection is started.
        p->on_ready = [](Connection* c) {
            small_send_buffer(c);
            for (int i = 0; i < 50; ++i) {
                Ref<Data_Block> b = Ref<Data_Block>::adopt(pattern_block(i, 20000));
                c->send(b.get());
            }
            EXPECT_EQ(c->close(true, true), 0);
        };
        connect(TRANSPORT_STREAM_MSGS, port, p);
        ASSERT_TRUE(wait_for([&] { return p->count("cfm:ok:state1") == 1; }, 60000));
        // Hands the Probe's references back on the engine thread.
        on_engine([&] {
            // Only the connection's own references are left.
            std::vector<Connection*> held;
            {
                std::lock_guard g(p->mu);
                held.swap(p->conns);
            }
            for (Connection* c : held) c->remove_ref();
            return 0;
        });
        // Succeeds only if the engine finished within the stop limit. Afterwards TearDown's
        // on_engine calls fail to post and run on this thread instead.
        EXPECT_TRUE(et.stop());
        // The unfinished graceful close was ended by the stop and reported once with reason 2.
        EXPECT_EQ(p->count("disconn:2"), 1u);
        peer.send("quit");
    }
    EXPECT_TRUE(wait_for([&] { return open_fd_count() <= fds_before; }, 60000)) << open_fd_count();
}

TEST_F(TcpTest, BareStreamUnreadAndIdleClose) {
    Peer_Process peer({"serve", "record"});
    int port = peer.port();
    Probe* p = probe();
    p->on_ready = [&](Connection* c) {
        // A send with no blocks is refused.
        EXPECT_EQ(c->send(nullptr, 0), -1);
        Ref<Data_Block> a = Ref<Data_Block>::adopt(make_block("AAA"));
        Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("BB"));
        Data_Block* both[2] = {a.get(), b.get()};
        // The two pushed-back blocks are delivered as separate messages, before anything the peer
        // sends.
        EXPECT_EQ(static_cast<Stream_Connection*>(c)->unread(both, 2), 0);
    };
    connect(TRANSPORT_TCP_STREAM, port, p);
    ASSERT_EQ(peer.expect("CONN"), "CONN");
    // Both unread blocks arrive as messages without any data from the peer.
    ASSERT_TRUE(wait_for([&] { return p->msg_count() == 2; }, 60000));
    peer.send("send " + Peer_Process::hex("hello"));
    ASSERT_TRUE(wait_for([&] { return p->msg_count() == 3; }, 60000));
    EXPECT_EQ(p->msgs[0].bytes, "AAA");
    EXPECT_EQ(p->msgs[1].bytes, "BB");
    EXPECT_EQ(p->msgs[2].bytes, "hello");
    // The connection behind the bare stream kind is checked through its concrete type.
    EXPECT_STREQ(on_engine([&] { return dynamic_cast<TCP_Stream_Connection_Reactor_Impl*>(p->conn())->description(); }),
                 "TCP stream connection");

    // A connection never opened leaves its handle alone when closed.
    int pair[2];
    // A local socket pair stands in for a connected handle; the check below shows the connection
    // leaves it open.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    on_engine([&] {
        Ref<Connection_Creator> creator = Ref<Connection_Creator>::adopt(new TCP_Msg_Blk_Conn_Creator);
        Ref<TCP_Conn_Init_Reactor_Impl> info = Ref<TCP_Conn_Init_Reactor_Impl>::adopt(new TCP_Conn_Init_Reactor_Impl(pair[0]));
        // Built from the handle but never opened, so the connection is still idle.
        Connection* c = creator->create(info.get(), Net_Domain(1), et.engine, disp);
        EXPECT_EQ(c->get_state(), CONN_IDLE);
        // The first close succeeds and a repeated close is refused.
        EXPECT_EQ(c->close(), 0);
        EXPECT_EQ(c->close(), -1);
        c->remove_ref();
        return 0;
    });
    // F_GETFD succeeding shows pair[0] is still an open descriptor after the connection was closed
    // and released.
    EXPECT_NE(fcntl(pair[0], F_GETFD), -1);
    close(pair[0]);
    close(pair[1]);
    peer.send("quit");
}

// A batch that waited longer than its limit is dropped when its turn comes.
TEST_F(TcpTest, ExpiredBlocksAreDropped) {
    Peer_Process peer({"serve", "--rcvbuf", "4096", "record"});
    int port = peer.port();
    peer.send("pause");
    Probe* p = probe();
    connect(TRANSPORT_STREAM_BLOCKS, port, p);
    ASSERT_TRUE(wait_for([&] { return p->count("cfm:ok:state1") == 1; }, 60000));
    auto* conn = static_cast<Block_Connection*>(p->conn());
    small_send_buffer(conn);
    on_engine([&] {
        Ref<Data_Block> a = Ref<Data_Block>::adopt(pattern_block(0, 60000));
        Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block("expired"));
        Ref<Data_Block> c = Ref<Data_Block>::adopt(make_block("kept"));
        // A zero time limit, so the block expires as soon as any time passes before its turn.
        Time_Value none = Time_Value::zero;
        // The 60000-byte block fills the 4096-byte send buffer of a paused peer, so the next two
        // blocks wait in the queue.
        EXPECT_EQ(conn->send(a.get()), 0);
        EXPECT_EQ(conn->send_unreliable(b.get(), &none), 0);
        EXPECT_EQ(conn->send(c.get()), 0);
        return 0;
    });
    // Waiting 100 ms puts the queued unreliable block past its zero limit before the peer reads
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.send("resume");
    // Only the first block and "kept" are reported sent; the expired block is never written.
    ASSERT_TRUE(wait_for([&] { return p->sent_count() == 2; }, 60000));
    on_engine([&] { return conn->close(true, false); });
    std::vector<std::string> frames = split_frames(peer.read_until_eof());
    peer.send("close");
    // The wire carries just the 60000-byte block and "kept", in that order.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 60000u);
    EXPECT_EQ(frames[1], "kept");
}

}  // namespace
