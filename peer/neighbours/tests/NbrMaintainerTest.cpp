// The neighbour maintainer on the running engine, with recording connections: the
// handshake, departures, pings, admission at the target, second connections, supervision
// and the seed position.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/ByteOrder.h"
#include "peer/neighbours/KplMemberMaintainer.h"
#include "peer/neighbours/KplNbrMaintainerImpl.h"
#include "peer/neighbours/tests/NbrTestSupport.h"
#include "peer/neighbours/tests/TsTestSupport.h"
#include "net/tunnel/Net_Factories.h"

namespace KPL_P2P::test {
namespace {

KplUuid Channel(uint8_t first) {
    KplUuid u;
    for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = uint8_t(first + i);
    return u;
}

class NbrMaintainerTest : public ::testing::Test {
protected:
    static constexpr uint32_t kOwn = 50;

    void SetUp() override {
        eng_ = std::make_unique<PeerEngine>();
        eng_->Call([&] {
            params = std::make_shared<CKplPeerGlobalParams>();
            params->peerKey = 0xABCD1234;
            members = new CKplMemberMaintainerImpl(params);
            CKplMemberImpl* local = params->LocalMember<CKplMemberImpl>();
            local->UpdateRecord(MakeRecord(kOwn, PUBLIC_IP, OPEN_OR_FULL_CONE));
            scheduler = new FakeScheduler(params);
            nbrs = new CKplNbrMaintainerImpl(params);
            nbrs->SetHttpsPortReader([] { return uint16_t(0); });
            nbrs->SetSystemProxyReader([] { return INet_Addr(0, uint32_t(0)); });
            nbrs->SetRandom([this] { return draw; });
            nbrs->Start(nullptr, members, nullptr, scheduler, nullptr);
            nbrs->SetChannel(Channel(0xC0), nullptr);
            nbrs->SetNbrHandler(&handler);
        });
    }
    void TearDown() override {
        eng_->Call([&] {
            nbrs->Stop();
            nbrs->remove_ref();
            members->Stop();
            members->remove_ref();
            scheduler->remove_ref();
            for (RecConn* c : conns) c->remove_ref();
            params.reset();
        });
        eng_.reset();
    }
    RecConn* NewConn(bool datagram = true) {
        conns.push_back(new RecConn(datagram));
        return conns.back();
    }
    Bytes Info(uint32_t id, uint8_t kind = PUBLIC_IP, uint8_t channelFirst = 0xC0) {
        return BuildPeerInfo(id, MakeRecord(id, kind, OPEN_OR_FULL_CONE), NeighborStatus{}, Channel(channelFirst));
    }
    // An incoming connection that introduces peer id.
    RecConn* Incoming(uint32_t id, uint8_t kind = PUBLIC_IP) {
        RecConn* c = NewConn();
        nbrs->on_new_conn(nullptr, c);
        Deliver(nbrs, c, MSG_PEER_INFO_NOTIFY, Info(id, kind));
        return c;
    }
    // An outgoing connection to a member, confirmed.
    RecConn* Outgoing(uint32_t id, uint8_t kind = PUBLIC_IP) {
        auto* m = static_cast<CKplMemberImpl*>(members->AddMember(MakeRecord(id, kind, OPEN_OR_FULL_CONE), 0));
        Ref<Connector> c = Ref<Connector>::adopt(create_connector(TRANSPORT_RELIABLE_UDP_MSGS, Net_Domain::default_domain(), nullptr, nullptr));
        m->SetConnector(c.get());
        RecConn* conn = NewConn();
        nbrs->on_conn_cfm(c.get(), true, conn);
        return conn;
    }
    template <class F>
    auto On(F fn) {
        return eng_->Call(fn);
    }

    std::unique_ptr<PeerEngine> eng_;
    std::shared_ptr<CKplPeerGlobalParams> params;
    CKplMemberMaintainerImpl* members = nullptr;
    CKplNbrMaintainerImpl* nbrs = nullptr;
    FakeScheduler* scheduler = nullptr;
    RecNbrHandler handler;
    std::vector<RecConn*> conns;
    int draw = 0;
};

TEST_F(NbrMaintainerTest, HandshakeAdmitsAnswersAndAsksForSupervision) {
    On([&] {
        RecConn* c = NewConn();
        nbrs->on_new_conn(nullptr, c);
        // A placeholder is not a neighbour; short, damaged or foreign introductions change nothing.
        EXPECT_EQ(nbrs->GetNeighborCount(), 0);
        Bytes info = Info(7);
        Deliver(nbrs, c, MSG_PEER_INFO_NOTIFY, Bytes(info.begin(), info.end() - 1));
        Deliver(nbrs, c, MSG_PEER_INFO_NOTIFY_REPLY, Bytes(info.begin(), info.begin() + 9));
        Bytes bad = info;
        bad[0] ^= 1;
        Deliver(nbrs, c, MSG_PEER_INFO_NOTIFY, bad);
        EXPECT_TRUE(c->sent.empty());
        Deliver(nbrs, c, MSG_PEER_INFO_NOTIFY, info);
        EXPECT_EQ(nbrs->GetNeighborCount(), 1);
        EXPECT_EQ(handler.added, std::vector<int>{7});
        ASSERT_NE(nbrs->FindNeighbor(7), nullptr);
        EXPECT_TRUE(members->FindMember(7)->GetNeighborFlag());
        const auto replies = c->Of(MSG_PEER_INFO_NOTIFY_REPLY);
        ASSERT_EQ(replies.size(), 1u);
        const auto reply = ParsePeerInfo(replies[0].bytes.data(), replies[0].bytes.size());
        ASSERT_TRUE(reply);
        EXPECT_EQ(replies[0].bytes.size(), 54u);
        EXPECT_EQ(reply->peerId, kOwn);
        EXPECT_EQ(reply->record.PeerId(), kOwn);
        EXPECT_EQ(reply->channel, Channel(0xC0));
        EXPECT_EQ(reply->status[5], 20);
        const auto supervise = c->Of(MSG_SUPERVISE);
        ASSERT_EQ(supervise.size(), 1u);
        EXPECT_EQ(supervise[0].bytes, BuildSupervise(kOwn, 0xABCD1234));
        EXPECT_TRUE(supervise[0].timed);
        EXPECT_EQ(nbrs->SupervisorsChosen(), 1);

        // Its own id, or another channel: bye and closed.
        RecConn* self = NewConn();
        nbrs->on_new_conn(nullptr, self);
        Deliver(nbrs, self, MSG_PEER_INFO_NOTIFY, Info(kOwn));
        RecConn* foreign = NewConn();
        nbrs->on_new_conn(nullptr, foreign);
        Deliver(nbrs, foreign, MSG_PEER_INFO_NOTIFY, Info(8, PUBLIC_IP, 0x10));
        for (RecConn* r : {self, foreign}) {
            EXPECT_EQ(r->Of(MSG_BYE).size(), 1u);
            EXPECT_EQ(r->Of(MSG_BYE)[0].bytes, BuildByeQuit(kOwn));
            EXPECT_TRUE(r->closed);
            EXPECT_FALSE(r->closedWithNotify);
        }
        EXPECT_EQ(nbrs->GetNeighborCount(), 1);

        // Outgoing: the member's connection is a neighbour at once and introduces itself.
        RecConn* out = Outgoing(9);
        EXPECT_EQ(nbrs->GetNeighborCount(), 2);
        EXPECT_EQ(out->Of(MSG_PEER_INFO_NOTIFY).size(), 1u);
        EXPECT_EQ(members->FindMember(9)->GetNeighborFlag(), true);
        EXPECT_EQ(static_cast<CKplMemberImpl*>(members->FindMember(9))->GetConnector(), nullptr);
    });
}

TEST_F(NbrMaintainerTest, IntroductionUnderAnotherPeersRecordOrNoPeerIsRefused) {
    On([&] {
        // A full neighbourhood, so that an admission would also evict a neighbour.
        RecConn* seven = Incoming(7);
        for (uint32_t id = 2; id <= 5; ++id) Incoming(id);
        members->AddMember(MakeRecord(9, PUBLIC_IP, OPEN_OR_FULL_CONE), 0);
        RecConn* toNine = Outgoing(9);
        ASSERT_EQ(nbrs->GetNeighborCount(), 6);
        handler.added.clear();
        struct Case {
            uint32_t sender, record;
            bool reply;  // on this side's own connection to member 9
        } cases[] = {
            {1, kOwn, false},  // the record of this peer
            {1, 7, false},     // of a neighbour on another connection
            {8, 20, false},    // of nobody known
            {9, kOwn, true},
        };
        for (const Case& k : cases) {
            RecConn* c = k.reply ? toNine : NewConn();
            if (!k.reply) nbrs->on_new_conn(nullptr, c);
            const Bytes info = BuildPeerInfo(k.sender, MakeRecord(k.record, PUBLIC_IP, OPEN_OR_FULL_CONE),
                                             NeighborStatus{}, Channel(0xC0));
            Deliver(nbrs, c, k.reply ? MSG_PEER_INFO_NOTIFY_REPLY : MSG_PEER_INFO_NOTIFY, info);
            EXPECT_EQ(c->Of(MSG_BYE).size(), 1u) << k.sender << " " << k.record;
            EXPECT_TRUE(c->closed && !c->closedWithNotify);
            EXPECT_TRUE(c->Of(MSG_PEER_INFO_NOTIFY_REPLY).empty());
            EXPECT_EQ(nbrs->GetNeighborByConn(c->get_id()), nullptr);
        }
        // All ones names no peer (it is a neighbour's member id -1): no member, not admitted.
        RecConn* none = NewConn();
        nbrs->on_new_conn(nullptr, none);
        Deliver(nbrs, none, MSG_PEER_INFO_NOTIFY, Info(0xFFFFFFFFu));
        EXPECT_EQ(none->Of(MSG_BYE).size(), 1u);
        EXPECT_TRUE(none->closed);
        // Nothing else changed: no member under this peer's id or the made-up ones, no
        // neighbour added, and only the one whose own connection lied is gone.
        EXPECT_EQ(members->FindMember(kOwn), nullptr);
        EXPECT_EQ(members->FindMember(1), nullptr);
        EXPECT_EQ(members->FindMember(20), nullptr);
        EXPECT_EQ(members->FindMember(0xFFFFFFFFu), nullptr);
        EXPECT_EQ(nbrs->FindNeighbor(kOwn), nullptr);
        EXPECT_TRUE(handler.added.empty());
        EXPECT_EQ(handler.removed, std::vector<int>{9});
        EXPECT_EQ(nbrs->GetNeighborCount(), 5);
        ASSERT_NE(nbrs->FindNeighbor(7), nullptr);
        EXPECT_EQ(nbrs->FindNeighbor(7)->GetConnection(), seven);
        EXPECT_FALSE(seven->closed);
    });
}

TEST_F(NbrMaintainerTest, PingsByesAndQuits) {
    On([&] {
        RecConn* a = Incoming(7);
        RecConn* b = Incoming(8);
        Outgoing(9);
        members->AddMember(MakeRecord(20, PUBLIC_IP, OPEN_OR_FULL_CONE), 0);
        Bytes ping = BuildPing(Time_Value::now());
        Deliver(nbrs, a, MSG_PING, Bytes(ping.begin(), ping.end() - 1));
        EXPECT_TRUE(a->Of(MSG_PING_REPLY).empty());
        ping.resize(20, 0xEE);
        Deliver(nbrs, a, MSG_PING, ping);
        const auto replies = a->Of(MSG_PING_REPLY);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].bytes, BuildPingReply(kOwn, ping.data()));
        EXPECT_TRUE(replies[0].timed);

        Bytes bye = BuildByeQuit(7);
        Bytes byeLong = bye;
        byeLong.push_back(0);
        Bytes byeBad = bye;
        byeBad[0] ^= 1;
        Deliver(nbrs, a, MSG_BYE, byeLong);
        Deliver(nbrs, a, MSG_BYE, byeBad);
        EXPECT_EQ(nbrs->GetNeighborCount(), 3);
        Deliver(nbrs, a, MSG_BYE, bye);
        EXPECT_EQ(nbrs->GetNeighborCount(), 2);
        EXPECT_EQ(handler.removed, std::vector<int>{7});
        ASSERT_NE(members->FindMember(7), nullptr);
        EXPECT_FALSE(members->FindMember(7)->GetNeighborFlag());

        // Quit of a member that is no neighbour here removes the member only.
        Deliver(nbrs, b, MSG_QUIT, BuildByeQuit(20));
        EXPECT_EQ(members->FindMember(20), nullptr);
        EXPECT_EQ(members->FindMember(0xFFFFFFFFu), nullptr);
        EXPECT_EQ(nbrs->GetNeighborCount(), 2);
        Deliver(nbrs, b, MSG_QUIT, BuildByeQuit(8));
        EXPECT_EQ(nbrs->GetNeighborCount(), 1);
        EXPECT_EQ(members->FindMember(8), nullptr);
    });
}

TEST_F(NbrMaintainerTest, FullNeighbourhoodEvictsButNeverTheServer) {
    On([&] {
        Outgoing(100, SERVER_IP);
        for (uint32_t id = 1; id <= 4; ++id) Incoming(id);
        ASSERT_EQ(nbrs->GetNeighborCount(), 5);
        // No stream info yet: a random neighbour goes, whatever the draw, and never the server.
        for (int d : {0, 1, 2, 3}) {
            draw = d;
            Incoming(10 + uint32_t(d));
            EXPECT_EQ(nbrs->GetNeighborCount(), 5);
            ASSERT_NE(nbrs->FindNeighbor(100), nullptr);
        }
        EXPECT_EQ(handler.removed.size(), 4u);
        for (int id : handler.removed) EXPECT_NE(id, 100);
    });
    // After the settling time the idlest neighbour is the one that moved least.
    On([&] { params->monitorWindow = Time_Value::zero; });
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    On([&] {
        scheduler->inRate = 1000;
        nbrs->BeginNeighbors();
        int idlest = -1;
        double rate = 100;
        while (CKplNeighbor* n = nbrs->NextNeighbor()) {
            if (n->IsP2PServer()) continue;
            n->SetStrmInfo(new FakeStrmInfo(rate, 0));
            if (rate == 100) idlest = n->GetMemberId();
            rate += 100;
        }
        // A draw of 1.0 refuses: bye and closed.
        draw = 32767;
        RecConn* refused = Incoming(30);
        EXPECT_EQ(refused->Of(MSG_BYE).size(), 1u);
        EXPECT_TRUE(refused->closed);
        draw = 0;
        handler.removed.clear();
        Incoming(31);
        EXPECT_EQ(handler.removed, std::vector<int>{idlest});
        ASSERT_NE(nbrs->FindNeighbor(31), nullptr);
    });
}

TEST_F(NbrMaintainerTest, SecondConnectionKeepsTheOneTheSmallerIdOpened) {
    On([&] {
        // Peer 90 (larger id): this side's connection stays, the one 90 opened is closed.
        RecConn* mine = Outgoing(90);
        RecConn* theirs = Incoming(90);
        EXPECT_EQ(theirs->Of(MSG_BYE).size(), 1u);
        EXPECT_TRUE(theirs->closed);
        EXPECT_FALSE(mine->closed);
        EXPECT_EQ(nbrs->FindNeighbor(90)->GetConnection(), mine);

        // Peer 7 (smaller id): its connection wins over this side's, in either order.
        RecConn* mine7 = Outgoing(7);
        RecConn* theirs7 = Incoming(7);
        EXPECT_TRUE(mine7->closed);
        EXPECT_EQ(mine7->Of(MSG_BYE).size(), 1u);
        EXPECT_FALSE(theirs7->closed);
        EXPECT_EQ(nbrs->FindNeighbor(7)->GetConnection(), theirs7);
        RecConn* late = Outgoing(7);
        EXPECT_TRUE(late->closed);
        EXPECT_EQ(nbrs->FindNeighbor(7)->GetConnection(), theirs7);
        EXPECT_EQ(nbrs->GetNeighborCount(), 2);
        EXPECT_TRUE(members->FindMember(7)->GetNeighborFlag());
        // Every neighbour added is removed once, at most.
        EXPECT_EQ(handler.added, (std::vector<int>{90, 7, 7}));
        EXPECT_EQ(handler.removed, std::vector<int>{7});
    });
}

TEST_F(NbrMaintainerTest, NeighbourQuitRelayedByAnotherNeighbourEndsItAsAQuit) {
    // The flooded copy of a neighbour's quit comes first through another neighbour; the
    // neighbour's own copy is then dropped as a repeat, and its connection closes.
    TraceCapture trace;
    On([&] {
        RecConn* relay = Incoming(7);
        RecConn* quitter = Incoming(9);
        Deliver(nbrs, quitter, MSG_SUPERVISE, BuildSupervise(9, 0x1234));
        Deliver(nbrs, relay, MSG_QUIT, BuildByeQuit(9));
        // The quitter's link stays until it ends: what it sent first still arrives.
        EXPECT_EQ(nbrs->GetNeighborCount(), 2);
        EXPECT_TRUE(handler.removed.empty());
        nbrs->on_disconn(quitter, DISCONN_BY_PEER);
        EXPECT_EQ(nbrs->GetNeighborCount(), 1);
        EXPECT_EQ(handler.removed, std::vector<int>{9});
        EXPECT_EQ(members->FindMember(9), nullptr);
    });
    const std::string out = trace.Take();
    EXPECT_EQ(TraceCapture::Occurrences(out, "neighbor 9 quit"), 1u);
    EXPECT_EQ(TraceCapture::Occurrences(out, "member 9 quit"), 0u);
    EXPECT_EQ(TraceCapture::Occurrences(out, "neighbor 9 failure"), 0u);
}

TEST_F(NbrMaintainerTest, SupervisedFailuresKeepOrDropTheMember) {
    TraceCapture trace;
    On([&] {
        RecConn* silent = Incoming(7);
        RecConn* noKey = Incoming(8);
        RecConn* keyed = Incoming(9);
        Deliver(nbrs, noKey, MSG_SUPERVISE, BuildSupervise(8, 0xFFFFFFFF));
        Deliver(nbrs, keyed, MSG_SUPERVISE, BuildSupervise(9, 0x1234));
        Bytes shortSupervise = BuildSupervise(7, 5);
        shortSupervise.resize(8);
        Deliver(nbrs, silent, MSG_SUPERVISE, shortSupervise);
        for (RecConn* c : {silent, noKey, keyed}) nbrs->on_disconn(c, DISCONN_BY_PEER);
        EXPECT_EQ(nbrs->GetNeighborCount(), 0);
        EXPECT_NE(members->FindMember(7), nullptr);
        EXPECT_NE(members->FindMember(8), nullptr);
        EXPECT_EQ(members->FindMember(9), nullptr);
    });
    const std::string out = trace.Take();
    EXPECT_EQ(TraceCapture::Occurrences(out, "neighbor 7 failure"), 0u);
    EXPECT_EQ(TraceCapture::Occurrences(out, "neighbor 8 failure"), 1u);
    EXPECT_EQ(TraceCapture::Occurrences(out, "neighbor 9 failure"), 1u);
}

TEST_F(NbrMaintainerTest, SeedPositionComesAndGoesWithTheServer) {
    On([&] {
        RecConn* a = Incoming(7);
        scheduler->hops = 2.9;
        scheduler->outRate = 300.5;
        RecConn* server = Outgoing(100, SERVER_IP);
        EXPECT_TRUE(server->Of(MSG_PEER_INFO_NOTIFY).empty());
        const auto comeIn = server->Of(MSG_SEED2PS_COME_IN);
        ASSERT_EQ(comeIn.size(), 1u);
        const Bytes& c = comeIn[0].bytes;
        ASSERT_EQ(c.size(), 51u);
        EXPECT_EQ(tav::GetLe32(&c[2]), kOwn);
        EXPECT_EQ(ReadUuid(&c[28]), Channel(0xC0));
        EXPECT_EQ(c[44], 2);
        EXPECT_EQ(tav::GetLe16(&c[45]), 300);
        EXPECT_EQ(c[49], 20);
        EXPECT_EQ(c[50], 0);
        EXPECT_TRUE(nbrs->IsSeedPeer());
        EXPECT_EQ(a->Of(MSG_SEED_PEER_STATE).back().bytes[5], 1);
        // A newcomer hears it too.
        RecConn* b = Incoming(8);
        ASSERT_EQ(b->Of(MSG_SEED_PEER_STATE).size(), 1u);
        EXPECT_EQ(b->Of(MSG_SEED_PEER_STATE)[0].bytes, BuildSeedPeerState(kOwn, 1));

        // Vacancy from the server: the best non-seed neighbour is asked.
        Deliver(nbrs, a, MSG_SEED_PEER_STATE, BuildSeedPeerState(0, 1));
        EXPECT_TRUE(nbrs->FindNeighbor(7)->IsSeedPeer());
        Deliver(nbrs, b, MSG_P2P_SVR_SEED_VACANT, Bytes{1, 2});  // not from the server
        EXPECT_TRUE(b->Of(MSG_CONNECT_P2P_SVR).empty());
        Deliver(nbrs, server, MSG_P2P_SVR_SEED_VACANT, Bytes{});
        ASSERT_EQ(b->Of(MSG_CONNECT_P2P_SVR).size(), 1u);
        EXPECT_EQ(b->Of(MSG_CONNECT_P2P_SVR)[0].bytes, BuildConnectP2pSvr(kOwn, 100, 0));
        EXPECT_TRUE(a->Of(MSG_CONNECT_P2P_SVR).empty());

        // Already a seed: a request to connect starts nothing.
        Deliver(nbrs, a, MSG_CONNECT_P2P_SVR, BuildConnectP2pSvr(7, 100, 1));
        EXPECT_EQ(static_cast<CKplMemberImpl*>(members->FindMember(100))->GetConnector(), nullptr);

        // The server's bye ends the seed position, and every neighbour hears so.
        Deliver(nbrs, server, MSG_BYE, BuildByeQuit(100));
        EXPECT_FALSE(nbrs->IsSeedPeer());
        EXPECT_EQ(a->Of(MSG_SEED_PEER_STATE).back().bytes[5], 0);
        EXPECT_EQ(b->Of(MSG_SEED_PEER_STATE).back().bytes[5], 0);
        // Then a request makes this peer try the server again; one naming a non-server does not.
        Deliver(nbrs, a, MSG_CONNECT_P2P_SVR, BuildConnectP2pSvr(7, 8, 1));
        EXPECT_EQ(static_cast<CKplMemberImpl*>(members->FindMember(8))->GetConnector(), nullptr);
        Deliver(nbrs, a, MSG_CONNECT_P2P_SVR, BuildConnectP2pSvr(7, 100, 1));
        EXPECT_NE(static_cast<CKplMemberImpl*>(members->FindMember(100))->GetConnector(), nullptr);
    });
}

TEST_F(NbrMaintainerTest, StopHandsTheSeedPositionOverAndClosesWithNotice) {
    On([&] {
        RecConn* a = Incoming(7);
        RecConn* server = Outgoing(100, SERVER_IP);
        nbrs->Stop();
        ASSERT_EQ(a->Of(MSG_CONNECT_P2P_SVR).size(), 1u);
        EXPECT_EQ(a->Of(MSG_CONNECT_P2P_SVR)[0].bytes[9], 1);
        EXPECT_TRUE(a->closed && a->closedWithNotify);
        EXPECT_TRUE(server->closed);
        // Stopped: nothing is taken any more.
        RecConn* late = NewConn();
        EXPECT_EQ(nbrs->on_new_conn(nullptr, late), -1);
        EXPECT_EQ(late->handlers, 0);
        EXPECT_EQ(Deliver(nbrs, late, MSG_PEER_INFO_NOTIFY, Info(9)), -1);
        EXPECT_EQ(nbrs->GetNeighborCount(), 0);
        EXPECT_EQ(nbrs->FindNeighbor(7), nullptr);
    });
}

}  // namespace
}  // namespace KPL_P2P::test

namespace KPL_P2P::test {
namespace {

// Two peers' maintainers on loopback: one connects to the other over each transport.
class NbrLoopbackTest : public ::testing::TestWithParam<int> {
protected:
    struct Side {
        std::shared_ptr<CKplPeerGlobalParams> params;
        CKplMemberMaintainerImpl* members = nullptr;
        CKplNbrMaintainerImpl* nbrs = nullptr;
        RecNbrHandler handler;
    };
    void Make(Side& s, uint32_t id) {
        s.params = std::make_shared<CKplPeerGlobalParams>();
        s.members = new CKplMemberMaintainerImpl(s.params);
        s.params->LocalMember<CKplMemberImpl>()->UpdateRecord(MakeRecord(id, PUBLIC_IP, OPEN_OR_FULL_CONE, 0x7F000001));
        s.nbrs = new CKplNbrMaintainerImpl(s.params);
        s.nbrs->SetHttpsPortReader([] { return uint16_t(0); });
        s.nbrs->SetSystemProxyReader([] { return INet_Addr(0, uint32_t(0)); });
        s.nbrs->Start(nullptr, s.members, nullptr, nullptr, nullptr);
        s.nbrs->SetChannel(Channel(0xC0), nullptr);
        s.nbrs->SetNbrHandler(&s.handler);
    }
    void Drop(Side& s) {
        s.nbrs->Stop();
        s.nbrs->remove_ref();
        s.members->Stop();
        s.members->remove_ref();
        s.params.reset();
    }
};

TEST_P(NbrLoopbackTest, ConnectedMembersBecomeNeighboursOnBothSides) {
    PeerEngine eng;
    Side a, b;
    eng.Call([&] {
        Make(a, 11);
        Make(b, 22);
        // B as A sees it: its bound ports on 127.0.0.1; UDP left out for the TCP run.
        MemberRecord r = MakeRecord(22, PUBLIC_IP, OPEN_OR_FULL_CONE, 0x7F000001);
        r.SetExternalUdpPort(GetParam() == TRANSPORT_RELIABLE_UDP_MSGS ? b.nbrs->GetLocalUdpAddr().get_port() : 0);
        r.SetTcpPort(b.nbrs->GetLocalTcpAddr().get_port());
        ASSERT_NE(r.TcpPort(), 0);
        CKplMember* m = a.members->AddMember(r, 0);
        EXPECT_EQ(a.nbrs->ConnectMember(m), 0);
    });
    EXPECT_TRUE(WaitUntil([&] {
        return eng.Call([&] { return a.nbrs->GetNeighborCount() == 1 && b.nbrs->GetNeighborCount() == 1; });
    }));
    eng.Call([&] {
        CKplNeighbor* atA = a.nbrs->FindNeighbor(22);
        CKplNeighbor* atB = b.nbrs->FindNeighbor(11);
        ASSERT_TRUE(atA && atB);
        EXPECT_EQ(atA->GetConnection()->is_datagram(), GetParam() == TRANSPORT_RELIABLE_UDP_MSGS ? 1 : 0);
        // B learnt A's record from the introduction.
        ASSERT_NE(b.members->FindMember(11), nullptr);
        EXPECT_TRUE(b.members->FindMember(11)->GetNeighborFlag());
    });
    // The pings of the first seconds measure a round-trip time on both sides.
    EXPECT_TRUE(WaitUntil([&] {
        return eng.Call([&] {
            CKplNeighbor* atA = a.nbrs->FindNeighbor(22);
            CKplNeighbor* atB = b.nbrs->FindNeighbor(11);
            return atA && atB && atA->GetRtt() != CKplNeighbor::kRttUnknown && atB->GetRtt() != CKplNeighbor::kRttUnknown;
        });
    }));
    // A stops: B loses the neighbour (it was closed by the other side) and keeps the member.
    eng.Call([&] { Drop(a); });
    EXPECT_TRUE(WaitUntil([&] { return eng.Call([&] { return b.nbrs->GetNeighborCount() == 0; }); }));
    eng.Call([&] {
        EXPECT_EQ(b.handler.removed, std::vector<int>{11});
        Drop(b);
    });
}

INSTANTIATE_TEST_SUITE_P(Transports, NbrLoopbackTest,
                         ::testing::Values(int(TRANSPORT_RELIABLE_UDP_MSGS), int(TRANSPORT_STREAM_MSGS)));

}  // namespace
}  // namespace KPL_P2P::test
