// The HTTP tunnel (kind 256) against a Python far end and tinyproxy.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>

#include "Tcp_Test_Support.h"

namespace {

// Restores the body length at the end of a test.
struct Body_Length {
    explicit Body_Length(uint32_t n) { set_http_tunnel_body_length_for_test(n); }
    // As an RAII guard, it resets the length even when a failed ASSERT ends the test early.
    ~Body_Length() { set_http_tunnel_body_length_for_test(0); }
};

// What the Python far end reported, by connection.
struct Far_End {
    // header keeps each connection's first header, data collects every later byte, and eof records
    // a close. All three are keyed by the connection number that the peer reports.
    std::map<int, std::string> header, data;
    std::map<int, bool> eof;
    // Reads lines until pred holds (false when the peer fell silent for 60 s).
    bool read_until(Peer_Process& peer, const std::function<bool()>& pred) {
        while (!pred()) {
            std::string l = peer.line();
            if (l.empty()) return false;
            // A line such as "data 3 6162" gives what "data", k 3 and the hex "6162". With no
            // second space, as in "eof 3", the key runs to the end of the line and hex is empty.
            size_t sp1 = l.find(' '), sp2 = l.find(' ', sp1 + 1);
            std::string what = l.substr(0, sp1);
            int k = std::stoi(l.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1));
            std::string hex = sp2 == std::string::npos ? "" : l.substr(sp2 + 1);
            if (what == "header") header[k] = Peer_Process::unhex(hex);
            // Data appends because one POST body can arrive over many lines, while a header simply
            // overwrites.
            if (what == "data") data[k] += Peer_Process::unhex(hex);
            if (what == "eof") eof[k] = true;
        }
        return true;
    }
    // rfind at position 0 is a prefix test, so this returns the first connection whose header
    // starts with method, or -1 if none does.
    int leg(const char* method) {
        for (auto& [k, h] : header)
            if (h.rfind(method, 0) == 0) return k;
        return -1;
    }
};

class HttpTunnelTest : public TcpTest {
protected:
    Connector* tunnel(int port, Probe* p, const INet_Addr* proxy = nullptr) {
        return on_engine([&] {
            Connector* c = keep(create_tunnel_connector(TRANSPORT_HTTP_TUNNEL, proxy, "u:p", Net_Domain(1), et.engine,
                                                        disp));
            EXPECT_EQ(c->connect(INet_Addr(uint16_t(port), "127.0.0.1"), p, nullptr, Net_Addr::any(), false), 0);
            // A second connect on a connector that is already connecting is refused.
            EXPECT_EQ(c->connect(INet_Addr(uint16_t(port), "127.0.0.1"), p, nullptr, Net_Addr::any(), false), -1);
            return c;
        });
    }
};

TEST(HttpTunnelText, HeadersAndReader) {
    INet_Addr target(8080, "10.0.0.2");
    // The id 0xab12 becomes the eight hex digits 0000ab12 under /post/, and Content-Length is
    // always the fixed value 1932735232.
    EXPECT_EQ(http_tunnel_post_header(target, 0xab12, false),
              "POST http://10.0.0.2:8080/post/0000ab12.tar HTTP/1.1\r\nAccept: *.*\r\n"
              "Accept-Encoding: gzip, deflate\r\nUser-Agent: Mozilla/4.0\r\nProxy-Connection: Keep-Alive\r\n"
              "Host: 10.0.0.2:8080\r\nContent-Length: 1932735232\r\n\r\n");
    // With the flag set, a Cache-Control: no-cache line comes between Host and Content-Length.
    EXPECT_NE(http_tunnel_post_header(target, 1, true).find("Keep-Alive\r\nHost: 10.0.0.2:8080\r\nCache-Control: "
                                                            "no-cache\r\nContent-Length: 1932735232\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(http_tunnel_get_header(target, 0xab12),
              "GET http://10.0.0.2:8080/0000ab12.tar HTTP/1.1\r\nAccept: *.*\r\n"
              "Accept-Encoding: gzip, deflate\r\nUser-Agent: Mozilla/4.0\r\nProxy-Connection: Keep-Alive\r\n"
              "Host: 10.0.0.2:8080\r\n\r\n");
    // None of 1000 random ids equals 0xFFFFFFFF.
    for (int i = 0; i < 1000; ++i) EXPECT_NE(http_tunnel_random_id(), 0xFFFFFFFFu);

    // body is the body length given to the reader and header_first whether a header comes before
    // the first body. pieces are fed in order, data is the expected output, and ok is whether
    // every feed succeeds.
    struct Case {
        uint32_t body;
        bool header_first;
        std::vector<std::string> pieces;
        std::string data;
        bool ok;
    } cases[] = {
        {0, true, {"HTTP/1.1 200 OK\r\n\r\nabc", "def"}, "abcdef", true},
        {0, true, {"HTTP/1.1 200 OK\r", "\n", "\r\nxyz"}, "xyz", true},
        {0, true, {std::string(512, 'h')}, "", false},
        {4, false, {"abcdXYZ\r\n\r\nefgh", "ij"}, "abcdefgh", true},  // "ij" opens the next header
        {4, false, {"ab", "cdH\r", "\n\r\n", "e"}, "abcde", true},
        {4, false, {"abcd" + std::string(600, 'h') + "\r\n\r\n"}, "abcd", false},
    };
    // Headers of 512 and 600 bytes with no end are rejected. In the body-first cases the reader
    // passes 4 bytes, skips a header up to its blank line, then passes the next 4. So "efgh" fills
    // the second body, and "ij" is taken as the start of a third header and never output.
    for (auto& k : cases) {
        HTTP_Tunnel_Reader r(k.body, k.header_first);
        std::string out;
        bool ok = true;
        // feed is evaluated before "&& ok", so every piece is still fed after a failure, while ok
        // stays false.
        for (auto& p : k.pieces) ok = r.feed(reinterpret_cast<const uint8_t*>(p.data()), p.size(), out) && ok;
        EXPECT_EQ(out, k.data);
        EXPECT_EQ(ok, k.ok);
    }
}

TEST_F(HttpTunnelTest, FirstHeadersBodiesAcrossTheEndAndDownstream) {
    // A body of 10000 bytes makes the 7 × 3000 = 21000 bytes sent below cross body ends at 10000
    // and 20000.
    Body_Length body(10000);
    Peer_Process peer({}, "http_tunnel_peer.py");
    int port = peer.port();
    ASSERT_GT(port, 0);
    Probe* client = probe();
    Connector* c = tunnel(port, client);
    ASSERT_TRUE(wait_for([&] { return client->count("cfm:ok:state1") == 1; }, 60000));
    Far_End far;
    // Two headers means both the POST leg and the GET leg have reached the far end.
    ASSERT_TRUE(far.read_until(peer, [&] { return far.header.size() == 2; }));
    uint32_t id = on_engine([&] { return static_cast<HTTP_Tunnel_Connector*>(c)->get_tunnel_id(); });
    INet_Addr target(uint16_t(port), "127.0.0.1");
    int post = far.leg("POST"), get = far.leg("GET");
    ASSERT_GE(post, 0);
    ASSERT_GE(get, 0);
    EXPECT_EQ(far.header[post], http_tunnel_post_header(target, id, false));
    EXPECT_EQ(far.header[get], http_tunnel_get_header(target, id));

    // Seven sends of 3000 bytes cross the body's end twice.
    std::string sent;
    // Reading next_post_id before sending gives the id of the first inserted POST header; the one
    // after it is next + 1.
    uint32_t next = on_engine([&] {
        auto* t = static_cast<HTTP_Tunnel_Connection*>(client->conn());
        uint32_t first_id = t->next_post_id();
        for (int i = 0; i < 7; ++i) {
            Data_Block* b = pattern_block(i * 3000, 3000);
            sent.append(reinterpret_cast<const char*>(b->data()), 3000);
            EXPECT_EQ(t->send(b), 0);
            b->remove_ref();
        }
        // unread with a null block is refused.
        EXPECT_EQ(t->unread(static_cast<Data_Block*>(nullptr)), -1);
        return first_id;
    });
    // Bytes 0 to 9999, header next, bytes 10000 to 19999, header next + 1, then the last 1000
    // bytes; both headers carry the no-cache flag.
    std::string expected = sent.substr(0, 10000) + http_tunnel_post_header(target, next, true) +
                           sent.substr(10000, 10000) + http_tunnel_post_header(target, next + 1, true) +
                           sent.substr(20000);
    ASSERT_TRUE(far.read_until(peer, [&] { return far.data[post].size() >= expected.size(); }));
    EXPECT_TRUE(far.data[post] == expected);
    ASSERT_TRUE(wait_for([&] { return client->sent_count() == 7; }, 60000));
    // A no-op round trip through the engine, so events queued before it have been handled before
    // the probe is read.
    on_engine([] { return 0; });
    {
        std::lock_guard g(client->mu);
        // There is one notice per send, each for one 3000-byte block; the inserted POST headers
        // add none.
        ASSERT_EQ(client->sent.size(), 7u);  // none for the POST headers
        for (auto& [count, bytes] : client->sent) {
            EXPECT_EQ(count, 1);
            EXPECT_EQ(bytes, 3000);
        }
    }

    // Downstream after the GET response header, which may arrive in pieces.
    peer.send("respond " + std::to_string(get) + " " + Peer_Process::hex("HTTP/1.1 200 OK\r\nContent-Ty"));
    peer.send("respond " + std::to_string(get) + " " + Peer_Process::hex("pe: x\r\n\r\ndownstream "));
    peer.send("respond " + std::to_string(get) + " " + Peer_Process::hex("bytes"));
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard g(client->mu);
        std::string got;
        for (auto& m : client->msgs) got += m.bytes;
        return got == "downstream bytes";
    }, 60000));

    // One leg going away ends the tunnel once and closes the other.
    peer.send("kill " + std::to_string(get));
    ASSERT_TRUE(wait_for([&] { return client->log_copy().size() >= 2; }, 60000));
    ASSERT_TRUE(far.read_until(peer, [&] { return far.eof[post]; }));
    on_engine([] { return 0; });
    auto log = client->log_copy();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& s) { return s.rfind("disconn", 0) == 0; }), 1);
}

TEST_F(HttpTunnelTest, BothLegsThroughTinyproxy) {
    Peer_Process proxy({"tinyproxy"}, "proxy_peer.py");
    int proxy_port = proxy.port();
    ASSERT_GT(proxy_port, 0);
    Peer_Process peer({}, "http_tunnel_peer.py");
    int port = peer.port();
    ASSERT_GT(port, 0);
    INet_Addr proxy_addr(uint16_t(proxy_port), "127.0.0.1");
    Probe* client = probe();
    Connector* c = tunnel(port, client, &proxy_addr);
    ASSERT_TRUE(wait_for([&] { return client->count("cfm:ok:state1") == 1; }, 60000));
    INet_Addr local;
    on_engine([&] { return client->conn()->get_peer_addr(local); });
    // The peer address is the proxy port, not the target port.
    EXPECT_EQ(local.get_port(), proxy_port);  // the legs go to the proxy
    Far_End far;
    ASSERT_TRUE(far.read_until(peer, [&] { return far.header.size() == 2; }));
    uint32_t id = on_engine([&] { return static_cast<HTTP_Tunnel_Connector*>(c)->get_tunnel_id(); });
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", id);
    // Index 5 is just past "POST ", so the POST line reaches the far end with the path right after
    // the method.
    EXPECT_EQ(far.header[far.leg("POST")].find("/post/" + std::string(hex) + ".tar"), 5u)
        << far.header[far.leg("POST")];
    EXPECT_NE(far.header[far.leg("GET")].find("/" + std::string(hex) + ".tar"), std::string::npos);
}

TEST_F(HttpTunnelTest, RefusedLegsConfirmOnce) {
    // Binding to port 0 on loopback picks a free port. Closing the socket leaves nothing listening
    // there, so both legs are refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    Probe* client = probe();
    tunnel(ntohs(sa.sin_port), client);
    // Although two legs fail, there is exactly one failure confirmation.
    ASSERT_TRUE(wait_for([&] { return client->count("cfm:fail") == 1; }, 60000));
    // Both legs have failed by the time a later event is handled.
    Probe* other = probe();
    tunnel(ntohs(sa.sin_port), other);
    ASSERT_TRUE(wait_for([&] { return other->count("cfm:fail") == 1; }, 60000));
    on_engine([] { return 0; });
    // The second tunnel's failure is a later event, so by now both of the first tunnel's legs have
    // failed, and client still has a single entry.
    EXPECT_EQ(client->log_copy().size(), 1u);
}

TEST_F(HttpTunnelTest, CancelWithAndWithoutNotify) {
    Peer_Process peer({}, "http_tunnel_peer.py");
    int port = peer.port();
    ASSERT_GT(port, 0);
    Probe* notified = probe();
    Probe* silent = probe();
    on_engine([&] {
        for (Probe* p : {notified, silent}) {
            Connector* c = keep(create_tunnel_connector(TRANSPORT_HTTP_TUNNEL, nullptr, nullptr, Net_Domain(1),
                                                        et.engine, disp));
            EXPECT_EQ(c->connect(INet_Addr(uint16_t(port), "127.0.0.1"), p, nullptr, Net_Addr::any(), false), 0);
            // notified cancels with notify and silent without; a second cancel on the same
            // connector returns -1.
            EXPECT_EQ(c->cancel(p == notified), 0);
            EXPECT_EQ(c->cancel(true), -1);
        }
        EXPECT_EQ(notified->log_copy().size(), 0u);  // never inside cancel
        return 0;
    });
    // Only notified later gets a failure confirmation; silent gets nothing at all.
    ASSERT_TRUE(wait_for([&] { return notified->count("cfm:fail") == 1; }, 60000));
    on_engine([] { return 0; });
    EXPECT_EQ(notified->log_copy().size(), 1u);
    EXPECT_EQ(silent->log_copy().size(), 0u);
}

TEST_F(HttpTunnelTest, AcceptorClosesPendingConnections) {
    Probe* server = probe();
    int port = 0;
    Acceptor* a = on_engine([&] {
        Acceptor* acc = keep(create_tunnel_acceptor(TRANSPORT_HTTP_TUNNEL, Net_Domain(1), et.engine, disp));
        EXPECT_EQ(acc->get_type(), ACCEPTOR_HTTP_TUNNEL);
        // open_random_port is refused for this acceptor, while open on port 0 succeeds.
        EXPECT_EQ(acc->open_random_port("127.0.0.1", server, true, 8), -1);
        EXPECT_EQ(acc->open(INet_Addr(0, "127.0.0.1"), server, true, 8), 0);
        INet_Addr local;
        acc->get_local_addr(local);
        port = local.get_port();
        return acc;
    });
    (void)a;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto start = std::chrono::steady_clock::now();
    // A POST header and body arrive, but no GET leg ever follows, so the acceptor keeps this
    // connection pending.
    std::string post = http_tunnel_post_header(INet_Addr(uint16_t(port), "127.0.0.1"), 7, false) + "body";
    ASSERT_EQ(::send(fd, post.data(), post.size(), MSG_NOSIGNAL), ssize_t(post.size()));
    // No answer: the next read ends with the close.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    EXPECT_EQ(n, 0);
    // The close comes no sooner than 9.9 s after the connect, and no user is told about the
    // connection.
    EXPECT_GE(waited, 9.9);
    EXPECT_EQ(server->log_copy().size(), 0u);  // never a new connection
    // The pending connection is no longer counted once it has closed.
    EXPECT_EQ(on_engine([&] { return static_cast<HTTP_Tunnel_Acceptor*>(a)->pending_count(); }), 0u);
    // A failed open: -1 and no timer left behind.
    on_engine([&] {
        Acceptor* second = create_tunnel_acceptor(TRANSPORT_HTTP_TUNNEL, Net_Domain(1), et.engine, disp);
        // Opening on the port that the first acceptor holds fails; the acceptor is left in
        // ACCEPTOR_FAILED and is released.
        EXPECT_EQ(second->open(INet_Addr(uint16_t(port), "127.0.0.1"), server, false, 8), -1);
        EXPECT_EQ(static_cast<HTTP_Tunnel_Acceptor*>(second)->get_state(), ACCEPTOR_FAILED);
        second->remove_ref();
        return 0;
    });
}

TEST_F(HttpTunnelTest, BrokenPostHeaderEndsTheAcceptingSideOnceWhereverItCameFrom) {
    // With a body length of 4, "abcd" fills the first body and the 600 'h' bytes form a header
    // that never ends.
    Body_Length body(4);
    // "abcd" fills the first body; the POST header after it never ends.
    const std::string stream = "abcd" + std::string(600, 'h');
    // The same stream is given either as early data when the tunnel is built, or sent on the POST
    // socket after start.
    for (bool preloaded : {true, false}) {
        SCOPED_TRACE(preloaded ? "preloaded" : "on the POST leg");
        Probe* server = probe();
        Probe* user = probe();
        int port = on_engine([&] {
            // A plain stream acceptor takes both raw sockets, and the tunnel is then built from
            // them by hand.
            Acceptor* acc = keep(create_acceptor(TRANSPORT_STREAM_EX, Net_Domain(1), et.engine, disp));
            EXPECT_EQ(acc->open(INet_Addr(0, "127.0.0.1"), server, true, 8), 0);
            INet_Addr local;
            acc->get_local_addr(local);
            return int(local.get_port());
        });
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The POST leg is accepted first.
        int legs[2];
        for (int i = 0; i < 2; ++i) {
            legs[i] = socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_EQ(::connect(legs[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            // Waiting for each "new" before the next connect fixes the order, so conn(0) is the
            // POST leg and conn(1) the GET leg.
            ASSERT_TRUE(wait_for([&] { return server->count("new") == size_t(i + 1); }, 60000));
        }
        Connection* tunnel = on_engine([&] {
            auto* post = static_cast<Stream_Connection*>(server->conn(0));
            auto* get = static_cast<Stream_Connection*>(server->conn(1));
            // The server probe is unhooked from both legs so that their events reach only the
            // tunnel.
            for (Connection* leg : {static_cast<Connection*>(post), static_cast<Connection*>(get)})
                leg->remove_handler(server, NET_MASK_ALL);
            // In the socket case the early-data holder stays empty.
            Ref<Preloaded_Recved_Data> early = Ref<Preloaded_Recved_Data>::adopt(new Preloaded_Recved_Data);
            if (preloaded) {
                Ref<Data_Block> b = Ref<Data_Block>::adopt(make_block(stream));
                early->push_back(b.get());
            }
            const INet_Addr target(uint16_t(port), "127.0.0.1");
            Ref<Connection_Initial_Info> info =
                Ref<Connection_Initial_Info>::adopt(new HTTP_Tunnel_Conn_Init_Info(post, get, early.get(), &target));
            HTTP_Tunnel_Strm_Conn_Creator creator;
            // The creator builds the tunnel connection from the info; user adopts it and the
            // creation reference is dropped.
            Connection* made = creator.create(info.get(), Net_Domain(1), et.engine, disp);
            user->adopt(made);
            made->remove_ref();
            return made;
        });
        // Started once the user's registration holds.
        on_engine([&] {
            EXPECT_EQ(tunnel->open(), 0);
            tunnel->start(1);
            return 0;
        });
        if (!preloaded) {
            ASSERT_EQ(::send(legs[0], stream.data(), stream.size(), MSG_NOSIGNAL), ssize_t(stream.size()));
        }
        // The broken header ends the tunnel with a single disconnection of reason 2.
        ASSERT_TRUE(wait_for([&] { return user->count("disconn:2") == 1; }, 60000));
        // Both legs are closed: each far end reads its end.
        for (int fd : legs) {
            timeval tv{60, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[64];
            // A recv of 0 is an orderly close, seen by the far end of each leg.
            EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
            close(fd);
        }
        on_engine([] { return 0; });
        std::lock_guard g(user->mu);
        EXPECT_EQ(user->log, std::vector<std::string>{"disconn:2"});
        std::string got;
        for (auto& m : user->msgs) got += m.bytes;
        // Only the first body reaches the user; nothing from the broken header does.
        EXPECT_EQ(got, "abcd");
    }
}

}  // namespace
