// The routing manager with fake neighbours whose connections record what is sent, plain
// member records, and a UDP socket of this test standing for the tracking server's
// primary UDP address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "OverlayFakes.h"
#include "TsTestSupport.h"
#include "peer/core/KplTrackingSvrAddr.h"
#include "peer/neighbours/KplMember.h"
#include "peer/neighbours/KplPeerMsgRoutingMgr.h"
#include "tests/HelperWait.h"

namespace KPL_P2P::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects the payloads the router delivers. The mutex matters where delivery happens on the
// engine's thread while the test thread polls.
class RoutedRecorder : public App_Layer_Routing_Msg_Handler {
public:
    int on_routed_msg(Data_Block* block) override {
        std::lock_guard<std::mutex> lock(mutex);
        got.emplace_back(block->data(), block->data() + block->length());
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size();
    }
    std::mutex mutex;
    std::vector<Bytes> got;
};

// A UDP socket on a loopback address.
class UdpSocket {
public:
    // Binding port 0 lets the system pick a free port, which getsockname then reads back.
    explicit UdpSocket(const char* ip) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSocket() { close(fd_); }
    INet_Addr Addr() const { return INet_Addr(port_, "127.0.0.1"); }
    uint16_t Port() const { return port_; }
    // Every datagram already queued (a loopback send has arrived when it returns).
    std::vector<std::pair<Bytes, uint16_t>> Drain() {
        std::vector<std::pair<Bytes, uint16_t>> out;
        uint8_t buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // MSG_DONTWAIT makes recvfrom fail once the queue is empty, which ends the loop. Each
            // entry keeps the sender's port.
            ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return out;
            out.push_back({Bytes(buf, buf + n), ntohs(from.sin_port)});
        }
    }
    void SendTo(uint16_t port, const Bytes& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A routed message as a peer would send it.
Bytes Routed(uint32_t sender, uint32_t dest, const std::vector<uint32_t>& path, const Bytes& payload) {
    // The layout is a check byte, then sender and destination as LE32 at offsets 1 and 5, a path
    // count at offset 9, the path ids and the payload. The check byte is the sender's low byte XOR
    // the last byte; sender 3 with kPayload, which ends in 10, gives 3 ^ 10 = 9.
    Bytes v{0};
    PutLe32(v, sender);
    PutLe32(v, dest);
    v.push_back(uint8_t(path.size()));
    for (uint32_t id : path) PutLe32(v, id);
    v.insert(v.end(), payload.begin(), payload.end());
    v[0] = uint8_t(v[1] ^ v.back());
    return v;
}

// The local peer's id.
constexpr uint32_t kSelf = 10;
const Bytes kPayload{8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Peer 10 with neighbours 20 and 30; member 40 reported by the tracker, 20 and 30.
class Routing {
public:
    // udp is the neighbour maintainer's local UDP address as handed to the routing manager. By
    // default it is port 0 on loopback.
    explicit Routing(const INet_Addr& udp = INet_Addr(0, "127.0.0.1"))
        : params(std::make_shared<CKplPeerGlobalParams>()), tracker("127.0.0.1") {
        MemberRecord r;
        r.SetPeerId(kSelf);
        auto* local = new CKplMemberImpl(params, r);
        params->SetLocalMember(local);
        local->remove_ref();
        members = Ref<FakeMembers>::adopt(new FakeMembers(params));
        nbrs = Ref<FakeNbrs>::adopt(new FakeNbrs);
        nbrs->udp = udp;
        for (uint32_t id : {20u, 30u}) {
            conns[id] = Ref<RecordingConnection>::adopt(new RecordingConnection);
            nbrs->Add(int(id), conns[id].get());
            // In these records reporter 0 is the tracker; 20 and 30 are also flagged as
            // neighbours.
            members->Add(id, {0}, true);
        }
        members->Add(40, {0, 20, 30});
        // The primary UDP address is then pointed at the test's tracker socket, so datagrams for
        // the tracking server can be read back.
        tsAddr = Ref<CKplTrackingSvrAddr>::adopt(
            new CKplTrackingSvrAddr(INet_Addr(1, "127.0.0.1"), INet_Addr(443, "127.0.0.1"), INet_Addr(80, "127.0.0.1")));
        tsAddr->PrimUdpAddr() = tracker.Addr();
        routing = Ref<CKplPeerMsgRoutingMgrImpl>::adopt(new CKplPeerMsgRoutingMgrImpl(params));
        EXPECT_EQ(routing->Start(members.get(), nbrs.get()), 0);
        routing->SetTrackingSvrAddr(tsAddr.get());
        // The handler is added after Start, and the destructor removes it before Stop.
        routing->GetRouter()->add_handler(&handler);
    }
    ~Routing() {
        routing->GetRouter()->remove_handler(&handler);
        routing->Stop();
    }
    // Where what was sent since the last call went: "20", "30" (neighbour connections),
    // "ts" (the tracker's port), each with the bytes; "handler" for a delivery here.
    std::vector<std::pair<std::string, Bytes>> Outputs() {
        std::vector<std::pair<std::string, Bytes>> out;
        for (auto& [id, c] : conns) {
            for (auto& m : c->sent) {
                EXPECT_EQ(m.type, MSG_ROUTING);
                EXPECT_FALSE(c->check || c->charge);
                out.push_back({std::to_string(id), m.bytes});
            }
            c->sent.clear();
        }
        for (auto& [bytes, port] : tracker.Drain()) out.push_back({"ts", bytes});
        for (auto& b : handler.got) out.push_back({"handler", b});
        handler.got.clear();
        return out;
    }

    std::shared_ptr<CKplPeerGlobalParams> params;
    UdpSocket tracker;
    Ref<FakeMembers> members;
    Ref<FakeNbrs> nbrs;
    std::map<uint32_t, Ref<RecordingConnection>> conns;
    Ref<CKplTrackingSvrAddr> tsAddr;
    Ref<CKplPeerMsgRoutingMgrImpl> routing;
    RoutedRecorder handler;
};

class RoutingTest : public ::testing::Test {
protected:
    void SetUp() override { framework_startup(); }
    void TearDown() override { framework_shutdown(); }
};

TEST_F(RoutingTest, RelaysReceivedMessages) {
    Bytes badCrc = Routed(1, 40, {1}, kPayload);
    badCrc[0] ^= 0x5A;
    // n = 4 announced in 20 bytes: the path would run past the end.
    Bytes shortPath = Routed(1, kSelf, {1, 2, 3, 4}, {});
    shortPath.resize(20);
    struct Case {
        const char* name;
        Bytes msg;
        std::string to;  // "" for nowhere
        std::vector<uint32_t> path;  // of the relayed copy
    };
    // A relayed copy has the local id appended to its path and sender 10 with a new check byte. A
    // path of 4 is relayed no further, but it is still delivered when this peer is the
    // destination. "9 bytes" is shorter than the 10-byte header, and n = 4 needs 10 + 16 = 26
    // bytes.
    const std::vector<Case> cases = {
        {"n = 3 relayed as n = 4", Routed(3, 40, {1, 2, 3}, kPayload), "20", {1, 2, 3, kSelf}},
        {"n = 4 dropped", Routed(4, 40, {1, 2, 3, 4}, kPayload), "", {}},
        {"n = 4 at the destination", Routed(4, kSelf, {1, 2, 3, 4}, kPayload), "handler", {}},
        {"reporter on the path skipped", Routed(20, 40, {20}, kPayload), "30", {20, kSelf}},
        {"reporters all on the path: the tracker", Routed(30, 40, {20, 30}, kPayload), "ts", {20, 30, kSelf}},
        {"destination a neighbour", Routed(5, 30, {5}, kPayload), "30", {5, kSelf}},
        {"unknown destination", Routed(5, 77, {5}, kPayload), "", {}},
        {"bad check byte", badCrc, "", {}},
        {"9 bytes", Bytes(9, 0), "", {}},
        {"n = 4 in 20 bytes", shortPath, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Routing per case keeps one case's sends out of the next.
        Routing r;
        // Exactly the message's bytes, so that a read past them shows under ASan.
        Ref<Data_Block> b = Ref<Data_Block>::adopt(new Data_Block(int32_t(c.msg.size())));
        if (!c.msg.empty()) b->write(0, c.msg.data(), int32_t(c.msg.size()));
        // Every case arrives on neighbour 20's connection.
        r.routing->on_recv_msg(r.conns[20].get(), b.get(), MSG_ROUTING);
        auto out = r.Outputs();
        if (c.to.empty()) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].first, c.to);
        if (c.to == "handler") {
            EXPECT_EQ(out[0].second, kPayload);
            continue;
        }
        Bytes relayed = out[0].second;
        // The tracker's copy carries two leading bytes, 0 and 'h', before the routed message.
        if (c.to == "ts") {
            ASSERT_GE(relayed.size(), 2u);
            EXPECT_EQ(relayed[0], 0);
            EXPECT_EQ(relayed[1], 'h');
            relayed.erase(relayed.begin(), relayed.begin() + 2);
        }
        // The destination, read from offset 5 of the original message.
        const uint32_t dest = Le32(&c.msg[5]);
        EXPECT_EQ(relayed, Routed(kSelf, dest, c.path, kPayload));
    }
}

TEST_F(RoutingTest, RouteGoesToEveryConnectedReporterOrElseTheTracker) {
    Routing r;
    // Reported by both neighbours and the tracker: a copy to each neighbour.
    r.members->Add(50, {0, 20, 30});
    // Known only to the tracker, or to a member that is no neighbour.
    CKplMemberImpl* trackerOnly = r.members->Add(60, {0});
    r.members->Add(25, {0});
    CKplMemberImpl* viaStranger = r.members->Add(70, {0, 25});
    CKplMemberImpl* nobody = r.members->Add(80, {});
    Ref<Data_Block> payload = BlockOf(kPayload);

    // 50 is reported by both neighbours, so each gets one copy. 20 comes before 30 because Outputs
    // walks the map by id.
    EXPECT_EQ(r.routing->GetRouter()->route(r.members->table[50]->GetHostId(), payload.get()), 0);
    auto out = r.Outputs();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, "20");
    EXPECT_EQ(out[1].first, "30");
    for (auto& o : out) EXPECT_EQ(o.second, Routed(kSelf, 50, {kSelf}, kPayload));

    // Each case gets its own Routing so that only its datagram is at the tracker. 25 is a member
    // but not a neighbour, so a route through it falls back to the tracker.
    for (CKplMemberImpl* m : {trackerOnly, viaStranger}) {
        Routing q;
        q.members->Add(m->GetPeerId(), m->reporters);
        q.members->Add(25, {0});
        Ref<CKplHostPeerId> host = Ref<CKplHostPeerId>::adopt(new CKplHostPeerId(m->GetPeerId()));
        q.routing->GetRouter()->route(host.get(), payload.get());
        auto got = q.tracker.Drain();
        ASSERT_EQ(got.size(), 1u) << "exactly one datagram at the tracker's primary port";
        Bytes expect{0, 'h'};
        Bytes routed = Routed(kSelf, m->GetPeerId(), {kSelf}, kPayload);
        expect.insert(expect.end(), routed.begin(), routed.end());
        EXPECT_EQ(got[0].first, expect);
        EXPECT_TRUE(q.Outputs().empty());
    }

    // Nobody to reach it through, an unknown member, and a stopped manager.
    r.routing->GetRouter()->route(nobody->GetHostId(), payload.get());
    Ref<CKplHostPeerId> unknown = Ref<CKplHostPeerId>::adopt(new CKplHostPeerId(99));
    r.routing->GetRouter()->route(unknown.get(), payload.get());
    r.routing->Stop();
    r.routing->GetRouter()->route(trackerOnly->GetHostId(), payload.get());
    EXPECT_TRUE(r.Outputs().empty());
}

TEST_F(RoutingTest, DatagramsAreTakenOnlyFromTheTrackersHost) {
    Routing r;
    auto dgram = [](uint8_t first, const Bytes& msg) {
        Bytes v{first};
        v.insert(v.end(), msg.begin(), msg.end());
        return BlockOf(v);
    };
    const Bytes toMe = Routed(3, kSelf, {3}, kPayload);
    INet_Addr tracker = r.tsAddr->PrimUdpAddr();
    INet_Addr otherPort(uint16_t(tracker.get_port() + 1), "127.0.0.1");
    INet_Addr otherHost(tracker.get_port(), "127.0.0.2");

    // These are rejected: a datagram from another host, a first byte other than 'h', and 'h' with
    // nothing after it.
    r.routing->on_recv_dgram(nullptr, dgram('h', toMe).get(), &otherHost, 0);
    r.routing->on_recv_dgram(nullptr, dgram('g', toMe).get(), &tracker, 0);
    r.routing->on_recv_dgram(nullptr, dgram('h', {}).get(), &tracker, 0);
    EXPECT_TRUE(r.Outputs().empty());
    r.routing->on_recv_dgram(nullptr, dgram('h', toMe).get(), &tracker, 0);
    // A datagram from the tracker's host on another port is also accepted, so only the host is
    // compared.
    r.routing->on_recv_dgram(nullptr, dgram('h', toMe).get(), &otherPort, 0);
    auto out = r.Outputs();
    ASSERT_EQ(out.size(), 2u);
    for (auto& o : out) EXPECT_EQ(o, std::make_pair(std::string("handler"), kPayload));
}



// On the neighbour maintainer's UDP port, as the peer runs it: routed datagrams leave from
// that port, and of those arriving there only the tracking server's reach the handler.
TEST_F(RoutingTest, SharesTheNeighbourPortAndHearsOnlyTheTracker) {
    // engine.Call runs each block on the engine's thread, where the listener and routing manager
    // are created, used and destroyed.
    PeerEngine engine;
    UDP_Listener* port = nullptr;
    INet_Addr local;
    std::unique_ptr<Routing> r;
    engine.Call([&] {
        // The listener stands for the neighbour maintainer's UDP port; port 0 gives a free one.
        port = create_udp_listener(Net_Domain::default_domain(), nullptr, nullptr);
        ASSERT_EQ(port->open(INet_Addr(0, "127.0.0.1"), false), 0);
        port->get_local_addr(local);
    });
    ASSERT_NE(local.get_port(), 0);
    // The routing manager opens its listener on the address the neighbour maintainer gives.
    engine.Call([&] {
        r = std::make_unique<Routing>(local);
        r->members->Add(60, {0});
    });
    ASSERT_TRUE(r);

    Ref<Data_Block> payload = BlockOf(kPayload);
    engine.Call([&] {
        Ref<CKplHostPeerId> host = Ref<CKplHostPeerId>::adopt(new CKplHostPeerId(60));
        r->routing->GetRouter()->route(host.get(), payload.get());
    });
    auto got = r->tracker.Drain();
    ASSERT_EQ(got.size(), 1u);
    // The datagram leaves from the shared listener's port, so the tracker sees it coming from
    // there.
    EXPECT_EQ(got[0].second, local.get_port());

    // On the wire, a routed datagram carries 0 and 'h' before the message.
    auto toMe = [](const Bytes& payload) {
        Bytes d{0, 'h'};
        Bytes routed = Routed(3, kSelf, {3}, payload);
        d.insert(d.end(), routed.begin(), routed.end());
        return d;
    };
    const Bytes fromStranger{1, 1, 1}, fromTracker{2, 2, 2};
    UdpSocket stranger("127.0.0.2");
    Bytes basicUdp = toMe(fromStranger);
    // The same message with a leading 1 instead of 0, sent from the tracker. It must not reach the
    // handler.
    basicUdp[0] = 1;
    // Sent in this order onto one socket, so they are read in this order: once the last
    // one is in, the others have been handled.
    stranger.SendTo(local.get_port(), toMe(fromStranger));
    r->tracker.SendTo(local.get_port(), basicUdp);
    r->tracker.SendTo(local.get_port(), toMe(fromTracker));
    ASSERT_TRUE(tavtest::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(r->handler.mutex);
        // The lock is needed because handler.got is filled on the engine's thread.
        return !r->handler.got.empty() && r->handler.got.back() == fromTracker;
    }));
    engine.Call([&] {
        // Only the tracker's 0 and 'h' datagram was delivered; the stranger's and the one with a
        // leading 1 were not.
        EXPECT_EQ(r->handler.got, std::vector<Bytes>{fromTracker});
        // The routing manager goes first, before the listener it shares is closed and released.
        r.reset();
        port->close();
        P2F_RELEASE(port);
    });
}

}  // namespace
}  // namespace KPL_P2P::test
