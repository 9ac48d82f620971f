// One neighbour (round-trip time, status, score, pings), the order of neighbours, and
// the transports chosen for a member.
#include <gtest/gtest.h>

#include <string>

#include "common/ByteOrder.h"
#include "peer/neighbours/KplNbrMaintainerImpl.h"
#include "peer/neighbours/KplNeighborImpl.h"
#include "peer/neighbours/tests/NbrTestSupport.h"
#include "net/core/Timer.h"

namespace KPL_P2P::test {
namespace {

// Each test builds local member 1 and neighbours over recording connections, then calls the
// neighbour's handlers by hand. The fixture holds one reference to every object it makes and drops
// them all in TearDown.
class NeighborTest : public FrameworkFixture {
protected:
    void SetUp() override {
        FrameworkFixture::SetUp();
        MemberRecord own = MakeRecord(1, PUBLIC_IP, OPEN_OR_FULL_CONE);
        // This upload capacity of 640 is the third field of the status the local member sends on
        // the status timer.
        own.SetUpCapacity(640);
        local = new CKplMemberImpl(params, own);
        params->SetLocalMember(local);
        // One fake scheduler is shared by all neighbours. The tests set its hop count and rates to
        // control the status they send.
        scheduler = new FakeScheduler(params);
    }
    void TearDown() override {
        // Neighbours are released first, before the connections and members they were given, then
        // the scheduler. The local member is taken out of the params before the fixture's own
        // reference to it is dropped.
        for (auto* n : nbrs) n->remove_ref();
        for (auto* c : conns) c->remove_ref();
        for (auto* m : mems) m->remove_ref();
        scheduler->remove_ref();
        params->SetLocalMember<CKplMemberImpl>(nullptr);
        local->remove_ref();
        FrameworkFixture::TearDown();
    }
    // Builds member id with the given kind, open connectivity and join time, plus a connection (a
    // datagram one unless datagram is false) and a neighbour with null as its third argument.
    // SetConnection must return 0 because the neighbour has no connection yet.
    CKplNeighborImpl* Make(uint32_t id, bool datagram = true, uint8_t kind = PUBLIC_IP, uint32_t join = 0) {
        MemberRecord r = MakeRecord(id, kind, OPEN_OR_FULL_CONE);
        r.SetJoinTime(join);
        auto* m = new CKplMemberImpl(params, r);
        auto* c = new RecConn(datagram);
        auto* n = new CKplNeighborImpl(params, scheduler, nullptr);
        n->SetMember(m);
        EXPECT_EQ(n->SetConnection(c), 0);
        mems.push_back(m);
        conns.push_back(c);
        nbrs.push_back(n);
        return n;
    }
    // A reply to a ping sent at t0, arriving sampleMs later.
    void Reply(CKplNeighborImpl* n, Connection* on, int64_t sampleMs) {
        // A fixed send time makes the measured sample exactly sampleMs, whatever the clock says.
        const Time_Value t0(1700000000, 250000);
        const Bytes reply = BuildPingReply(9, BuildPing(t0).data());
        n->OnPingReply(on, reply.data(), reply.size(), t0 + Time_Value::from_msec(sampleMs));
    }
    CKplMemberImpl* local = nullptr;
    FakeScheduler* scheduler = nullptr;
    std::vector<CKplNeighborImpl*> nbrs;
    std::vector<RecConn*> conns;
    std::vector<CKplMemberImpl*> mems;
};

TEST_F(NeighborTest, RoundTripTimeAveragesAndIsCapped) {
    CKplNeighborImpl* udp = Make(2);
    // A neighbour with no sample reports 32767, and scaling leaves that value unchanged.
    EXPECT_EQ(udp->GetRtt(), 32767);
    udp->ScaleRtt(2.0f);
    EXPECT_EQ(udp->GetRtt(), 32767);
    // From 32767, the first 100 ms sample gives the datagram cap of 3000. Each later sample is
    // averaged with the previous value: (3000 + 100) / 2 = 1550, then (1550 + 100) / 2 = 825.
    for (uint16_t expected : {3000, 1550, 825}) {
        Reply(udp, udp->GetConnection(), 100);
        EXPECT_EQ(udp->GetRtt(), expected);
    }
    udp->ScaleRtt(2.0f);
    EXPECT_EQ(udp->GetRtt(), 1650);
    // Scaling is capped too: 1650 × 10 = 16500 comes back as 3000.
    udp->ScaleRtt(10.0f);
    EXPECT_EQ(udp->GetRtt(), 3000);
    // A 4000 ms sample cannot lift the value above the cap of 3000.
    Reply(udp, udp->GetConnection(), 4000);
    EXPECT_EQ(udp->GetRtt(), 3000);

    // A stream connection has a higher cap. Its first 100 ms sample gives 5000, and a 6000 ms
    // sample leaves it at 5000.
    CKplNeighborImpl* tcp = Make(3, false);
    Reply(tcp, tcp->GetConnection(), 100);
    EXPECT_EQ(tcp->GetRtt(), 5000);
    Reply(tcp, tcp->GetConnection(), 6000);
    EXPECT_EQ(tcp->GetRtt(), 5000);

    // Not its connection, or a wrong check byte: nothing measured.
    const uint16_t before = udp->GetRtt();
    // A reply taken on another neighbour's connection.
    Reply(udp, tcp->GetConnection(), 10);
    Bytes bad = BuildPingReply(9, BuildPing(Time_Value::now()).data());
    bad[0] ^= 1;
    udp->OnPingReply(udp->GetConnection(), bad.data(), bad.size(), Time_Value::now());
    // The same altered bytes, passed with a length of 12.
    udp->OnPingReply(udp->GetConnection(), bad.data(), 12, Time_Value::now());
    EXPECT_EQ(udp->GetRtt(), before);
}

TEST_F(NeighborTest, ScoreOfRateAgeAndCapacity) {
    // The server time is 1000000 s, so the member that joined at 1000000 - 75 has been in for 75
    // s.
    params->UpdateSvrTime(Time_Value::from_sec(1000000), 1);
    CKplNeighborImpl* n = Make(2, true, PUBLIC_IP, 1000000 - 75);
    static_cast<CKplMemberImpl*>(n->GetMember())->SetUpCapacity(4000);
    NeighborStatus s;
    // Only the outgoing rate is set. SetStatus takes the six bytes written from this status.
    s.outgoingRate = 12000;
    uint8_t six[6];
    s.Write(six);
    n->SetStatus(six);
    // The expected score for outgoing rate 12000, 75 s of membership and up capacity 4000.
    EXPECT_EQ(n->GetScore(), 10052);
    // A join time after the server time counts as a long-standing member.
    CKplNeighborImpl* future = Make(3, true, PUBLIC_IP, 1000000 + 500);
    EXPECT_EQ(future->GetScore(), 100);
}

TEST_F(NeighborTest, PingsStatusAndReceivedStatus) {
    CKplNeighborImpl* n = Make(2);
    auto* conn = static_cast<RecConn*>(n->GetConnection());
    // Timer id 21 is the one on_timer answers with a ping, so three calls give three pings.
    Ref<Timer> t21 = Ref<Timer>::adopt(new Timer(Time_Value::zero, Time_Value::from_sec(1), 3, 21));
    for (int i = 0; i < 3; ++i) n->on_timer(t21.get(), Time_Value::zero, 0);
    const auto pings = conn->Of(MSG_PING);
    ASSERT_EQ(pings.size(), 3u);
    // Pings go out through send_unreliable (timed), with token charging off.
    EXPECT_TRUE(pings[0].timed);
    EXPECT_FALSE(pings[0].charged);
    EXPECT_EQ(pings[0].bytes.size(), 13u);
    EXPECT_EQ(tav::GetLe32(&pings[0].bytes[1]), 0xFFFFFFFFu);

    // The fractional hop count and rate are cut to whole numbers in the status: 3.7 becomes 3 and
    // 250.9 becomes 250.
    scheduler->hops = 3.7;
    scheduler->outRate = 250.9;
    // Timer id 24 makes the neighbour send its current status.
    Ref<Timer> t24 = Ref<Timer>::adopt(new Timer(Time_Value::from_sec(15), Time_Value::from_sec(15), 24));
    n->on_timer(t24.get(), Time_Value::zero, 0);
    auto status = conn->Of(MSG_PEER_CUR_STATUS);
    ASSERT_EQ(status.size(), 1u);
    // To an ordinary neighbour, the status goes by plain send with charging on.
    EXPECT_FALSE(status[0].timed);
    EXPECT_TRUE(status[0].charged);
    // The fields as sent are hop count 3, rate 250 and the local up capacity 640 from SetUp. The
    // first argument matches the sender's member id: 1 here, and 2 for the neighbour's status
    // below.
    const Bytes expected = BuildCurStatus(1, NeighborStatus{3, 250, 640, 10});
    EXPECT_EQ(status[0].bytes, expected);
    // To the P2P server: not charged, time-limited.
    CKplNeighborImpl* server = Make(3, false, SERVER_IP);
    server->on_timer(t24.get(), Time_Value::zero, 0);
    status = static_cast<RecConn*>(server->GetConnection())->Of(MSG_PEER_CUR_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_TRUE(status[0].timed);
    EXPECT_FALSE(status[0].charged);

    // A received status updates both the neighbour's view and the member's own status record.
    Deliver(n, conn, MSG_PEER_CUR_STATUS, BuildCurStatus(2, NeighborStatus{4, 900, 1000, 10}));
    EXPECT_EQ(n->GetStatus().outgoingRate, 900);
    EXPECT_EQ(static_cast<CKplMemberImpl*>(n->GetMember())->status.avgHopCount, 4);
    // Cut to 10 bytes, the status is dropped, so the hop count stays 4 instead of 5.
    Bytes shortStatus = BuildCurStatus(2, NeighborStatus{5, 1, 1, 10});
    shortStatus.resize(10);
    Deliver(n, conn, MSG_PEER_CUR_STATUS, shortStatus);
    EXPECT_EQ(n->GetStatus().avgHopCount, 4);

    // Without a connection nothing goes out; a second connection is refused.
    auto* other = new RecConn;
    // Returns -1 because a connection is already set, and that connection is kept.
    EXPECT_EQ(n->SetConnection(other), -1);
    // Clearing the connection closes the old one without notify and removes every handler it
    // registered, so the handler count goes back to 0.
    EXPECT_EQ(n->SetConnection(nullptr), 0);
    EXPECT_TRUE(conn->closed);
    EXPECT_FALSE(conn->closedWithNotify);
    EXPECT_EQ(conn->handlers, 0);
    const size_t sent = conn->sent.size();
    // With no connection, the ping timer sends nothing.
    n->on_timer(t21.get(), Time_Value::zero, 0);
    EXPECT_EQ(conn->sent.size(), sent);
    // other was refused, so only the test's own reference to it is dropped.
    other->remove_ref();
}

TEST_F(NeighborTest, OrderStableFirstThenRoundTripTime) {
    params->UpdateSvrTime(Time_Value::from_sec(100000), 1);
    // Each neighbour starts from one 100 ms reply (RTT 3000) and is then scaled: 0.3 gives 900 and
    // 1/60 gives 50.
    auto withRtt = [&](uint32_t id, uint32_t join, float factor) {
        CKplNeighborImpl* n = Make(id, true, PUBLIC_IP, join);
        Reply(n, n->GetConnection(), 100);  // 3000
        n->ScaleRtt(factor);
        return n;
    };
    // These four joined 600, 100, 700 and 800 s before the server time.
    CKplNeighborImpl* old900 = withRtt(2, 100000 - 600, 0.3f);
    CKplNeighborImpl* new50 = withRtt(3, 100000 - 100, 1 / 60.0f);
    CKplNeighborImpl* old50 = withRtt(4, 100000 - 700, 1 / 60.0f);
    CKplNeighborImpl* old50b = withRtt(5, 100000 - 800, 1 / 60.0f);
    ASSERT_EQ(old900->GetRtt(), 900);
    ASSERT_EQ(new50->GetRtt(), 50);
    NeighborOrder order;
    order.svrSec = 100000;
    // With stableAge 300, the members in for 600 s or more count as stable here and the one in for
    // 100 s does not.
    order.stableAge = 300;
    // A stable neighbour comes first even at 900 ms against 50 ms.
    EXPECT_TRUE(order(old900, new50));
    EXPECT_FALSE(order(new50, old900));
    // Among stable neighbours, the lower round-trip time comes first.
    EXPECT_TRUE(order(old50, old900));
    std::vector<CKplNeighbor*> list{new50, old900, old50, old50b};
    SortNeighborList(list, order);
    // The two stable 50 ms neighbours come out as old50 then old50b, even though old50b joined
    // earlier.
    EXPECT_EQ(list, (std::vector<CKplNeighbor*>{old50, old50b, old900, new50}));
}

// The plan as text: each way's transport and target, "3s" for a deadline, the proxy.
std::string Describe(const ConnectPlan& plan) {
    // A failed plan prints only "-1", without its ways.
    if (plan.result != 0) return "-1";
    std::string s = plan.mixed ? "mixed:" : "";
    for (const ConnectWay& w : plan.ways) {
        s += w.kind == ELEM_NAT ? " nat" : w.kind == ELEM_TUNNEL ? " tunnel" : "";
        s += w.transport == TRANSPORT_STREAM_MSGS ? " tcp " : " udp ";
        s += w.target.to_std_string();
        // Any deadline prints as " 3s", whatever its value.
        if (w.deadline) s += " 3s";
        if (w.proxy) s += " via " + w.proxy->to_std_string();
        if (w.account) s += " " + *w.account;
        s += ";";
    }
    return s;
}

// Each row sets the local access type, the remote record and the proxies, then compares the
// described plan.
TEST(ConnectPlanTest, DecisionTable) {
    auto params = std::make_shared<CKplPeerGlobalParams>();
    const INet_Addr proxy(8080, "1.2.3.4"), sysProxy(3128, "5.6.7.8"), sameHostProxy(3129, "1.2.3.4");
    const INet_Addr none(0, uint32_t(0));
    struct Row {
        const char* what;
        uint8_t localKind, localConn;
        MemberRecord remote;
        bool configured;
        INet_Addr system;
        std::string expected;
    };
    MemberRecord sameNat = MakeRecord(5, NON_PUBLIC_IP, SYMMETRIC_NAT, 0x0A000001);
    MemberRecord sameNatNoPort = sameNat;
    sameNatNoPort.SetInternalUdpPort(0);
    MemberRecord bare = MakeRecord(9, PUBLIC_IP, OPEN_OR_FULL_CONE);
    // With neither a UDP nor a TCP port, the plan succeeds as mixed but has no ways.
    bare.SetExternalUdpPort(0);
    bare.SetTcpPort(0);
    const Row rows[] = {
        {"same NAT", NON_PUBLIC_IP, SYMMETRIC_NAT, sameNat, false, none, " udp 192.168.0.5:6005;"},
        {"same NAT, no internal port", NON_PUBLIC_IP, SYMMETRIC_NAT, sameNatNoPort, false, none, "-1"},
        {"server, both proxies", PUBLIC_IP, OPEN_OR_FULL_CONE, MakeRecord(6, SERVER_IP, 0), true, sysProxy,
         "mixed: udp 10.0.0.6:5006; tcp 10.0.0.6:7006 3s; tunnel tcp 10.0.0.6:443 3s via 1.2.3.4:8080 user:pw;"
         " tunnel tcp 10.0.0.6:443 3s via 5.6.7.8:3128;"},
        {"server, system proxy on the configured host", PUBLIC_IP, OPEN_OR_FULL_CONE, MakeRecord(6, SERVER_IP, 0), true,
         sameHostProxy, "mixed: udp 10.0.0.6:5006; tcp 10.0.0.6:7006 3s; tunnel tcp 10.0.0.6:443 3s via 1.2.3.4:8080 user:pw;"},
        {"server from a UDP-blocked peer, no proxy", NON_PUBLIC_IP, UDP_BLOCKED, MakeRecord(6, SERVER_IP, 0), false, none,
         "mixed: tcp 10.0.0.6:7006 3s;"},
        {"open public member, proxies unused", PUBLIC_IP, SYMMETRIC_NAT, MakeRecord(7, PUBLIC_IP, OPEN_OR_FULL_CONE), true,
         sysProxy, "mixed: udp 10.0.0.7:5007; tcp 10.0.0.7:7007 3s;"},
        {"public member without ports", PUBLIC_IP, OPEN_OR_FULL_CONE, bare, false, none, "mixed:"},
        {"public, unknown connectivity", PUBLIC_IP, OPEN_OR_FULL_CONE, MakeRecord(8, PUBLIC_IP, UNKNOWN_CONN_ABILITY), false,
         none, " nat udp 10.0.0.8:5008;"},
        {"blocked", PUBLIC_IP, OPEN_OR_FULL_CONE, MakeRecord(8, NON_PUBLIC_IP, UDP_BLOCKED), false, none, "-1"},
        {"full cone behind a NAT", NON_PUBLIC_IP, SYMMETRIC_NAT, MakeRecord(8, NON_PUBLIC_IP, OPEN_OR_FULL_CONE), false,
         none, " udp 10.0.0.8:5008;"},
        {"symmetric to symmetric", NON_PUBLIC_IP, SYMMETRIC_NAT, MakeRecord(8, NON_PUBLIC_IP, SYMMETRIC_NAT), false, none, "-1"},
        {"symmetric to port-restricted", NON_PUBLIC_IP, SYMMETRIC_NAT, MakeRecord(8, NON_PUBLIC_IP, IP_PORT_RESTRICTED), false,
         none, "-1"},
        {"port-restricted to symmetric", NON_PUBLIC_IP, IP_PORT_RESTRICTED, MakeRecord(8, NON_PUBLIC_IP, SYMMETRIC_NAT), false,
         none, "-1"},
        {"port-restricted to restricted", NON_PUBLIC_IP, IP_PORT_RESTRICTED, MakeRecord(8, NON_PUBLIC_IP, IP_RESTRICTED), false,
         none, " nat udp 10.0.0.8:5008;"},
        {"symmetric to restricted", NON_PUBLIC_IP, SYMMETRIC_NAT, MakeRecord(8, NON_PUBLIC_IP, IP_RESTRICTED), false, none,
         " nat udp 10.0.0.8:5008;"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MemberRecord own = MakeRecord(1, row.localKind, row.localConn, 0x0A000001);
        Ref<CKplMemberImpl> local = Ref<CKplMemberImpl>::adopt(new CKplMemberImpl(params, own));
        Ref<CKplMemberImpl> remote = Ref<CKplMemberImpl>::adopt(new CKplMemberImpl(params, row.remote));
        // A configured proxy and its account are given only on rows marked configured. The system
        // proxy is passed as it is, which is the zero address on rows without one.
        const std::optional<INet_Addr> configured = row.configured ? std::optional<INet_Addr>(proxy) : std::nullopt;
        const std::optional<std::string> account =
            row.configured ? std::optional<std::string>("user:pw") : std::nullopt;
        EXPECT_EQ(Describe(PlanConnect(*local.get(), *remote.get(), configured, account, row.system)), row.expected);
    }
}

}  // namespace
}  // namespace KPL_P2P::test
