// The connector and the three exchanges against the tracking-server double.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TsTestSupport.h"
#include "platform/Process.h"
#include "peer/neighbours/KplTsExchanges.h"

namespace KPL_P2P::test {
namespace {

// Collects each OnLoginResult outcome in arrival order. The mutex is needed because the test
// thread polls Count and At while the exchange reports from code started on the engine.
class LoginResult : public CKplLoginToTsHandler {
public:
    void OnLoginResult(bool ok) override {
        std::lock_guard g(mu);
        results.push_back(ok);
    }
    size_t Count() {
        std::lock_guard g(mu);
        return results.size();
    }
    bool At(size_t i) {
        std::lock_guard g(mu);
        // vector::at throws std::out_of_range when no result has arrived yet, rather than reading
        // past the end.
        return results.at(i);
    }
    std::mutex mu;
    std::vector<bool> results;
};

// handle_event casts every event it gets to EventSendToTsFinished without checking, so it must be
// registered only for that event type, as the logout test does.
class Finished : public Object {
public:
    int handle_event(Event* e, Event_Arg) override {
        ids.push_back(static_cast<EventSendToTsFinished*>(e)->sendId);
        return 0;
    }
    std::vector<int> ids;  // engine thread only
};

class ExchangeTest : public ::testing::Test {
protected:
    // Runs before each test. mkdtemp rewrites the XXXXXX of the writable array in place and
    // returns null on failure, which the ASSERT catches. TAV_REGISTRY_DIR then points at that
    // fresh directory, which TearDown deletes.
    void SetUp() override {
        // No proxy anywhere, so every round has the plain element alone.
        for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) unsetenv(v);
        char dir[] = "/tmp/tsregXXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        regDir_ = dir;
        setenv("TAV_REGISTRY_DIR", dir, 1);
        {
            // Rec() is shared by all tests, so its calls and additions are cleared first; counts
            // in a test then reflect only that test.
            std::lock_guard g(Rec().mu);
            Rec().calls.clear();
            Rec().added.clear();
        }
        engine_ = std::make_unique<PeerEngine>();
        params_ = std::make_shared<CKplPeerGlobalParams>();
        // Call runs the lambda on the engine thread and hands back its return value; the later
        // tests use that value, so the call is synchronous. That is why capturing members_ and
        // nbrs_ by reference is fine here.
        engine_->Call([&] {
            members_ = P2F_NEW(RecMemberMaintainer, params_);
            nbrs_ = P2F_NEW(RecNbrMaintainer, params_);
            return 0;
        });
    }
    // The objects are released on the engine thread. The engine is destroyed before params_, and
    // the registry directory is removed last.
    void TearDown() override {
        engine_->Call([&] {
            P2F_RELEASE(members_);
            P2F_RELEASE(nbrs_);
            P2F_RELEASE(addr_);
            return 0;
        });
        engine_.reset();
        params_.reset();
        std::system(("rm -rf " + regDir_).c_str());
    }
    // Builds the tracking-server address: TCP on the given loopback port, plus fixed 443 and 80
    // addresses, all on 127.0.0.1. The result is stored in addr_, which the exchanges and
    // assertions share.
    CKplTrackingSvrAddr* Addr(uint16_t port) {
        addr_ = P2F_NEW(CKplTrackingSvrAddr, INet_Addr(port, "127.0.0.1"), INet_Addr(443, "127.0.0.1"),
                        INet_Addr(80, "127.0.0.1"));
        return addr_;
    }
    // The exchange is started and the local reference dropped at once. The outcome reaches handler
    // later, after Call returns, so callers poll the handler. A null cached means no cached status
    // is sent: the login message is 35 bytes then, and 55 with the status.
    void Login(uint16_t port, LoginResult* handler, const CachedPeerStatus* cached = nullptr) {
        engine_->Call([&] {
            // An address is created only when none exists, so repeated logins in one test reuse
            // the same one.
            if (!addr_) Addr(port);
            auto* login = P2F_NEW(CKplLoginToTs, params_, members_, nbrs_, handler, cached);
            login->Start(addr_, KplUuid{});
            P2F_RELEASE(login);
            return 0;
        });
    }
    // An id of -1 passes 3 as the last argument to Send, and any other id passes 1. In the logout
    // test, the -1 alive posts no finished event, while the logout with id 90 posts exactly one,
    // carrying 90.
    void SendOnce(uint8_t type, std::vector<uint8_t> payload, int id) {
        engine_->Call([&] {
            auto* send = P2F_NEW(CKplSendToTs, params_);
            send->Send(addr_, type, std::move(payload), id, id == -1 ? 3 : 1);
            P2F_RELEASE(send);
            return 0;
        });
    }

    std::string regDir_;
    std::unique_ptr<PeerEngine> engine_;
    std::shared_ptr<CKplPeerGlobalParams> params_;
    RecMemberMaintainer* members_ = nullptr;
    RecNbrMaintainer* nbrs_ = nullptr;
    CKplTrackingSvrAddr* addr_ = nullptr;
};

// A full login: the reply's fields land in the local member, the global params and addr_. A later
// alive message then carries the assigned id and key back to the server.
TEST_F(ExchangeTest, LoginReplyLandsAndTheNextHeadCarriesIt) {
    TsDouble ts({"--p2p-server", "127.0.0.9:9000", "--pack-rate", "25"});
    ASSERT_NE(ts.tcp, 0);
    LoginResult result;
    Login(ts.tcp, &result);
    ASSERT_TRUE(WaitHelperReady(ts.pid(), [&] { return result.Count() == 1; }));
    EXPECT_TRUE(result.At(0));
    // The double's line may come after the reply it announced.
    ASSERT_TRUE(ts.WaitCount("msg", {"name=login"}, 1));
    const std::string login = ts.Lines("msg", {"name=login"}).at(0);
    EXPECT_EQ(TsDouble::Text(login, "check"), "ok");
    EXPECT_EQ(TsDouble::Field(login, "length"), 35);
    EXPECT_EQ(TsDouble::Text(login, "local_ip"), "127.0.0.1");
    EXPECT_EQ(TsDouble::Field(login, "tcp"), 6002);
    EXPECT_EQ(TsDouble::Field(login, "http"), 6003);
    // Field yields a number and Text yields the raw text. assigned_key is hexadecimal text, parsed
    // with base 16 below and compared with params_->peerKey.
    const long long id = TsDouble::Field(login, "assigned");
    const std::string key = TsDouble::Text(login, "assigned_key");

    engine_->Call([&] {
        auto* local = params_->LocalMember<CKplMemberImpl>();
        EXPECT_EQ(local->GetPeerId(), uint32_t(id));
        EXPECT_EQ(local->GetExternalIp(), INet_Addr(0, "127.0.0.1").get_ip());
        // The server saw the address the connection came from: a public peer.
        EXPECT_EQ(local->GetIpKind(), PUBLIC_IP);
        // The double was started with --pack-rate 25, yet 40 is what the params report.
        EXPECT_EQ(params_->GetPackRate(), 40);
        EXPECT_EQ(params_->peerKey, uint32_t(std::stoul(key, nullptr, 16)));
        EXPECT_EQ(addr_->PrimUdpAddr(), INet_Addr(ts.u1, "127.0.0.1"));
        EXPECT_EQ(addr_->SecUdpAddr(), INet_Addr(ts.u2, "127.0.0.2"));
        EXPECT_TRUE(addr_->HasUdpAddrs());
        EXPECT_NE(params_->GetSvrTime(), Time_Value::zero);
        EXPECT_GE(params_->GetStreamTime(), 1000);
        return 0;
    });
    // The --p2p-server address from the double's command line reaches the neighbour maintainer
    // exactly once.
    EXPECT_EQ(Rec().Count("nbrs.SetP2pServerAddr 127.0.0.9:9000"), 1u);
    {
        std::lock_guard g(Rec().mu);
        EXPECT_EQ(Rec().added, std::vector<uint32_t>{0x7FFFFFFFu});  // the P2P server's record
    }
    // The exchange closed its connection.
    ASSERT_TRUE(ts.WaitCount("closed", {"conn=1"}, 1));

    // The alive message is built from the assigned id and parsed key. It goes out with id -1, so
    // no finished event is expected for it.
    const std::vector<uint8_t> alive = BuildTsAlive(KplUuid{}, uint32_t(id), params_->peerKey);
    SendOnce(TS_ALIVE, alive, -1);
    ASSERT_TRUE(ts.WaitCount("msg", {"name=alive"}, 1));
    const std::string a = ts.Lines("msg", {"name=alive"}).at(0);
    EXPECT_EQ(TsDouble::Field(a, "id"), id);
    EXPECT_EQ(TsDouble::Text(a, "key"), key);
    EXPECT_EQ(TsDouble::Text(a, "check"), "ok");
}

TEST_F(ExchangeTest, CachedStatusTravelsAndAppliesWhenItsAddressMatches) {
    TsDouble ts({"--external-ip", "203.0.113.5", "--pack-rate", "5000"});
    CachedPeerStatus cached{};
    cached.externalIp = INet_Addr(0, "203.0.113.5").get_ip();
    cached.uploadKbps = 777;
    cached.accessType = MakeAccessType(NON_PUBLIC_IP, IP_RESTRICTED);
    cached.traceRouteCount = 3;
    LoginResult result;
    Login(ts.tcp, &result, &cached);
    ASSERT_TRUE(WaitHelperReady(ts.pid(), [&] { return result.Count() == 1; }));
    ASSERT_TRUE(ts.WaitCount("msg", {"name=login"}, 1));
    const std::string login = ts.Lines("msg", {"name=login"}).at(0);
    EXPECT_EQ(TsDouble::Field(login, "length"), 55);
    EXPECT_EQ(TsDouble::Text(login, "check"), "ok");
    EXPECT_EQ(TsDouble::Text(login, "cached_size"), "ok");
    engine_->Call([&] {
        auto* local = params_->LocalMember<CKplMemberImpl>();
        EXPECT_EQ(local->GetUpCapacity(), 777);
        EXPECT_EQ(local->GetAccessType(), MakeAccessType(NON_PUBLIC_IP, IP_RESTRICTED));
        // Behind a NAT: the connection's own address is the internal one.
        EXPECT_EQ(local->GetRecord().InternalIp(), INet_Addr(0, "127.0.0.1").get_ip());
        // A pack rate sizes the packet ring: an absurd one is cut.
        EXPECT_EQ(params_->GetPackRate(), 1000);
        return 0;
    });
}

// A failing login: three connection attempts, with a retry message between each pair, so 3
// failures and 2 retries appear in the trace.
TEST_F(ExchangeTest, NoServerThreeRoundsThenFailure) {
    // Bound but not accepting: every connect is refused.
    TsDouble ts({"--listen-after", "600"});
    LoginResult result;
    // Capturing starts before Login so every attempt's trace line is caught.
    TraceCapture trace;
    Login(ts.tcp, &result);
    const bool done = WaitHelperReady(ts.pid(), [&] { return result.Count() == 1; });
    // The trace is taken before the ASSERT so the capture ends even if the wait timed out. The
    // text is then printed with the expectations.
    const std::string out = trace.Take();
    ASSERT_TRUE(done);
    EXPECT_FALSE(result.At(0));
    EXPECT_EQ(TraceCapture::Occurrences(out, "connecting tracking server failed"), 3u) << out;
    EXPECT_EQ(TraceCapture::Occurrences(out, "retry to connect tracking server ..."), 2u) << out;
}

// Each fault gets a fresh double. After a failed login the peer id must stay 0xFFFFFFFF and no UDP
// addresses may be set.
TEST_F(ExchangeTest, BadRepliesEndTheLoginAsFailed) {
    for (const char* fault : {"close", "short", "type"}) {
        SCOPED_TRACE(fault);
        TsDouble ts({"--login-faults", fault});
        LoginResult result;
        Login(ts.tcp, &result);
        ASSERT_TRUE(WaitHelperReady(ts.pid(), [&] { return result.Count() == 1; }));
        EXPECT_FALSE(result.At(0));
        engine_->Call([&] {
            EXPECT_EQ(params_->LocalMember<CKplMemberImpl>()->GetPeerId(), 0xFFFFFFFFu);
            EXPECT_FALSE(addr_->HasUdpAddrs());
            // Releasing addr_ lets the next round's Login, which builds an address only when addr_
            // is unset, build one for the new double's port.
            P2F_RELEASE(addr_);
            return 0;
        });
    }
}

// One double serves two rounds. The first round receives an exact reply, which adds the P2P
// server's record 0x7FFFFFFF. The second, after the peers-fault command, receives a long reply,
// which must add nothing.
TEST_F(ExchangeTest, GetPeersAddsMembersAndIgnoresALongReply) {
    TsDouble ts({"--p2p-server", "127.0.0.9:9000"});
    engine_->Call([&] { return Addr(ts.tcp) != nullptr; });
    for (bool longReply : {false, true}) {
        SCOPED_TRACE(longReply ? "long" : "exact");
        if (longReply) {
            ts.Send("peers-fault long");
            ASSERT_TRUE(ts.WaitCount("ok", {"command=peers-fault"}, 1));
        }
        {
            std::lock_guard g(Rec().mu);
            Rec().added.clear();
        }
        // The close count is read first, so the second round waits for its own connection to close
        // rather than matching the first round's.
        const size_t before = ts.Count("closed");
        engine_->Call([&] {
            auto* get = P2F_NEW(CKplGetPeersFromTs, params_, members_);
            get->Start(addr_, KplUuid{});
            P2F_RELEASE(get);
            return 0;
        });
        ASSERT_TRUE(ts.WaitCount("closed", {}, before + 1));
        // back() picks the latest get-peers line, the one from this round.
        const std::string msg = ts.Lines("msg", {"name=get-peers"}).back();
        EXPECT_EQ(TsDouble::Field(msg, "length"), 25);
        EXPECT_EQ(TsDouble::Text(msg, "check"), "ok");
        // Let the engine finish the exchange.
        engine_->Call([] { return 0; });
        std::lock_guard g(Rec().mu);
        EXPECT_EQ(Rec().added, longReply ? std::vector<uint32_t>{} : std::vector<uint32_t>{0x7FFFFFFFu});
    }
}

// Alive and logout go out on separate connections, so two closes are awaited. Only the logout,
// with id 90, may post a finished event. The 300 ms pause gives a stray event time to arrive
// before the list is checked.
TEST_F(ExchangeTest, LogoutPostsOneFinishedEventAliveNone) {
    TsDouble ts({});
    Finished* finished = new Finished;
    engine_->Call([&] {
        Addr(ts.tcp);
        get_event_engine()->register_handler(EventSendToTsFinished::type(), finished, 0);
        return 0;
    });
    SendOnce(TS_ALIVE, BuildTsAlive(KplUuid{}, 1, 2), -1);
    SendOnce(TS_LOGOUT, BuildTsLogout(KplUuid{}, 1, 2), 90);
    ASSERT_TRUE(ts.WaitCount("closed", {}, 2));
    // The logout must appear exactly once, with a passing check, length 51 and count 0.
    EXPECT_EQ(ts.Count("msg", {"name=logout", "check=ok", "length=51", "count=0"}), 1u);
    // The outer wait runs on the test thread, while the inner Call reads ids on the engine thread,
    // where Finished is used.
    ASSERT_TRUE(WaitUntil([&] { return engine_->Call([&] { return finished->ids.size(); }) >= 1; }));
    // Nothing more arrives later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine_->Call([&] {
        EXPECT_EQ(finished->ids, std::vector<int>{90});
        get_event_engine()->remove_handler(EventSendToTsFinished::type(), finished);
        return 0;
    });
    // The handler is removed and the engine stopped before the test drops its own reference to
    // finished.
    engine_->Stop();
    finished->remove_ref();
}

// The type-only datagrams through the safe listener: a zero byte and the type.
TEST_F(ExchangeTest, TypeOnlyDatagrams) {
    // A plain UDP socket bound to loopback port 0; getsockname then reports the port the kernel
    // picked, which becomes the destination.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&local), &len), 0);
    const INet_Addr to(ntohs(local.sin_port), "127.0.0.1");
    engine_->Call([&] {
        UDP_Listener* udp = create_safe_udp_listener(Net_Domain::default_domain(), nullptr, nullptr);
        // The listener sends two messages with null payloads. Each arrives as two bytes, a zero
        // followed by the type, in the order sent.
        EXPECT_EQ(udp->open(INet_Addr(0, "127.0.0.1"), true), 0);
        udp->send_msg(to, TS_ACCESS_TYPE_REQ, nullptr);
        udp->send_msg(to, TS_NAT_PERSIST, nullptr);
        udp->release_open_ref();
        udp->remove_ref();
        return 0;
    });
    // A 60 second receive timeout turns a lost datagram into a failed recv instead of a hung test.
    timeval tv{60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[16];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 2);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 2), (std::vector<uint8_t>{0x00, 0x0A}));
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 2);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 2), (std::vector<uint8_t>{0x00, 0x0C}));
    close(s);
}

// With no proxy and no earlier success there is one element, the plain TCP address. A configured
// proxy and a system proxy give plain, then a tunnel to Port443Addr through the configured proxy
// with its credentials, then the system proxy without credentials.
TEST(TsConnectElementsTest, OrderAndProxies) {
    auto params = std::make_shared<CKplPeerGlobalParams>();
    CKplTrackingSvrAddr* addr = new CKplTrackingSvrAddr(INet_Addr(8000, "10.0.0.1"), INet_Addr(443, "10.0.0.1"),
                                                        INet_Addr(80, "10.0.0.1"));
    // Passed as the last-success address in the first three calls.
    const INet_Addr none;
    auto elems = TsConnectElements(*addr, *params, none, std::nullopt);
    ASSERT_EQ(elems.size(), 1u);
    EXPECT_FALSE(elems[0].tunnel);
    EXPECT_EQ(elems[0].target, addr->TcpAddr());

    params->ApplyProxy(INet_Addr(3128, "10.0.0.7"), "user:pw");
    elems = TsConnectElements(*addr, *params, none, INet_Addr(8080, "10.0.0.8"));
    ASSERT_EQ(elems.size(), 3u);
    EXPECT_FALSE(elems[0].tunnel);
    EXPECT_TRUE(elems[1].tunnel);
    EXPECT_EQ(elems[1].proxy, INet_Addr(3128, "10.0.0.7"));
    EXPECT_EQ(elems[1].proxyAuth, "user:pw");
    EXPECT_EQ(elems[1].target, addr->Port443Addr());
    EXPECT_EQ(elems[2].proxy, INet_Addr(8080, "10.0.0.8"));
    EXPECT_EQ(elems[2].proxyAuth, "");

    // The system proxy on the configured proxy's address adds nothing.
    elems = TsConnectElements(*addr, *params, none, INet_Addr(9999, "10.0.0.7"));
    EXPECT_EQ(elems.size(), 2u);
    // After the tunnel connected, the tunnels come first; after port 80, the plain one.
    elems = TsConnectElements(*addr, *params, addr->Port443Addr(), std::nullopt);
    ASSERT_EQ(elems.size(), 2u);
    EXPECT_TRUE(elems[0].tunnel);
    EXPECT_FALSE(elems[1].tunnel);
    elems = TsConnectElements(*addr, *params, addr->Port80Addr(), std::nullopt);
    EXPECT_FALSE(elems[0].tunnel);
    addr->remove_ref();
}

TEST(TsConnectElementsTest, SystemProxyAddress) {
    char dir[] = "/tmp/tsregXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    setenv("TAV_REGISTRY_DIR", dir, 1);
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) unsetenv(v);
    EXPECT_FALSE(ReadSystemProxyAddr());
    setenv("https_proxy", "0.0.0.0:3128", 1);
    EXPECT_FALSE(ReadSystemProxyAddr());
    setenv("https_proxy", "10.1.2.3:3128", 1);
    auto proxy = ReadSystemProxyAddr();
    ASSERT_TRUE(proxy);
    EXPECT_EQ(*proxy, INet_Addr(3128, "10.1.2.3"));
    unsetenv("https_proxy");
    std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
}  // namespace KPL_P2P::test

namespace KPL_P2P::test {
namespace {

// A loopback port that was free a moment ago (bound and released).
uint16_t FreeLoopbackPort() {
    // Binds port 0 so the kernel chooses a port. It returns 0 if bind or getsockname fails.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// True only if a TCP connect to the loopback port succeeds. If socket fails, connect on -1 fails
// as well, so the result is false. The function polls whether tinyproxy is accepting yet.
bool Connects(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// tinyproxy as the system proxy, the plain port closed and the double on 127.0.0.1:443: the
// login goes through the proxy's CONNECT, and the next round tries the tunnel first.
TEST_F(ExchangeTest, LoginThroughTheSystemProxyTunnel) {
    if (geteuid() != 0) GTEST_SKIP() << "the double needs root for port 443";
    TsDouble ts({"--port", "443"});
    // The double may bind a port other than the one requested, so the test skips unless it really
    // holds 443.
    if (ts.tcp != 443) GTEST_SKIP() << "port 443 is taken";
    const uint16_t proxyPort = FreeLoopbackPort();
    const std::string conf = regDir_ + "/tinyproxy.conf";
    // The temporary ofstream flushes and closes at the end of this statement, before tinyproxy
    // reads the file. The log lives in regDir_, so TearDown removes it.
    std::ofstream(conf) << "Listen 127.0.0.1\nPort " << proxyPort << "\nAllow 127.0.0.1\nTimeout 120\n"
                        << "LogFile \"" << regDir_ << "/tinyproxy.log\"\n";
    // -d keeps tinyproxy in the foreground, so the returned pid is the proxy itself, which kill
    // and WaitProcess act on.
    const pid_t proxy = tav::Spawn("/usr/bin/tinyproxy", {"-d", "-c", conf});
    ASSERT_GT(proxy, 0);
    ASSERT_TRUE(WaitHelperReady(proxy, [&] { return Connects(proxyPort); }));
    // https_proxy is set only once the proxy accepts connections. SetUp unset the proxy variables,
    // and the test unsets this one again below.
    setenv("https_proxy", ("127.0.0.1:" + std::to_string(proxyPort)).c_str(), 1);

    LoginResult result;
    Login(FreeLoopbackPort(), &result);
    EXPECT_TRUE(WaitHelperReady(ts.pid(), [&] { return result.Count() == 1; }));
    // Count is checked first so At cannot throw when the EXPECT above timed out.
    EXPECT_TRUE(result.Count() == 1 && result.At(0));
    EXPECT_TRUE(ts.WaitCount("msg", {"name=login"}, 1));
    engine_->Call([&] {
        // With the last success taken from the registry and the system proxy read again, two
        // elements remain, and the tunnel must come first.
        auto elements = TsConnectElements(*addr_, *params_, TsLastSuccessAddr(), ReadSystemProxyAddr());
        EXPECT_EQ(elements.size(), 2u);
        // The empty check keeps elements[0] from being read when the size EXPECT failed.
        EXPECT_TRUE(!elements.empty() && elements[0].tunnel);
        return 0;
    });
    unsetenv("https_proxy");
    kill(proxy, SIGTERM);
    int code = 0;
    tav::WaitProcess(proxy, 60000, &code);
    std::ifstream log(regDir_ + "/tinyproxy.log");
    std::stringstream text;
    text << log.rdbuf();
    // A CONNECT entry in tinyproxy's own log shows the login went through the proxy and not around
    // it.
    EXPECT_NE(text.str().find("CONNECT"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace KPL_P2P::test
