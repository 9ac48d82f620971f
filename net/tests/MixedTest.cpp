// The mixed connector: direct ways that fail, then a tunnel through tinyproxy.
#include <netinet/in.h>
#include <sys/socket.h>

#include "Tcp_Test_Support.h"

namespace {

// Binds a socket of the given type to loopback port 0 and reads back the chosen port. With keep_fd
// the socket stays bound, so UDP sent there gets no answer; otherwise it is closed, so a TCP
// connect there is refused.
int free_port(int type, int* keep_fd = nullptr) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (keep_fd)
        *keep_fd = fd;
    else
        close(fd);
    return ntohs(sa.sin_port);
}

INet_Addr local(int port) { return INet_Addr(uint16_t(port), "127.0.0.1"); }

class MixedTest : public TcpTest {
protected:
    // A message acceptor that echoes every message with its type.
    int echo_target() {
        Probe* server = probe();
        // Copies each received message and sends it back with the same type.
        server->on_msg = [](Connection* c, Data_Block* b, uint8_t type) {
            auto* copy = new Data_Block;
            copy->assign(b->data(), b->length());
            static_cast<Msg_Connection*>(c)->send(type, copy);
            copy->remove_ref();
        };
        int port = 0;
        listen(TRANSPORT_STREAM_MSGS, server, port);
        return port;
    }

    Mixed_Connector* mixed(const std::vector<Elem_Connector*>& elements) {
        return on_engine([&] {
            Mixed_Connector* m = keep(create_mixed_connector(Net_Domain(1), et.engine, disp));
            for (Elem_Connector* e : elements) {
                // After each add the test drops its own reference to the element.
                EXPECT_EQ(m->add_element(e), 0);
                e->remove_ref();
            }
            return m;
        });
    }

    // Messages of every type round trip on the confirmed connection.
    void round_trip(Probe* client, int n) {
        on_engine([&] {
            auto* c = static_cast<Msg_Connection*>(client->conn());
            for (int i = 0; i < n; ++i) {
                Data_Block* b = make_block("message " + std::to_string(i));
                // Message i goes out with type i, so each of the n messages has its own type.
                EXPECT_GE(c->send(uint8_t(i), b), 0);
                b->remove_ref();
            }
            return 0;
        });
        ASSERT_TRUE(wait_for([&] { return client->msg_count() >= size_t(n); }, 60000));
        std::lock_guard g(client->mu);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(client->msgs[size_t(i)].bytes, "message " + std::to_string(i));
            EXPECT_EQ(client->msgs[size_t(i)].type, i);
        }
    }

    // The trace lines of the mixed connector, in order.
    static std::vector<std::string> mixed_lines(const std::string& out) {
        std::vector<std::string> lines;
        size_t at = 0;
        while ((at = out.find("MIXED connector: ", at)) != std::string::npos) {
            size_t end = out.find('\n', at);
            // 17 is the length of "MIXED connector: ", so each line keeps the text after that
            // prefix up to the newline.
            lines.push_back(out.substr(at + 17, end - at - 17));
            at = end;
        }
        return lines;
    }
};

TEST_F(MixedTest, FailedDirectWaysThenTunnelThroughTinyproxy) {
    Peer_Process proxy({"tinyproxy"}, "proxy_peer.py");
    int proxy_port = proxy.port();
    ASSERT_GT(proxy_port, 0);
    int port = echo_target();
    INet_Addr proxy_addr = local(proxy_port);
    // A 1000 ms limit per way makes a silent UDP way fail quickly.
    Time_Value limit = Time_Value::from_msec(1000);
    int udp_fd = -1;
    int silent_udp = free_port(SOCK_DGRAM, &udp_fd);  // bound, never answers
    int closed_tcp = free_port(SOCK_STREAM);
    struct Case {
        const char* name;
        std::function<Elem_Connector*()> direct;
        std::string target;
    } cases[] = {
        {"tcp", [&] { return new Elem_Basic_Connector(3, local(closed_tcp), &limit, Net_Addr::any(), false); },
         "127.0.0.1:" + std::to_string(closed_tcp)},
        {"udp", [&] { return new Elem_Basic_Connector(5, local(silent_udp), &limit, Net_Addr::any(), false); },
         "127.0.0.1:" + std::to_string(silent_udp)},
    };
    // Each case puts one failing direct way before a tunnel through tinyproxy: a closed TCP port
    // refuses, and a bound UDP socket never answers.
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        testing::internal::CaptureStdout();
        Elem_Connector* tunnel =
            new Elem_Tunnel_Connector(3, local(port), &limit, Net_Addr::any(), false, &proxy_addr, nullptr, 2);
        Mixed_Connector* m = mixed({k.direct(), tunnel});
        Probe* client = probe();
        EXPECT_EQ(on_engine([&] { return m->connect(client); }), 0);
        bool ok = wait_for([&] { return client->count("cfm:ok:state1") == 1; }, 60000);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
        std::string where = "127.0.0.1:" + std::to_string(port);
        // The trace shows the direct attempt, its failure, then the tunnel attempt and its
        // success, in that order.
        EXPECT_EQ(mixed_lines(out), (std::vector<std::string>{"connecting " + k.target, "failed to connect " + k.target,
                                                               "connecting " + where,
                                                               "successfully connected " + where}));
        EXPECT_EQ(on_engine([&] { return m->get_connected_element(); }), tunnel);
        EXPECT_EQ(on_engine([&] { return m->get_connection(); }), client->conn());
        // The connection from the tunnel way is a TRANSPORT_STREAM_MSGS connection.
        EXPECT_EQ(on_engine([&] { return client->conn()->get_transport_kind(); }), TRANSPORT_STREAM_MSGS);
        round_trip(client, 20);
        EXPECT_EQ(client->log_copy().size(), 1u);
    }
    // The UDP socket was kept bound only so that the UDP way stayed silent.
    close(udp_fd);
}

TEST_F(MixedTest, UnknownKindsSkippedAndEveryWayFailing) {
    int port = echo_target();
    int closed_tcp = free_port(SOCK_STREAM);
    Time_Value limit = Time_Value::from_msec(1000);
    // Kinds no factory knows count as failed ways.
    Elem_Connector* direct = new Elem_Basic_Connector(3, local(port), &limit, Net_Addr::any(), false);
    Mixed_Connector* m = mixed({new Elem_Basic_Connector(7, local(port), nullptr, Net_Addr::any(), false),
                                new Elem_Tunnel_Connector(4, local(port), nullptr, Net_Addr::any(), false, nullptr,
                                                          nullptr, 0),
                                direct});
    Probe* client = probe();
    on_engine([&] {
        EXPECT_EQ(m->connect(client), 0);
        EXPECT_EQ(client->log_copy().size(), 0u);  // never inside connect
        auto* extra = new Elem_Basic_Connector(3, local(port), nullptr, Net_Addr::any(), false);
        // Once connect has started, add_element is refused and the count stays 3; a second connect
        // is refused, both plain and with an address.
        EXPECT_EQ(m->add_element(extra), -1);
        extra->remove_ref();
        EXPECT_EQ(m->element_count(), 3);
        EXPECT_EQ(m->connect(client), -1);
        EXPECT_EQ(m->connect(local(port), client, nullptr, Net_Addr::any(), false), -1);
        return 0;
    });
    ASSERT_TRUE(wait_for([&] { return client->count("cfm:ok:state1") == 1; }, 60000));
    EXPECT_EQ(on_engine([&] { return m->get_connected_element(); }), direct);
    round_trip(client, 5);

    // Every way failing: one false confirmation with no connection.
    Mixed_Connector* none = mixed({new Elem_Basic_Connector(3, local(closed_tcp), &limit, Net_Addr::any(), false),
                                   new Elem_Basic_Connector(9, local(port), nullptr, Net_Addr::any(), false)});
    Probe* failed = probe();
    EXPECT_EQ(on_engine([&] { return none->connect(failed); }), 0);
    ASSERT_TRUE(wait_for([&] { return failed->count("cfm:fail") == 1; }, 60000));
    on_engine([] { return 0; });
    EXPECT_EQ(failed->log_copy().size(), 1u);
    // After total failure the connector holds neither a connection nor a connected element.
    EXPECT_EQ(on_engine([&] { return none->get_connection(); }), nullptr);
    EXPECT_EQ(on_engine([&] { return none->get_connected_element(); }), nullptr);
    Mixed_Connector* empty = mixed({});
    // A connector with no elements refuses connect at once.
    EXPECT_EQ(on_engine([&] { return empty->connect(failed); }), -1);
}

TEST_F(MixedTest, CancelDuringTunnelElement) {
    Peer_Process silent({"silent"}, "proxy_peer.py");
    int proxy_port = silent.port();
    ASSERT_GT(proxy_port, 0);
    INet_Addr proxy_addr = local(proxy_port);
    int port = echo_target();

    // With notify: the tunnel gives up and the next way is tried.
    Mixed_Connector* m = mixed(
        {new Elem_Tunnel_Connector(3, local(4101), nullptr, Net_Addr::any(), false, &proxy_addr, nullptr, 2),
         new Elem_Basic_Connector(3, local(port), nullptr, Net_Addr::any(), false)});
    Probe* client = probe();
    EXPECT_EQ(on_engine([&] { return m->connect(client); }), 0);
    // Waits until the proxy has received the tunnel's request, so the cancel hits a tunnel that is
    // in progress.
    ASSERT_FALSE(silent.expect("request ").empty());
    // Cancelling with notify moves on to the basic way, which then connects.
    EXPECT_EQ(on_engine([&] { return m->cancel(true); }), 0);
    ASSERT_TRUE(wait_for([&] { return client->count("cfm:ok:state1") == 1; }, 60000));
    // The proxy saw the connection for 4101 close.
    EXPECT_EQ(silent.expect("closed "), "closed 4101");
    round_trip(client, 3);

    // Without notify: nothing is confirmed, the proxy connection closes and
    // the element's connector is gone with the mixed connector.
    Probe* dropped = probe();
    Mixed_Connector* d = on_engine([&] {
        Mixed_Connector* c = create_mixed_connector(Net_Domain(1), et.engine, disp);
        auto* e = new Elem_Tunnel_Connector(3, local(4102), nullptr, Net_Addr::any(), false, &proxy_addr, nullptr, 2);
        c->add_element(e);
        e->remove_ref();
        EXPECT_EQ(c->connect(dropped), 0);
        return c;
    });
    ASSERT_FALSE(silent.expect("request ").empty());
    on_engine([&] {
        // Cancelling without notify succeeds once; the second cancel is refused, and the mixed
        // connector is then released.
        EXPECT_EQ(d->cancel(false), 0);
        EXPECT_EQ(d->cancel(false), -1);
        d->remove_ref();
        return 0;
    });
    EXPECT_EQ(silent.expect("closed "), "closed 4102");
    // A tunnel's handshake limit is 5 s: a connector left behind would confirm
    // before this time-out of a tunnel started later.
    Probe* later = probe();
    Mixed_Connector* l = mixed(
        {new Elem_Tunnel_Connector(3, local(4103), nullptr, Net_Addr::any(), false, &proxy_addr, nullptr, 2)});
    EXPECT_EQ(on_engine([&] { return l->connect(later); }), 0);
    ASSERT_TRUE(wait_for([&] { return later->count("cfm:fail") == 1; }, 60000));
    on_engine([] { return 0; });
    // The dropped client was never confirmed, not even after the later tunnel's time-out.
    EXPECT_EQ(dropped->log_copy().size(), 0u);
}

}  // namespace
