// Access-type detection and the NAT keep-alive on a neighbour maintainer's real UDP port,
// against scripted server sockets on 127.0.0.1 (primary host) and 127.0.0.2 (secondary).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "common/ByteOrder.h"
#include "TsTestSupport.h"
#include "peer/neighbours/KplMember.h"
#include "peer/neighbours/KplNatPersister.h"
#include "peer/neighbours/KplNetAccessTypeDetector.h"
#include "net/udp/UDP_Listener_Impl.h"

namespace KPL_P2P::test {
namespace {

using Clock = std::chrono::steady_clock;

// A neighbour maintainer that owns a UDP port (or none) and nothing else.
class UdpNbrMaintainer : public RecNbrMaintainer {
public:
    // Without withPort the maintainer has no listener and reports address 0:0. If open fails, the
    // listener is still kept (so the destructor closes it) but the address stays 0:0.
    UdpNbrMaintainer(const ParamsRef& p, bool withPort) : RecNbrMaintainer(p) {
        if (!withPort) return;
        udp_ = create_udp_listener(Net_Domain::default_domain(), nullptr, nullptr);
        if (udp_->open(Net_Addr::any(), true) == 0) udp_->get_local_addr(addr_);
    }
    // Closes before dropping the reference, so the port is released even if another holder keeps
    // the listener object.
    ~UdpNbrMaintainer() override {
        if (!udp_) return;
        udp_->close();
        udp_->remove_ref();
    }
    INet_Addr GetLocalUdpAddr() const override { return addr_; }
    UDP_Listener* Listener() const { return udp_; }

private:
    UDP_Listener* udp_ = nullptr;
    INet_Addr addr_{0, uint32_t(0)};
};

// Port 0 in the bind address lets the system choose a free port, which getsockname reads back into
// *port.
int BoundUdp(const char* host, uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// The tracking server's UDP side as a script: which sockets answer the first probe
// reaching the primary (A) and the secondary (B) address, with which mapped port and
// server time. A2 and A3 are other ports of the primary host, B2 of the secondary one.
struct Answer {
    // Name of the server socket that sends the answer, one of "A", "A2", "A3", "B", "B2".
    const char* from;
    // Port written into the reply as the peer's mapped port; the detector compares these across
    // answers.
    uint16_t mappedPort;
    uint32_t svrSec = 1000;
};

// Binds five sockets but polls only A and B for probes. A2, A3 and B2 only send, so an answer from
// them looks to the peer like traffic from another port of a host.
class ScriptedServer {
public:
    ScriptedServer(std::vector<Answer> onA, std::vector<Answer> onB) : onA_(std::move(onA)), onB_(std::move(onB)) {
        for (const char* n : {"A", "A2", "A3"}) fds_[n] = BoundUdp("127.0.0.1", &ports_[n]);
        for (const char* n : {"B", "B2"}) fds_[n] = BoundUdp("127.0.0.2", &ports_[n]);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        for (auto& [n, fd] : fds_) close(fd);
    }
    INet_Addr Addr(const char* n) { return INet_Addr(ports_[n], n[0] == 'A' ? "127.0.0.1" : "127.0.0.2"); }
    // Index 0 counts probes that reached A and index 1 those that reached B; any name other than
    // "A" reads the B count.
    int Probes(const char* n) { return probes_[n == std::string("A") ? 0 : 1].load(); }
    uint16_t ProbeSourcePort() const { return sourcePort_.load(); }

private:
    void Run() {
        // The 20 ms poll timeout lets the loop see stop_ soon after the destructor sets it. The
        // 120-second limit ends the thread even if stop_ is never set.
        pollfd p[2] = {{fds_["A"], POLLIN, 0}, {fds_["B"], POLLIN, 0}};
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (!stop_ && Clock::now() < end) {
            if (poll(p, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                uint8_t buf[64];
                sockaddr_in src{};
                socklen_t len = sizeof src;
                const ssize_t n = recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
                // Only the 2-byte request, a zero byte followed by the type, counts as a probe.
                if (n != 2 || buf[0] != 0 || buf[1] != TS_ACCESS_TYPE_REQ) continue;
                sourcePort_ = ntohs(src.sin_port);
                // Only the first probe to each address gets the scripted answers; later ones are
                // counted and their source port recorded.
                if (probes_[i]++ != 0) continue;
                for (const Answer& a : i == 0 ? onA_ : onB_) {
                    // 16 bytes: a leading zero, the type, four zero bytes, the port at 6 and the
                    // seconds at 8, with microseconds zero. Once the listener strips the zero,
                    // this is the 15-byte datagram ParseTsAccessTypeReply accepts.
                    uint8_t d[16] = {0, TS_ACCESS_TYPE_REPLY};
                    tav::PutLe16(d + 6, a.mappedPort);
                    tav::PutLe32(d + 8, a.svrSec);
                    sendto(fds_[a.from], d, sizeof d, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&src), len);
                }
            }
        }
    }

    std::vector<Answer> onA_, onB_;
    std::map<std::string, int> fds_;
    std::map<std::string, uint16_t> ports_;
    std::atomic<int> probes_[2] = {0, 0};
    std::atomic<uint16_t> sourcePort_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Call {
    uint8_t access;
    uint16_t port;
    Clock::time_point at;
};

// OnAccessType runs on the engine thread while the test thread reads Calls, so both take the
// mutex, and Calls returns a copy.
class RecordingHandler : public CKplAccessTypeHandler {
public:
    void OnAccessType(uint8_t access, uint16_t port) override {
        std::lock_guard g(mu);
        calls.push_back({access, port, Clock::now()});
    }
    std::vector<Call> Calls() {
        std::lock_guard g(mu);
        return calls;
    }
    std::mutex mu;
    std::vector<Call> calls;
};

// One detection: its own parameters and local member, maintainer, server and handler.
struct Detection {
    // Each detection gets its own parameters, so local members and server times of parallel runs
    // do not mix. The local record holds only the access type under test.
    Detection(uint8_t localAccess, bool withPort, std::vector<Answer> onA, std::vector<Answer> onB)
        : params(std::make_shared<CKplPeerGlobalParams>()), server(std::move(onA), std::move(onB)) {
        MemberRecord record;
        record.SetAccessType(localAccess);
        local = P2F_NEW(CKplMemberImpl, params, record);
        params->SetLocalMember(local);
        this->withPort = withPort;
    }
    // Engine thread.
    int Start() {
        nbrs = P2F_NEW(UdpNbrMaintainer, params, withPort);
        auto* addr = P2F_NEW(CKplTrackingSvrAddr, INet_Addr(1, "127.0.0.1"), INet_Addr(443, "127.0.0.1"),
                             INet_Addr(80, "127.0.0.1"));
        addr->PrimUdpAddr() = server.Addr("A");
        addr->SecUdpAddr() = server.Addr("B");
        CKplAccessTypeDetector* d = P2F_NEW(CKplNetAccessTypeDetector, params, nullptr, nbrs, &handler);
        started = Clock::now();
        const int rc = d->Start(addr);
        // The test drops its references right after Start, yet the detector runs on to its
        // decision, as the destruction traces checked later show.
        P2F_RELEASE(d);
        P2F_RELEASE(addr);
        return rc;
    }
    // Must run on the engine thread while the engine is alive, except after Stop, where the test
    // calls it directly.
    void Release() {
        P2F_RELEASE(nbrs);
        P2F_RELEASE(local);
    }
    ParamsRef params;
    bool withPort = true;
    CKplMemberImpl* local = nullptr;
    UdpNbrMaintainer* nbrs = nullptr;
    ScriptedServer server;
    RecordingHandler handler;
    Clock::time_point started;
};

class AccessTypeTest : public ::testing::Test {
protected:
    void SetUp() override { engine_ = std::make_unique<PeerEngine>(); }
    void TearDown() override { engine_.reset(); }
    std::unique_ptr<PeerEngine> engine_;
};

// Arguments are the mapped ports of the primary answer, the secondary answer, another primary port
// and another secondary port, with 0 for no answer. For example, 40000, 40000, 40000, 0 matches P1
// and S1 plus an answer from another primary port, which gives IP_RESTRICTED. A missing P1 or S1
// always gives UDP_BLOCKED.
TEST(AccessTypeClassify, AnswerPatterns) {
    struct Row {
        uint16_t p1, s1, p2, s2;
        uint8_t want;
    } rows[] = {
        {40000, 40000, 40000, 0, IP_RESTRICTED},     {40000, 40001, 40000, 40001, SYMMETRIC_NAT},
        {40000, 40001, 0, 0, SYMMETRIC_NAT},         {40000, 40000, 40000, 40000, OPEN_OR_FULL_CONE},
        {40000, 40000, 0, 40000, OPEN_OR_FULL_CONE}, {40000, 40000, 0, 0, IP_PORT_RESTRICTED},
        {40000, 0, 40000, 40000, UDP_BLOCKED},       {0, 40000, 0, 0, UDP_BLOCKED},
        {0, 0, 0, 0, UDP_BLOCKED},
    };
    for (const Row& r : rows)
        EXPECT_EQ(CKplNetAccessTypeDetector::Classify(r.p1, r.s1, r.p2, r.s2), r.want)
            << r.p1 << " " << r.s1 << " " << r.p2 << " " << r.s2;
}

// Every answer pattern at once, each on its own port: the final access type keeps the
// address kind, comes early when all four answered, else at the 5-second decision; the
// first primary answer is passed on at once as a preliminary port.
TEST_F(AccessTypeTest, AnswerPatternTable) {
    // Kind 2 and connectivity 0, the byte 0x02; the expected final values keep kind 2 and change
    // only the connectivity.
    const uint8_t natUnknown = MakeAccessType(NON_PUBLIC_IP, UNKNOWN_CONN_ABILITY);
    struct Row {
        const char* what;
        std::vector<Answer> onA, onB;
        uint8_t want;
        bool early;
    };
    std::vector<Row> rows = {
        {"all four", {{"A", 40000}, {"A2", 40000}}, {{"B", 40000}, {"B2", 40000}}, OPEN_OR_FULL_CONE, true},
        {"P1 S1 P2, a third primary port ignored",
         {{"A", 40000}, {"A2", 40000}, {"A3", 40009}},
         {{"B", 40000}},
         IP_RESTRICTED,
         false},
        {"P1 S1", {{"A", 40000}}, {{"B", 40000}}, IP_PORT_RESTRICTED, false},
        {"S1 on another port, all four", {{"A", 40000}, {"A2", 40000}}, {{"B", 40001}, {"B2", 40001}}, SYMMETRIC_NAT,
         true},
        {"only P1", {{"A", 40000}}, {}, UDP_BLOCKED, false},
        {"none", {}, {}, UDP_BLOCKED, false},
    };
    std::vector<std::unique_ptr<Detection>> runs;
    // All rows start before any is checked, so their 5-second decision waits overlap instead of
    // adding up.
    for (const Row& r : rows) runs.push_back(std::make_unique<Detection>(natUnknown, true, r.onA, r.onB));
    TraceCapture trace;
    for (auto& d : runs) ASSERT_EQ(engine_->Call([&] { return d->Start(); }), 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        Detection& d = *runs[i];
        const Row& r = rows[i];
        // A call with a known connectivity marks the final decision; earlier calls carry
        // UNKNOWN_CONN_ABILITY.
        ASSERT_TRUE(WaitUntil([&] {
            auto c = d.handler.Calls();
            return !c.empty() && ConnectivityOf(c.back().access) != UNKNOWN_CONN_ABILITY;
        }))
            << r.what;
        const auto calls = d.handler.Calls();
        const bool primAnswered = !r.onA.empty();
        // With a primary answer there is a preliminary call with the port plus the final one;
        // without one, only the final call.
        ASSERT_EQ(calls.size(), primAnswered ? 2u : 1u) << r.what;
        if (primAnswered) {
            EXPECT_EQ(calls[0].access, natUnknown) << r.what;
            EXPECT_EQ(calls[0].port, 40000) << r.what;
        }
        EXPECT_EQ(calls.back().access, MakeAccessType(NON_PUBLIC_IP, r.want)) << r.what;
        // With no primary answer no mapped port is known, so the final call reports 0.
        EXPECT_EQ(calls.back().port, primAnswered ? 40000 : 0) << r.what;
        const auto took = calls.back().at - d.started;
        // 4500 ms and 4900 ms leave a margin on each side of the 5-second decision.
        if (r.early)
            EXPECT_LT(took, std::chrono::milliseconds(4500)) << r.what;
        else
            EXPECT_GE(took, std::chrono::milliseconds(4900)) << r.what;
        // Three probes to each address from the maintainer's own port, unless S1 came.
        EXPECT_EQ(d.server.ProbeSourcePort(), d.nbrs->GetLocalUdpAddr().get_port()) << r.what;
        EXPECT_EQ(d.server.Probes("A"), 3) << r.what;
        // The secondary address gets at least one probe; how many depends on when S1 arrived.
        EXPECT_GE(d.server.Probes("B"), 1) << r.what;
    }
    // A detector ends right after its last call on the engine thread: let that finish first.
    engine_->Call([] { return 0; });
    const std::string out = trace.Take();
    // Three rows had one other primary port answering, one of them two.
    EXPECT_EQ(TraceCapture::Occurrences(out, "from prim ip port2"), 3u);
    // One destruction per row shows each detector was released after its decision.
    EXPECT_EQ(TraceCapture::Occurrences(out, "CKplNetAccessTypeDetector destroyed"), rows.size());
    engine_->Call([&] {
        for (auto& d : runs) d->Release();
        return 0;
    });
}

// A connectivity known from the cache: no probe to the secondary address, and the
// decision comes with the first primary answer. The server time is taken by level: the
// primary answer (5) over another port of the primary host (2).
TEST_F(AccessTypeTest, KnownConnectivityDecidesAtFirstPrimaryAnswer) {
    // Kind 2 with connectivity 3, the byte 14, is already decided, so the detector need not
    // classify.
    const uint8_t known = MakeAccessType(NON_PUBLIC_IP, IP_PORT_RESTRICTED);
    // A2 answers first with 1000 and last with 3000, around A's 2000. The expected server time
    // near 2000 shows the primary answer wins by level over both other-port answers, whatever
    // their order.
    Detection d(known, true, {{"A2", 40000, 1000}, {"A", 40000, 2000}, {"A2", 40000, 3000}}, {});
    ASSERT_EQ(engine_->Call([&] { return d.Start(); }), 0);
    ASSERT_TRUE(WaitUntil([&] { return d.handler.Calls().size() == 2; }));
    const auto calls = d.handler.Calls();
    EXPECT_EQ(calls[0].access, known);
    EXPECT_EQ(calls[1].access, known);
    EXPECT_EQ(calls[1].port, 40000);
    EXPECT_LT(calls[1].at - d.started, std::chrono::seconds(3));
    // Gives a secondary probe time to appear if one were sent, before asserting that none was.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(d.server.Probes("B"), 0);
    // Read on the engine thread. The time advances from 2000 by the elapsed seconds, hence the
    // bound below 2100.
    const int64_t svr = engine_->Call([&] { return d.params->GetSvrTime().sec(); });
    EXPECT_GE(svr, 2000);
    EXPECT_LT(svr, 2100);
    engine_->Call([&] {
        d.Release();
        return 0;
    });
}

// A peer without a UDP port of its own is still classified, from a socket of the
// detector; that socket's mapped port is nobody's, so no port is reported.
TEST_F(AccessTypeTest, NoMaintainerPortClassifiesWithoutAPort) {
    // A public peer with answers from only A and B, the Classify row 40000, 40000, 0, 0, which
    // gives IP_PORT_RESTRICTED.
    Detection d(MakeAccessType(PUBLIC_IP, UNKNOWN_CONN_ABILITY), false, {{"A", 40000}}, {{"B", 40000}});
    ASSERT_EQ(engine_->Call([&] { return d.Start(); }), 0);
    ASSERT_TRUE(WaitUntil([&] {
        auto c = d.handler.Calls();
        return !c.empty() && ConnectivityOf(c.back().access) != 0;
    }));
    const auto calls = d.handler.Calls();
    EXPECT_EQ(calls.back().access, MakeAccessType(PUBLIC_IP, IP_PORT_RESTRICTED));
    for (const Call& c : calls) EXPECT_EQ(c.port, 0);
    // The probes still arrive from some socket, even though the maintainer has none.
    EXPECT_NE(d.server.ProbeSourcePort(), 0);
    engine_->Call([&] {
        d.Release();
        return 0;
    });
}

// The engine stopping before the decision releases the detector without a result.
TEST_F(AccessTypeTest, EngineStopEndsDetection) {
    // With no scripted answers the detection cannot decide early and is still waiting when the
    // engine stops.
    Detection d(MakeAccessType(NON_PUBLIC_IP, UNKNOWN_CONN_ABILITY), true, {}, {});
    TraceCapture trace;
    ASSERT_EQ(engine_->Call([&] { return d.Start(); }), 0);
    // Waiting for the first probe makes sure the detection is running before Stop.
    ASSERT_TRUE(WaitUntil([&] { return d.server.Probes("A") >= 1; }));
    engine_->Stop();
    EXPECT_NE(trace.Take().find("CKplNetAccessTypeDetector destroyed"), std::string::npos);
    EXPECT_TRUE(d.handler.Calls().empty());
    // Called from the test thread, since the engine thread is gone after Stop.
    d.Release();
}

// The keep-alive leaves the maintainer's port with time-to-live 4; what the port sends
// afterwards leaves with 60.
TEST_F(AccessTypeTest, NatKeepAliveTimeToLive) {
    uint16_t port = 0;
    const int server = BoundUdp("127.0.0.1", &port);
    int on = 1;
    // IP_RECVTTL makes recvmsg attach each datagram's TTL as an IP_TTL control message, which
    // receive reads.
    ASSERT_EQ(setsockopt(server, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
    auto params = std::make_shared<CKplPeerGlobalParams>();
    // A 200 ms period makes three keep-alives arrive within about a second.
    params->natKeepAlivePeriod = Time_Value::from_msec(200);
    UdpNbrMaintainer* nbrs = nullptr;
    CKplNatPersister* persister = nullptr;
    CKplTrackingSvrAddr* addr = nullptr;
    ASSERT_EQ(engine_->Call([&] {
        nbrs = P2F_NEW(UdpNbrMaintainer, params, true);
        addr = P2F_NEW(CKplTrackingSvrAddr, INet_Addr(1, "127.0.0.1"), INet_Addr(443, "127.0.0.1"),
                       INet_Addr(80, "127.0.0.1"));
        addr->PrimUdpAddr() = INet_Addr(port, "127.0.0.1");
        persister = P2F_NEW(CKplNatPersister, params);
        return persister->Start(addr, nbrs);
    }),
              0);

    struct Dgram {
        std::vector<uint8_t> bytes;
        int ttl;
        uint16_t from;
    };
    // Returns nullopt on timeout or a receive error; ttl stays -1 when no TTL control message
    // came.
    auto receive = [&](int limitMs) -> std::optional<Dgram> {
        pollfd p{server, POLLIN, 0};
        if (poll(&p, 1, limitMs) <= 0) return std::nullopt;
        uint8_t buf[64];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        sockaddr_in src{};
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_name = &src;
        m.msg_namelen = sizeof src;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(server, &m, 0);
        if (n < 0) return std::nullopt;
        Dgram d{std::vector<uint8_t>(buf, buf + n), -1, ntohs(src.sin_port)};
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
        return d;
    };
    const uint16_t peerPort = nbrs->GetLocalUdpAddr().get_port();
    // Each keep-alive is the 2-byte {0, TS_NAT_PERSIST}, sent from the maintainer's own port so
    // that its mapping stays open.
    for (int i = 0; i < 3; ++i) {
        auto d = receive(60000);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->bytes, (std::vector<uint8_t>{0, TS_NAT_PERSIST}));
        EXPECT_EQ(d->ttl, CKplNatPersister::kPersistTtl);
        EXPECT_EQ(d->from, peerPort);
    }
    engine_->Call([&] {
        Ref<Data_Block> b = Ref<Data_Block>::adopt(new Data_Block);
        const uint8_t x[2] = {0, 0x33};
        b->assign(x, 2);
        // An ordinary datagram from the same listener. The 0x33 marker tells it apart from
        // keep-alives that may still arrive first.
        return nbrs->Listener()->send(INet_Addr(port, "127.0.0.1"), b.get());
    });
    for (;;) {
        auto d = receive(60000);
        ASSERT_TRUE(d);
        if (d->bytes.size() == 2 && d->bytes[1] == 0x33) {
            EXPECT_EQ(d->ttl, CKplNatPersister::kNormalTtl);
            break;
        }
    }
    // Stopped: no more keep-alives.
    engine_->Call([&] {
        persister->Stop();
        return 0;
    });
    // Drains keep-alives sent before Stop took effect. Then 700 ms of silence, more than three
    // periods, shows none are sent afterwards.
    while (receive(100)) {
    }
    EXPECT_FALSE(receive(700));
    // Without a port of the peer there is nothing to keep open.
    CKplNatPersister* second = nullptr;
    UdpNbrMaintainer* none = nullptr;
    // Start returns -1 when the maintainer has no UDP port.
    EXPECT_EQ(engine_->Call([&] {
        none = P2F_NEW(UdpNbrMaintainer, params, false);
        second = P2F_NEW(CKplNatPersister, params);
        return second->Start(addr, none);
    }),
              -1);
    // Releases everything on the engine thread, including the persister that was stopped but not
    // yet released.
    engine_->Call([&] {
        P2F_RELEASE(second);
        P2F_RELEASE(none);
        P2F_RELEASE(persister);
        P2F_RELEASE(addr);
        P2F_RELEASE(nbrs);
        return 0;
    });
    close(server);
}

}  // namespace
}  // namespace KPL_P2P::test
