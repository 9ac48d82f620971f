// The HTTPS CONNECT tunnel against tinyproxy and a scripted proxy that relays
// to our own acceptors.
#include <chrono>

#include "Tcp_Test_Support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A socket bound to a free port of 127.0.0.1; the caller closes it.
int bound_socket(int type, int& port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in sa lets the kernel pick a free port. getsockname then reads the chosen port back
    // in network byte order, and ntohs converts it for the caller.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// A TCP port that was free a moment ago and has no listener.
int closed_tcp_port() {
    int port = 0;
    // The socket is bound but never listens, and it is closed at once. The port is left with no
    // listener, so a connection attempt to it finds nobody unless something else takes the port
    // meanwhile.
    close(bound_socket(SOCK_STREAM, port));
    return port;
}

double seconds_since(Clock::time_point start) {
    // Elapsed time on the monotonic clock as fractional seconds, for comparing against limits such
    // as 4.9 or 60.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the accepting side sends first: 10 bytes on the wire for every kind.
std::string greeting(int kind) {
    // exchange() counts payload bytes, not wire bytes, so its expected total starts from
    // greeting(kind).size(): 10 for the stream kind, 8 for blocks and 7 for messages.
    if (kind == TRANSPORT_STREAM_EX) return "0123456789";
    if (kind == TRANSPORT_STREAM_BLOCKS) return "greeting";  // + 2 length bytes
    return "abcdefg";                                        // + type byte + 2 length bytes
}
// The type byte the target puts on its greeting over message connections. exchange() checks that
// the first message arrives with this type.
constexpr uint8_t kGreetingType = 7;

std::string payload(int i) {
    // The length 1 + (i * 37) % 3000 varies from 1 to 3000 bytes: i = 0 gives 1, i = 1 gives 38, i
    // = 99 gives 664. Byte j is (i + j) % 251, so content depends on both the index and the
    // position, and a lost or reordered message shows as a mismatch.
    std::string s(size_t(1 + (i * 37) % 3000), '\0');
    for (size_t j = 0; j < s.size(); ++j) s[j] = char((i + int(j)) % 251);
    return s;
}

void send_on(Connection* c, int kind, uint8_t type, const std::string& bytes) {
    Data_Block* b = make_block(bytes);
    // Only message connections carry a type byte, through the Msg_Connection overload. The other
    // kinds send the bytes alone, and type is not used.
    if (kind == TRANSPORT_STREAM_MSGS)
        static_cast<Msg_Connection*>(c)->send(type, b);
    else
        c->send(b);
    // Drops the reference this function got from make_block once send has returned.
    b->remove_ref();
}

// A fixture that adds tunnel connectors, an echoing target acceptor and a lock-step exchange check
// on top of TcpTest's engine thread and probes.
class TunnelTest : public TcpTest {
protected:
    // A tunnel connector of the kind through 127.0.0.1:proxy_port (0: direct).
    Connector* tunnel(int kind, int proxy_port, const char* user_pass, int target_port, Probe* p) {
        // Runs on the engine thread. A proxy_port of 0 passes a null proxy address, so the
        // connector goes straight to the target. connect must return 0 at once; the outcome
        // arrives later in the probe's log as a cfm entry.
        return on_engine([&] {
            INet_Addr proxy(uint16_t(proxy_port), "127.0.0.1");
            Connector* c = keep(create_tunnel_connector(kind, proxy_port ? &proxy : nullptr, user_pass,
                                                        Net_Domain(1), et.engine, disp));
            EXPECT_NE(c, nullptr);
            if (c) {
                EXPECT_EQ(c->connect(INet_Addr(uint16_t(target_port), "127.0.0.1"), p, nullptr, Net_Addr::any(),
                                     false),
                          0);
            }
            return c;
        });
    }

    // The accepting side of the kind: greets every new connection, then
    // echoes what it receives.
    int target(int kind) {
        Probe* server = probe();
        // Kept only so that a failed exchange can report how many bytes the target received.
        last_server = server;
        // The greeting goes out as soon as the connection is ready, before any echo. exchange()
        // relies on that order by waiting for the greeting before its first send.
        server->on_ready = [kind](Connection* c) { send_on(c, kind, kGreetingType, greeting(kind)); };
        server->on_msg = [kind](Connection* c, Data_Block* b, uint8_t type) {
            // Echoes each block with the type it arrived with, so on message connections the type
            // byte also makes the round trip.
            send_on(c, kind, type, std::string(reinterpret_cast<const char*>(b->data()), size_t(b->length())));
        };
        int port = 0;
        on_engine([&] {
            Acceptor* a = keep(create_tunnel_acceptor(kind, Net_Domain(1), et.engine, disp));
            // Binds port 0 so the system picks one. The chosen port is read back and returned for
            // the client to dial.
            EXPECT_EQ(a->open(INet_Addr(0, "127.0.0.1"), server, true, 128), 0);
            INet_Addr local;
            a->get_local_addr(local);
            port = local.get_port();
            return 0;
        });
        return port;
    }

    Probe* last_server = nullptr;
    // The object count FactoryTable records before it builds anything. It is stored in the fixture
    // so that the test thread can compare against it after on_engine returns.
    uint32_t baseline_objects = 0;

    // Sums payload bytes under the probe's mutex, because the engine thread appends to msgs while
    // the test thread polls. Message boundaries are ignored, which suits the stream kind, whose
    // data may arrive split.
    static size_t received_bytes(Probe* p) {
        std::lock_guard g(p->mu);
        size_t n = 0;
        for (auto& m : p->msgs) n += m.bytes.size();
        return n;
    }

    // Waits for the confirmation, checks that the greeting is the first data,
    // then sends n messages, each once the echo of all before has come back,
    // and checks what came back.
    void exchange(Probe* client, int kind, int n) {
        // The log size in the failure text shows how far the connection got.
        ASSERT_TRUE(wait_for([&] { return client->count("cfm:ok:state1") == 1; }, 60000)) << client->log_copy().size();
        EXPECT_EQ(on_engine([&] { return client->conn()->get_transport_kind(); }), kind);
        // sent and expected are shared_ptrs because step is copied into the on_msg callback and
        // also called directly. Every copy must update the same counters.
        auto sent = std::make_shared<int>(0);
        // The number of bytes the client should hold once every echo so far has arrived. Starting
        // at the greeting size holds back the first payload until the greeting is in.
        auto expected = std::make_shared<size_t>(greeting(kind).size());
        // The probe counts a message after its callback, so the one in hand is added here.
        auto step = [this, client, kind, n, sent, expected](Connection* c, size_t in_hand) {
            // This is the lock-step rule: send only when the bytes received plus the block now in
            // the callback equal expected. Example for messages: the 7-byte greeting arrives, 7 ==
            // 7, so payload(0) of 1 byte goes out and expected becomes 8. Nothing more is sent
            // until that 1-byte echo brings the total to 8. A stream echo that arrives split
            // leaves the total short, so nothing is sent until the rest comes.
            if (*sent >= n || received_bytes(client) + in_hand != *expected) return;
            std::string p = payload(*sent);
            *expected += p.size();
            send_on(c, kind, uint8_t(*sent), p);
            ++*sent;
        };
        on_engine([&] {
            client->on_msg = [step](Connection* c, Data_Block* b, uint8_t) { step(c, size_t(b->length())); };
            // This direct call with nothing in hand covers a greeting that arrived before on_msg
            // was set. If the greeting has not arrived yet, the call sends nothing and the
            // greeting's callback starts the chain.
            step(client->conn(), 0);
            return 0;
        });
        std::string all;
        for (int i = 0; i < n; ++i) all += payload(i);
        size_t total = greeting(kind).size() + all.size();
        // Waiting for at least the total works for every kind, whether the data arrives merged or
        // split.
        bool done = wait_for([&] { return received_bytes(client) >= total; }, 60000);
        // on_msg is cleared before the ASSERT below can return early, so that no late callback
        // sends more or changes the shared counters.
        on_engine([&] {
            client->on_msg = nullptr;
            return 0;
        });
        ASSERT_TRUE(done) << received_bytes(client) << " of " << total << ", target got "
                          << (last_server ? received_bytes(last_server) : 0) << " sent " << *sent;
        // Locks msgs while they are read, because engine callbacks may still append.
        std::lock_guard g(client->mu);
        // Stream deliveries can be split or merged, so only the concatenation is compared: the
        // first 10 bytes are the greeting, and the rest must be every payload in order.
        if (kind == TRANSPORT_STREAM_EX) {
            std::string got;
            for (auto& m : client->msgs) got += m.bytes;
            EXPECT_EQ(got.substr(0, 10), greeting(kind));
            EXPECT_TRUE(got.substr(10) == all);
            return;
        }
        // Block and message kinds keep boundaries: one delivery for the greeting and one for each
        // payload, n + 1 in all.
        ASSERT_EQ(client->msgs.size(), size_t(n + 1));
        EXPECT_EQ(client->msgs[0].bytes, greeting(kind));
        if (kind == TRANSPORT_STREAM_MSGS) {
            EXPECT_EQ(client->msgs[0].type, kGreetingType);
        }
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(client->msgs[size_t(i) + 1].bytes == payload(i)) << i;
            if (kind == TRANSPORT_STREAM_MSGS) {
                // Types were sent as uint8_t(i), so i % 256 comes back, which equals i for the n
                // of at most 100 used here.
                EXPECT_EQ(client->msgs[size_t(i) + 1].type, i % 256) << i;
            }
        }
    }
};

TEST_F(TunnelTest, ConnectTextAndReplyEnd) {
    INet_Addr target(4321, "10.1.2.3");
    // With empty credentials the Proxy-Authorization line is left out. When the line is present,
    // it has no space after the colon.
    EXPECT_EQ(HTTPS_Tunnel_Connector::connect_request(target, ""),
              "CONNECT 10.1.2.3:4321 HTTP/1.1\r\nHost: 10.1.2.3:4321\r\n\r\n");
    EXPECT_EQ(HTTPS_Tunnel_Connector::connect_request(target, "YWI6Yw=="),
              "CONNECT 10.1.2.3:4321 HTTP/1.1\r\nHost: 10.1.2.3:4321\r\nProxy-Authorization:Basic YWI6Yw==\r\n\r\n");
    // Credentials far beyond 72 bytes are carried whole.
    std::string long_pass(300, 'p');
    // Built on the engine thread with a null proxy address, only to read the encoded form of the
    // user:pass text.
    std::string credentials = on_engine([&] {
        auto* c = new HTTPS_Tunnel_Connector(nullptr, ("u:" + long_pass).c_str(), Net_Domain(1), et.engine, disp,
                                             nullptr);
        std::string text = c->credentials();
        c->remove_ref();
        return text;
    });
    std::string request = HTTPS_Tunnel_Connector::connect_request(target, credentials);
    // (302 + 2) / 3 * 4 = 404 is the Base64 length of the 302-byte "u:" plus 300 'p' text, so none
    // of it was cut.
    EXPECT_EQ(credentials.size(), size_t((302 + 2) / 3 * 4));
    EXPECT_NE(request.find("Basic " + credentials + "\r\n\r\n"), std::string::npos);

    // from is the offset where scanning starts. end is the offset where the \r\n\r\n that closes
    // the reply begins, or -1 if none has arrived. status is the code read for 200 and 407 replies
    // and 0 otherwise, as in the 401 case. Example: "HTTP/1.1 200 Connection established" is 35
    // characters, so end is 35. Bytes after the blank line do not move end. In the last case,
    // scanning from 15 skips the terminator at 14 and finds the next one at 32.
    struct Case {
        std::string reply;
        int32_t from, end, status;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 0, 35, 200},
        {"HTTP/1.0 200 OK\r\n\r\n0123456789", 0, 15, 200},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nA: b\r\n\r\n", 0, 48, 407},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", 0, 25, 0},
        {"HTTP/1.1 200 Connection established\r\n\r", 0, -1, 0},
        {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n", 0, 12, 0},  // an end before offset 12 does not count
        {"HTTP/1.0 200", 0, -1, 0},
        {"", 0, -1, 0},
        {"HTTP/1.0 407 x\r\n\r\nHTTP/1.0 407 y\r\n\r\n", 15, 32, 407},
    };
    for (auto& k : cases) {
        auto scan = HTTPS_Tunnel_Connector::scan_reply(reinterpret_cast<const uint8_t*>(k.reply.data()),
                                                       int32_t(k.reply.size()), k.from);
        EXPECT_EQ(scan.end, k.end) << k.reply;
        EXPECT_EQ(scan.status, k.status) << k.reply;
    }
}

TEST_F(TunnelTest, KindsThroughTinyproxy) {
    // A port of 0 or less means the helper did not come up, and the test stops.
    Peer_Process proxy({"tinyproxy"}, "proxy_peer.py");
    int proxy_port = proxy.port();
    ASSERT_GT(proxy_port, 0);
    // Each kind gets a fresh target and client through the same proxy. 100 lock-step messages of
    // up to 3000 bytes each make many round trips through the relay.
    for (int kind : {TRANSPORT_STREAM_EX, TRANSPORT_STREAM_BLOCKS, TRANSPORT_STREAM_MSGS}) {
        SCOPED_TRACE(kind);
        int port = target(kind);
        Probe* client = probe();
        tunnel(kind, proxy_port, nullptr, port, client);
        exchange(client, kind, 100);
    }
}

TEST_F(TunnelTest, TinyproxyBasicAuthorization) {
    Peer_Process proxy({"tinyproxy", "tunneluser:s3cr3tpw"}, "proxy_peer.py");
    int proxy_port = proxy.port();
    ASSERT_GT(proxy_port, 0);
    int port = target(TRANSPORT_STREAM_MSGS);
    // stdout is captured so the test can check what the connector prints about both attempts.
    testing::internal::CaptureStdout();
    Probe* good = probe();
    tunnel(TRANSPORT_STREAM_MSGS, proxy_port, "tunneluser:s3cr3tpw", port, good);
    exchange(good, TRANSPORT_STREAM_MSGS, 20);
    Probe* bad = probe();
    auto start = Clock::now();
    tunnel(TRANSPORT_STREAM_MSGS, proxy_port, "tunneluser:wrongpw", port, bad);
    bool failed = wait_for([&] { return bad->count("cfm:fail") == 1; }, 60000);
    double waited = seconds_since(start);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(failed);
    // tinyproxy's refusal page is longer than the reply buffer: refused at once.
    EXPECT_LT(waited, 60.0);
    // Exactly one log entry, the failure confirmation, with nothing logged after it.
    EXPECT_EQ(bad->log_copy().size(), 1u);
    // Neither password may appear in the output, but the user name must.
    EXPECT_EQ(out.find("s3cr3tpw"), std::string::npos);
    EXPECT_EQ(out.find("wrongpw"), std::string::npos);
    EXPECT_NE(out.find("user: \"tunneluser\""), std::string::npos);
}

TEST_F(TunnelTest, ScriptedReplyInPiecesAndTargetBytesInTheSameWrite) {
    struct Case {
        const char* piece;
        const char* extra;
    } cases[] = {{"5", "0"}, {"0", "10"}, {"7", "10"}};
    // Each case starts a fresh scripted relay with its own pair of arguments and repeats the
    // exchange for every kind. However the relay delivers its reply, the greeting must still
    // arrive first and whole.
    for (auto& k : cases) {
        Peer_Process proxy({"relay", k.piece, k.extra}, "proxy_peer.py");
        int proxy_port = proxy.port();
        ASSERT_GT(proxy_port, 0);
        for (int kind : {TRANSPORT_STREAM_EX, TRANSPORT_STREAM_BLOCKS, TRANSPORT_STREAM_MSGS}) {
            SCOPED_TRACE(std::string(k.piece) + "/" + k.extra + " kind " + std::to_string(kind));
            int port = target(kind);
            Probe* client = probe();
            tunnel(kind, proxy_port, "ab:c", port, client);
            // The relay reports the request it got as a line starting with "request " followed by
            // hex. substr(8) skips those 8 characters, and the unhexed rest must equal the exact
            // CONNECT text.
            std::string request = proxy.expect("request ");
            ASSERT_FALSE(request.empty());
            std::string where = "127.0.0.1:" + std::to_string(port);
            EXPECT_EQ(Peer_Process::unhex(request.substr(8)),
                      "CONNECT " + where + " HTTP/1.1\r\nHost: " + where +
                          "\r\nProxy-Authorization:Basic YWI6Yw==\r\n\r\n");
            exchange(client, kind, 10);
        }
    }
}

TEST_F(TunnelTest, RefusalTimeOutAndCancel) {
    testing::internal::CaptureStdout();
    Peer_Process deny({"deny"}, "proxy_peer.py");
    Peer_Process silent({"silent"}, "proxy_peer.py");
    int deny_port = deny.port(), silent_port = silent.port();
    ASSERT_GT(deny_port, 0);
    ASSERT_GT(silent_port, 0);

    // Cancel during the exchange: with notify one false confirmation on a
    // later turn, without none; the proxy connection closes either way.
    Probe* cancelled = probe();
    // Nothing listens on target ports 4001 and 4002. The silent proxy names the target port in its
    // closed lines, which shows which connection closed.
    Connector* c1 = tunnel(TRANSPORT_STREAM_MSGS, silent_port, nullptr, 4001, cancelled);
    Probe* dropped = probe();
    Connector* c2 = tunnel(TRANSPORT_STREAM_MSGS, silent_port, nullptr, 4002, dropped);
    // Waiting for both requests ensures that both connectors are waiting for the proxy's reply
    // when they are cancelled.
    ASSERT_FALSE(silent.expect("request ").empty());
    ASSERT_FALSE(silent.expect("request ").empty());
    on_engine([&] {
        EXPECT_EQ(c1->cancel(true), 0);
        EXPECT_EQ(c2->cancel(false), 0);
        // A second cancel of the same connector returns -1.
        EXPECT_EQ(c1->cancel(true), -1);
        EXPECT_EQ(c2->cancel(false), -1);
        // In the same engine turn the notified cancel has logged nothing yet.
        EXPECT_EQ(cancelled->log_copy().size(), 0u);
        return 0;
    });
    std::string a = silent.expect("closed ");
    std::string b = silent.expect("closed ");
    // The two closes may be reported in either order.
    EXPECT_TRUE((a == "closed 4001" && b == "closed 4002") || (a == "closed 4002" && b == "closed 4001")) << a << b;
    ASSERT_TRUE(wait_for([&] { return cancelled->count("cfm:fail") == 1; }, 60000));

    // Started after the cancelled ones: when its time-out has come, theirs
    // would have come too had the cancel not stopped them.
    auto start = Clock::now();
    Probe* denied = probe();
    tunnel(TRANSPORT_STREAM_MSGS, deny_port, "u:p", 4003, denied);
    Probe* timed_out = probe();
    tunnel(TRANSPORT_STREAM_MSGS, silent_port, nullptr, 4004, timed_out);
    ASSERT_FALSE(deny.expect("request ").empty());
    ASSERT_TRUE(wait_for([&] { return denied->count("cfm:fail") == 1; }, 60000));
    ASSERT_TRUE(wait_for([&] { return timed_out->count("cfm:fail") == 1; }, 60000));
    // The wait ends only after the silent proxy's time-out, which must not come before 4.9 s.
    EXPECT_GE(seconds_since(start), 4.9);
    // A failed exchange closes the proxy connection at once.
    EXPECT_EQ(deny.expect("closed "), "closed 4003");
    EXPECT_EQ(silent.expect("closed "), "closed 4004");
    // An empty task on the engine thread runs after the work queued before it, so any late
    // callbacks have landed before the logs are counted.
    on_engine([] { return 0; });
    // A cancel without notify never logs, and the notified one logs exactly once.
    EXPECT_EQ(dropped->log_copy().size(), 0u);
    EXPECT_EQ(cancelled->log_copy().size(), 1u);
    EXPECT_EQ(denied->log_copy().size(), 1u);
    EXPECT_EQ(timed_out->log_copy().size(), 1u);
    std::string out = testing::internal::GetCapturedStdout();
    // The denied exchange prints "unauthorized" to stdout.
    EXPECT_NE(out.find("unauthorized"), std::string::npos);
}

TEST_F(TunnelTest, DirectWithoutProxyAndRefusedTarget) {
    for (int kind : {TRANSPORT_STREAM_EX, TRANSPORT_STREAM_MSGS}) {
        SCOPED_TRACE(kind);
        int port = target(kind);
        Probe* client = probe();
        // A proxy port of 0 makes the connector dial the target directly.
        tunnel(kind, 0, nullptr, port, client);
        exchange(client, kind, 10);
    }
    // A proxy port nobody listens on: one false confirmation.
    int closed_port = closed_tcp_port();
    Probe* refused = probe();
    // Target port 4005 is never reached, because the proxy leg already fails.
    tunnel(TRANSPORT_STREAM_MSGS, closed_port, nullptr, 4005, refused);
    ASSERT_TRUE(wait_for([&] { return refused->count("cfm:fail") == 1; }, 60000));
    // Lets queued engine work finish, so that a second failure entry would show up in the count.
    on_engine([] { return 0; });
    EXPECT_EQ(refused->log_copy().size(), 1u);
}

}  // namespace

namespace {

// The layers of a stack, outermost first, as (kind, domain) pairs.
std::vector<std::pair<int, int>> layers(Connection* c) {
    // Walks down through the three wrapper classes that expose get_lower, recording each layer's
    // kind and domain id. Any other class ends the walk, so the last pair is the innermost layer.
    std::vector<std::pair<int, int>> out;
    while (c) {
        out.emplace_back(c->get_transport_kind(), c->get_domain().get_id());
        if (auto* m = dynamic_cast<Msg_Block_Connection*>(c))
            c = m->get_lower();
        else if (auto* b = dynamic_cast<Stream_Block_Connection*>(c))
            c = b->get_lower();
        else if (auto* e = dynamic_cast<Stream_Connection_Ex_Impl*>(c))
            c = e->get_lower();
        else
            c = nullptr;
    }
    return out;
}

using Layers = std::vector<std::pair<int, int>>;

TEST_F(TunnelTest, FactoryTable) {
    on_engine([&] {
        uint32_t baseline = global_object_count();
        Net_Domain caller(1);
        // Builds a TCP stream connection over fd -1 in the default domain, used as a proxy leg for
        // the HTTPS and HTTP creators. It releases its references to the creator and the info, and
        // the caller later releases the stream through drop.
        auto stream = [&] {
            auto* info = new TCP_Conn_Init_Reactor_Impl(-1);
            auto* creator = new TCP_Stream_Connection_Ex_Creator;
            auto* s = static_cast<Stream_Connection_Ex*>(
                creator->create(info, Net_Domain::default_domain(), et.engine, disp));
            creator->remove_ref();
            info->remove_ref();
            return s;
        };
        // Closes the connection, then releases the caller's reference to it.
        auto drop = [](Connection* c) {
            c->close(false, false);
            c->remove_ref();
        };
        // The TCP creators: the outer layer in the caller's domain, the inner ones in the default one.
        struct Tcp_Row {
            Connection_Creator* creator;
            Layers expected;
        } tcp_rows[] = {
            {new TCP_Strm_Conn_Creator, {{0, 1}}},
            {new TCP_Stream_Connection_Ex_Creator, {{1, 1}, {0, 1}}},
            {new TCP_Blk_Conn_Creator, {{2, 1}, {1, 0}, {0, 0}}},
            {new TCP_Msg_Blk_Conn_Creator, {{3, 1}, {2, 0}, {1, 0}, {0, 0}}},
        };
        for (auto& row : tcp_rows) {
            auto* info = new TCP_Conn_Init_Reactor_Impl(-1);
            Connection* c = row.creator->create(info, caller, et.engine, disp);
            EXPECT_EQ(layers(c), row.expected);
            drop(c);
            info->remove_ref();
            row.creator->remove_ref();
        }
        // The HTTPS creators build on the proxy stream they are given.
        {
            Stream_Connection_Ex* s = stream();
            auto* info = new HTTPS_Conn_Init_Info(s);
            // The stream-level HTTPS creator returns the given stream itself with one more
            // reference rather than wrapping it. So c must equal s, its count must rise by exactly
            // 1, and a single remove_ref undoes that.
            uint32_t refs = s->ref_count();
            auto* same = new HTTPS_Tunnel_Strm_Conn_Ex_Creator;
            Connection* c = same->create(info, caller, et.engine, disp);
            EXPECT_EQ(c, s);
            EXPECT_EQ(s->ref_count(), refs + 1);
            c->remove_ref();
            auto* blocks = new HTTPS_Tunnel_Blk_Conn_Creator;
            c = blocks->create(info, caller, et.engine, disp);
            // The block creator wraps s. Only its own layer is in the caller's domain, and the
            // stream below keeps domain 0.
            EXPECT_EQ(layers(c), (Layers{{2, 1}, {1, 0}, {0, 0}}));
            drop(c);
            auto* msgs = new HTTPS_Tunnel_Msg_Blk_Conn_Creator;
            c = msgs->create(info, caller, et.engine, disp);
            // Unlike the TCP message stack, both the kind 3 layer and the kind 2 layer under it
            // take the caller's domain here.
            EXPECT_EQ(layers(c), (Layers{{3, 1}, {2, 1}, {1, 0}, {0, 0}}));
            drop(c);
            // Without init info both creators return null.
            EXPECT_EQ(same->create(nullptr, caller, et.engine, disp), nullptr);
            EXPECT_EQ(msgs->create(nullptr, caller, et.engine, disp), nullptr);
            // The init info is released after the creators that used it, and the proxy stream is
            // closed last.
            for (Object* o : std::initializer_list<Object*>{same, blocks, msgs, info}) o->remove_ref();
            drop(s);
        }
        // The HTTP tunnel creator takes both legs.
        {
            Stream_Connection_Ex* post = stream();
            Stream_Connection_Ex* get = stream();
            INet_Addr target(80, "10.0.0.2");
            auto* info = new HTTP_Tunnel_Conn_Init_Info(post, get, nullptr, &target);
            auto* creator = new HTTP_Tunnel_Strm_Conn_Creator;
            Connection* c = creator->create(info, caller, et.engine, disp);
            // A single layer of kind 256: layers stops here because the HTTP tunnel connection is
            // none of the three wrappers, even though it holds two legs.
            EXPECT_EQ(layers(c), (Layers{{256, 1}}));
            EXPECT_EQ(static_cast<HTTP_Tunnel_Connection*>(c)->get_post_leg(), post);
            EXPECT_EQ(static_cast<HTTP_Tunnel_Connection*>(c)->get_get_leg(), get);
            EXPECT_EQ(c->get_conn_type(), CONN_CLASS_STREAM);
            drop(c);
            creator->remove_ref();
            info->remove_ref();
            drop(post);
            drop(get);
        }
        // Tunnel connectors and acceptors by kind; the creator is held by the product only.
        for (int kind : {0, 1, 2, 3, 4, 256, 257, -1}) {
            SCOPED_TRACE(kind);
            INet_Addr proxy(3128, "127.0.0.1");
            Connector* c = create_tunnel_connector(kind, &proxy, "u:p", caller, et.engine, disp);
            bool known = kind == 1 || kind == 2 || kind == 3 || kind == 256;
            EXPECT_EQ(c != nullptr, known);
            if (c) {
                auto* impl = dynamic_cast<Connector_Impl*>(c);
                // A count of 1 means the factory kept no reference of its own to the creator it
                // handed over.
                EXPECT_EQ(impl->get_creator()->ref_count(), 1u);
                EXPECT_EQ(kind == 256, dynamic_cast<HTTP_Tunnel_Connector*>(c) != nullptr);
                EXPECT_EQ(kind == 256, dynamic_cast<HTTP_Tunnel_Strm_Conn_Creator*>(impl->get_creator()) != nullptr);
                if (kind == 3) {
                    EXPECT_NE(dynamic_cast<HTTPS_Tunnel_Msg_Blk_Conn_Creator*>(impl->get_creator()), nullptr);
                }
                c->remove_ref();
            }
            Acceptor* a = create_tunnel_acceptor(kind, caller, et.engine, disp);
            EXPECT_EQ(a != nullptr, known);
            if (a) {
                auto* impl = dynamic_cast<Acceptor_Impl*>(a);
                EXPECT_EQ(impl->get_creator()->ref_count(), 1u);
                // Kind 256 gets the HTTP tunnel acceptor type; every other known kind gets a plain
                // TCP acceptor.
                EXPECT_EQ(a->get_type(), kind == 256 ? ACCEPTOR_HTTP_TUNNEL : ACCEPTOR_TCP);
                if (kind == 2) {
                    EXPECT_NE(dynamic_cast<TCP_Blk_Conn_Creator*>(impl->get_creator()), nullptr);
                }
                a->remove_ref();
            }
        }
        EXPECT_EQ(create_connector(6, caller, et.engine, disp), nullptr);
        EXPECT_EQ(create_acceptor(-1, caller, et.engine, disp), nullptr);
        // The NAT factories: kinds 4 and 5 only, and a NAT connector only on a NAT acceptor.
        {
            INet_Addr own(0, "127.0.0.1");
            // A NAT acceptor for kind 3 is refused. The kind 5 one keeps the caller's domain id.
            EXPECT_EQ(create_udp_nat_acceptor(3, nullptr, caller, et.engine, disp), nullptr);
            Acceptor* nat = create_udp_nat_acceptor(5, nullptr, caller, et.engine, disp);
            EXPECT_EQ(nat->get_type(), ACCEPTOR_UDP_NAT);
            EXPECT_EQ(nat->get_domain().get_id(), 1);
            Acceptor* tcp = create_acceptor(3, caller, et.engine, disp);
            // A NAT connector is refused for kind 3 even on a NAT acceptor, and refused for kind 4
            // on a TCP acceptor.
            EXPECT_EQ(create_udp_nat_connector(3, nat, nullptr, nullptr, &own, caller, et.engine, disp), nullptr);
            EXPECT_EQ(create_udp_nat_connector(4, tcp, nullptr, nullptr, &own, caller, et.engine, disp), nullptr);
            Connector* c = create_udp_nat_connector(4, nat, nullptr, nullptr, &own, caller, et.engine, disp);
            EXPECT_NE(dynamic_cast<UDP_NAT_Connector*>(c), nullptr);
            EXPECT_EQ(c->get_domain().get_id(), 1);
            c->remove_ref();
            tcp->remove_ref();
            nat->remove_ref();
        }
        Mixed_Connector* m = create_mixed_connector(caller, et.engine, disp);
        EXPECT_EQ(m->get_domain().get_id(), 1);
        m->remove_ref();
        // Copied out so that the check after on_engine can read it from the test thread.
        baseline_objects = baseline;
        return 0;
    });
    // Deferred handler removals settle on the engine thread.
    EXPECT_TRUE(wait_for([&] { return on_engine([] { return global_object_count(); }) == baseline_objects; }, 60000))
        << on_engine([] { return global_object_count(); }) << " vs " << baseline_objects;
}

}  // namespace
