// The member table: connect picks and their budget, eviction, exclusion, member tables
// sent to neighbours, and the order of the lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "common/ByteOrder.h"
#include "peer/neighbours/KplMemberMaintainer.h"
#include "peer/neighbours/KplNeighborImpl.h"
#include "peer/neighbours/tests/NbrTestSupport.h"

namespace KPL_P2P::test {
namespace {

// Counts neighbours and connect requests; walks the neighbours it is given.
class FakeNbrs : public CKplNbrMaintainer {
public:
    using CKplNbrMaintainer::CKplNbrMaintainer;
    // Start ignores every collaborator and reports success, so the maintainer under test can run
    // without a routing, flooding or scheduling layer.
    int Start(CKplPeerMsgRoutingMgr*, CKplMemberMaintainer*, CKplPeerMsgFlooder*, CKplPeerStrmScheduler*,
              CKplPeerEventHandler*) override {
        return 0;
    }
    void Stop() override {}
    void SetChannel(const KplUuid&, CKplTrackingSvrAddr*) override {}
    // A count of -1 means no override, and the size of walk is used; a test sets count instead to
    // make neighbours appear without listing any, as the budget test does with count = 1.
    int GetNeighborCount() const override { return count >= 0 ? count : int(walk.size()); }
    INet_Addr GetLocalUdpAddr() const override { return {}; }
    INet_Addr GetLocalTcpAddr() const override { return {}; }
    INet_Addr GetLocalHttpAddr() const override { return {}; }
    void SetP2pServerAddr(const INet_Addr&) override {}
    std::vector<Connection*> GetNeighborConnections() const override { return {}; }
    void BeginNeighbors() override { at = 0; }
    // Hands out the entries of walk in order from the cursor that BeginNeighbors reset, then
    // nullptr, which ends the maintainer's loop.
    CKplNeighbor* NextNeighbor() override { return at < walk.size() ? walk[at++] : nullptr; }
    // Records each member's peer id in call order, duplicates included, so a test can see exactly
    // which members one ConnectMembers pass picked.
    int ConnectMember(CKplMember* m) override {
        asked.push_back(m->GetPeerId());
        return 0;
    }
    int count = -1;
    std::vector<CKplNeighbor*> walk;
    size_t at = 0;
    std::vector<uint32_t> asked;
};

class MemberMaintainerTest : public FrameworkFixture {
protected:
    void SetUp() override {
        FrameworkFixture::SetUp();
        nbrs = new FakeNbrs(params);
        members = new CKplMemberMaintainerImpl(params);
        // The clock is replaced right after Start, so every time the maintainer reads from then on
        // comes from now, which the tests move by hand.
        members->Start(nbrs);
        members->SetClock([this] { return now; });
        local = params->LocalMember<CKplMemberImpl>();
        // The local peer is id 1, public and open, at external address 0x0A000001 port 4001; the
        // NAT test matches member records against that same address.
        local->SetPeerId(1);
        local->SetAccessType(MakeAccessType(PUBLIC_IP, OPEN_OR_FULL_CONE));
        local->SetExternalIp(0x0A000001);
        local->SetExternalUdpPort(4001);
        local->RebuildAddresses(false);
    }
    void TearDown() override {
        // The maintainer is stopped before either reference is dropped, and remove_ref balances
        // the two news in SetUp.
        members->Stop();
        members->remove_ref();
        nbrs->remove_ref();
        FrameworkFixture::TearDown();
    }
    void AddPublic(uint32_t from, uint32_t to) {
        // Both ends are included, so AddPublic(200, 200) adds one member and from > to adds none;
        // every record is added with reporter 0.
        for (uint32_t id = from; id <= to; ++id) members->AddMember(MakeRecord(id, PUBLIC_IP, OPEN_OR_FULL_CONE), 0);
    }
    FakeNbrs* nbrs = nullptr;
    CKplMemberMaintainerImpl* members = nullptr;
    CKplMemberImpl* local = nullptr;
    // The clock starts well above zero, so times stepped back from it by the retry intervals stay
    // positive.
    Time_Value now = Time_Value::from_sec(1000000);
};

TEST_F(MemberMaintainerTest, ConnectBudgetAndRetryIntervals) {
    AddPublic(100, 119);
    // (5 - 0) x 1.5 = 7 with no neighbour; none once one neighbour is there.
    members->ConnectMembers();
    // Seven requests and seven distinct ids: the budget is spent on different members, not on one
    // member asked repeatedly.
    EXPECT_EQ(nbrs->asked.size(), 7u);
    EXPECT_EQ(std::set<uint32_t>(nbrs->asked.begin(), nbrs->asked.end()).size(), 7u);
    nbrs->asked.clear();
    nbrs->count = 1;
    members->ConnectMembers();
    EXPECT_TRUE(nbrs->asked.empty());

    // One member: tried again only when more than 450 s, then 675 s, then 1012.5 s passed.
    nbrs->count = 0;
    // Clearing the twenty leaves member 200 as the only candidate, so each step below asks at most
    // once.
    for (uint32_t id = 100; id <= 119; ++id) members->RemoveMember(id);
    AddPublic(200, 200);
    const Time_Value start = now;
    struct Step {
        int64_t atMs;
        bool tried;
    };
    // The intervals grow by half each time: 450000, 675000 and 1012500 ms. A try exactly at the
    // interval is refused and one 1 ms later goes through; for example, the second try is at
    // 450001, so at 450001 + 675000 nothing happens and at 450002 + 675000 the third try does.
    const Step steps[] = {{0, true},           {450000, false},      {450001, true},
                          {450001 + 675000, false}, {450002 + 675000, true}, {450002 + 675000 + 1012500, false},
                          {450003 + 675000 + 1012500, true}};
    for (const Step& s : steps) {
        now = start + Time_Value::from_msec(s.atMs);
        nbrs->asked.clear();
        members->ConnectMembers();
        EXPECT_EQ(nbrs->asked.size(), s.tried ? 1u : 0u) << s.atMs;
    }
}

TEST_F(MemberMaintainerTest, PicksNeedAWayThroughTheNat) {
    // No external UDP address here: only open members and members behind the own address.
    local->SetAccessType(MakeAccessType(NON_PUBLIC_IP, UNKNOWN_CONN_ABILITY));
    local->SetExternalUdpPort(0);
    local->RebuildAddresses(true);
    ASSERT_EQ(local->GetExternalUdpAddr(), nullptr);
    members->AddMember(MakeRecord(10, PUBLIC_IP, OPEN_OR_FULL_CONE), 0);
    members->AddMember(MakeRecord(11, NON_PUBLIC_IP, IP_RESTRICTED), 0);
    members->AddMember(MakeRecord(12, NON_PUBLIC_IP, SYMMETRIC_NAT, 0x0A000001), 0);
    // Public behind a port-restricted NAT on the own external address (peers on one host):
    // only the NAT connector reaches it, and that needs the own address; not tried (and its
    // retry not spent) before the address is known.
    members->AddMember(MakeRecord(13, PUBLIC_IP, IP_PORT_RESTRICTED, 0x0A000001), 0);
    members->ConnectMembers();
    // 10 is open and 12 sits behind the own external address; 11 (restricted NAT) and 13 (NAT
    // connector without an own address) are left out.
    EXPECT_EQ(std::set<uint32_t>(nbrs->asked.begin(), nbrs->asked.end()), (std::set<uint32_t>{10, 12}));

    local->SetAccessType(MakeAccessType(PUBLIC_IP, IP_PORT_RESTRICTED));
    local->SetExternalUdpPort(4001);
    local->RebuildAddresses(false);
    ASSERT_NE(local->GetExternalUdpAddr(), nullptr);
    nbrs->asked.clear();
    members->ConnectMembers();
    // Member 13 is tried exactly once now, which shows the first pass did not spend its retry
    // interval.
    EXPECT_EQ(std::count(nbrs->asked.begin(), nbrs->asked.end(), 13u), 1);
}

TEST_F(MemberMaintainerTest, FullTableEvictsANonNeighbourFromEitherList) {
    params->maxMemberCount = 4;
    local->SetNetPos(5.0f);
    // List A: positions up to 5; list B: above.
    for (uint32_t id = 1; id <= 2; ++id) {
        MemberRecord r = MakeRecord(10 + id, PUBLIC_IP, OPEN_OR_FULL_CONE);
        // Positions 1 and 2 go to list A (at or below the own 5.0); positions 11 and 12 go to list
        // B.
        r.SetNetPos(float(id));
        members->AddMember(r, 0);
        r = MakeRecord(20 + id, PUBLIC_IP, OPEN_OR_FULL_CONE);
        r.SetNetPos(10.0f + float(id));
        members->AddMember(r, 0);
    }
    ASSERT_EQ(members->ListA().size(), 2u);
    ASSERT_EQ(members->ListB().size(), 2u);
    // Draws below 0.5 choose list A.
    members->SetRandom([] { return 0; });
    members->AddMember(MakeRecord(30, PUBLIC_IP, OPEN_OR_FULL_CONE), 0);  // position 0: list A
    EXPECT_EQ(members->MemberCount(), 4u);
    // The evicted member is also put into the exclusion set, so it is not simply added back from
    // the next table that lists it.
    EXPECT_EQ(members->FindMember(11), nullptr);
    EXPECT_TRUE(members->Excluded().count(11));

    // List A of neighbours only: the other list gives way, the table stays bounded.
    for (CKplMemberImpl* m : members->ListA()) m->SetNeighborFlag(true);
    members->AddMember(MakeRecord(31, PUBLIC_IP, OPEN_OR_FULL_CONE), 0);
    EXPECT_EQ(members->MemberCount(), 4u);
    EXPECT_EQ(members->FindMember(21), nullptr);
    // Every member a neighbour: it grows by one.
    for (CKplMemberImpl* m : members->ListA()) m->SetNeighborFlag(true);
    for (CKplMemberImpl* m : members->ListB()) m->SetNeighborFlag(true);
    // When no member can be evicted, the table goes past maxMemberCount rather than refuse the
    // newcomer.
    members->AddMember(MakeRecord(32, PUBLIC_IP, OPEN_OR_FULL_CONE), 0);
    EXPECT_EQ(members->MemberCount(), 5u);
}

TEST_F(MemberMaintainerTest, ExclusionRollsOverAt512AndKnownRecordsStay) {
    // Each removal puts the id into the exclusion set; after 600 removals only the newest 511
    // remain.
    for (uint32_t id = 1000; id < 1000 + 600; ++id) {
        members->AddMember(MakeRecord(id, PUBLIC_IP, OPEN_OR_FULL_CONE), 0);
        members->RemoveMember(id);
    }
    EXPECT_EQ(members->Excluded().size(), 511u);
    // The 89 smallest fell out: 1000..1088 may come back, 1089 may not.
    EXPECT_NE(members->AddMember(MakeRecord(1088, PUBLIC_IP, OPEN_OR_FULL_CONE), 0), nullptr);
    EXPECT_EQ(members->AddMember(MakeRecord(1089, PUBLIC_IP, OPEN_OR_FULL_CONE), 0), nullptr);

    // A known connectivity keeps the record; unknown takes the newer one.
    members->AddMember(MakeRecord(50, PUBLIC_IP, OPEN_OR_FULL_CONE), 0);
    members->AddMember(MakeRecord(51, NON_PUBLIC_IP, UNKNOWN_CONN_ABILITY), 0);
    MemberRecord newer50 = MakeRecord(50, PUBLIC_IP, IP_RESTRICTED), newer51 = MakeRecord(51, NON_PUBLIC_IP, SYMMETRIC_NAT);
    newer50.SetUpCapacity(99);
    newer51.SetUpCapacity(99);
    members->AddMember(newer50, 7);
    members->AddMember(newer51, 7);
    // Member 50 kept its old record (capacity 0) because its connectivity was known; 51's unknown
    // connectivity let the newer record, with capacity 99, replace it.
    EXPECT_EQ(members->FindMember(50)->GetUpCapacity(), 0);
    EXPECT_EQ(members->FindMember(51)->GetUpCapacity(), 99);
    EXPECT_TRUE(static_cast<CKplMemberImpl*>(members->FindMember(50))->reporters.count(7));
    // Removing peer 7 also drops it as a reporter from the records it reported.
    members->RemoveMember(7);
    EXPECT_FALSE(static_cast<CKplMemberImpl*>(members->FindMember(50))->reporters.count(7));
}

TEST_F(MemberMaintainerTest, MemberTablesCarryTwentyAndEachMemberOncePerNeighbour) {
    AddPublic(100, 139);
    std::vector<RecConn*> conns;
    std::vector<CKplNeighborImpl*> nbrList;
    for (uint32_t id : {100u, 101u}) {
        auto* conn = new RecConn;
        auto* n = new CKplNeighborImpl(params, nullptr, members);
        n->SetMember(members->FindMember(id));
        n->SetConnection(conn);
        conns.push_back(conn);
        nbrList.push_back(n);
        nbrs->walk.push_back(n);
    }
    members->SetRandom([] { return 0; });  // every draw takes the member
    std::map<int, std::vector<uint32_t>> sentTo;
    // Four rounds go to each neighbour, but only two tables come out, because a member once sent
    // to a neighbour is not sent to it again.
    for (int round = 0; round < 4; ++round)
        for (CKplNeighborImpl* n : nbrList) members->SendMemberTable(n);
    for (size_t i = 0; i < conns.size(); ++i) {
        const auto tables = conns[i]->Of(MSG_MEMBER_TABLE);
        // 39 others: 20, then 19, then nothing more to send.
        ASSERT_EQ(tables.size(), 2u);
        // 549 = 9 + 27 × 20: a 9-byte header plus 27 bytes for each of the 20 records.
        EXPECT_EQ(tables[0].bytes.size(), 549u);
        EXPECT_EQ(tables[1].bytes.size(), 9u + 27u * 19u);
        EXPECT_TRUE(tables[0].charged);
        std::set<uint32_t> ids;
        for (const auto& t : tables) {
            const auto parsed = ParseMemberTable(t.bytes.data(), t.bytes.size());
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->peerId, 1u);
            // insert fails on a repeated id, so this checks that no member appears in both tables.
            for (const MemberRecord& r : parsed->records) EXPECT_TRUE(ids.insert(r.PeerId()).second);
        }
        EXPECT_EQ(ids.size(), 39u);
        // The recipient's own member record is never sent back to it, which leaves 39 of the 40
        // members.
        EXPECT_FALSE(ids.count(uint32_t(nbrList[i]->GetMemberId())));
    }
    // Pacing: a first pass sets a time 0..4 s ahead; the next due pass sends.
    auto* paced = new RecConn;
    auto* third = new CKplNeighborImpl(params, nullptr, members);
    members->AddMember(MakeRecord(140, PUBLIC_IP, OPEN_OR_FULL_CONE), 0);
    third->SetMember(members->FindMember(140));
    third->SetConnection(paced);
    nbrs->walk = {third};
    members->SetRandom([] { return 4; });
    members->PaceMemberTables();
    // A draw of 4 puts the first table 4 s ahead instead of sending it at once.
    EXPECT_EQ(third->nextMemberTableTime, now + Time_Value::from_sec(4));
    EXPECT_TRUE(paced->Of(MSG_MEMBER_TABLE).empty());
    now += Time_Value::from_sec(4);
    members->SetRandom([] { return 0; });
    members->PaceMemberTables();
    EXPECT_EQ(paced->Of(MSG_MEMBER_TABLE).size(), 1u);
    // After a paced send, the next table for this neighbour is due 30 s later.
    EXPECT_EQ(third->nextMemberTableTime, now + Time_Value::from_sec(30));
    for (auto* n : nbrList) n->remove_ref();
    for (auto* c : conns) c->remove_ref();
    third->remove_ref();
    paced->remove_ref();
}

TEST_F(MemberMaintainerTest, ReceivedTablesAreTakenOnlyWhole) {
    const Bytes good = BuildMemberTable(77, {MakeRecord(300, PUBLIC_IP, OPEN_OR_FULL_CONE), MakeRecord(301, PUBLIC_IP, 0)});
    Bytes badCheck = good;
    // Flipping byte 0 breaks the check byte; the other two frames get a fresh check byte, so only
    // their count field, at offset 5, is wrong.
    badCheck[0] ^= 1;
    Bytes lying = BuildMemberTable(77, {MakeRecord(310, PUBLIC_IP, 0), MakeRecord(311, PUBLIC_IP, 0)});
    // The count says 3 while only two records follow.
    tav::PutLe32(&lying[5], 3);
    SetNbrCheckByte(lying);
    Bytes huge(14, 0);
    tav::PutLe32(&huge[5], 159072863u);
    SetNbrCheckByte(huge);
    RecConn* conn = new RecConn;
    for (const Bytes* b : {&badCheck, &lying, &huge}) Deliver(members, conn, MSG_MEMBER_TABLE, *b);
    EXPECT_EQ(members->MemberCount(), 0u);
    // The same bytes under another message type add nothing: members are taken only from
    // MSG_MEMBER_TABLE.
    Deliver(members, conn, MSG_PEER_INFO_NOTIFY, good);
    EXPECT_EQ(members->MemberCount(), 0u);
    Deliver(members, conn, MSG_MEMBER_TABLE, good);
    EXPECT_EQ(members->MemberCount(), 2u);
    // The table's sender, 77, is recorded as a reporter of each member it listed.
    EXPECT_TRUE(static_cast<CKplMemberImpl*>(members->FindMember(301))->reporters.count(77));
    conn->remove_ref();
}

TEST_F(MemberMaintainerTest, OwnRecordAndNoPeersAreNeverMembers) {
    // Listed by a neighbour's table or reported otherwise: not kept, not connected to.
    const Bytes table = BuildMemberTable(77, {MakeRecord(1, PUBLIC_IP, OPEN_OR_FULL_CONE),
                                              MakeRecord(0xFFFFFFFFu, PUBLIC_IP, OPEN_OR_FULL_CONE),
                                              MakeRecord(300, PUBLIC_IP, OPEN_OR_FULL_CONE)});
    RecConn* conn = new RecConn;
    Deliver(members, conn, MSG_MEMBER_TABLE, table);
    EXPECT_EQ(members->AddMember(MakeRecord(1, PUBLIC_IP, OPEN_OR_FULL_CONE), 0), nullptr);
    EXPECT_EQ(members->FindMember(1), nullptr);
    EXPECT_EQ(members->FindMember(0xFFFFFFFFu), nullptr);
    // Of the three records, only 300 is kept: the own id 1 and the all-ones id are dropped on
    // arrival.
    EXPECT_EQ(members->MemberCount(), 1u);
    members->ConnectMembers();
    EXPECT_EQ(nbrs->asked, std::vector<uint32_t>{300});
    conn->remove_ref();
}

TEST(MemberOrderTest, StableFirstThenCloserPositionElseArrival) {
    auto params = std::make_shared<CKplPeerGlobalParams>();
    auto make = [&](uint32_t id, uint32_t join, float pos) {
        MemberRecord r = MakeRecord(id, PUBLIC_IP, OPEN_OR_FULL_CONE);
        r.SetJoinTime(join);
        r.SetNetPos(pos);
        return Ref<CKplMemberImpl>::adopt(new CKplMemberImpl(params, r));
    };
    MemberOrder order;
    // With svrSec 10000, the ages are fresh1 100, fresh2 200, edge 300, stableNear 400 and
    // stableFar 1000 s; only ages above stableAge 300 count as stable.
    order.svrSec = 10000;
    order.stableAge = 300;
    order.ownPos = 5.0f;
    auto fresh1 = make(1, 9900, 5.0f), fresh2 = make(2, 9800, 5.0f);
    auto stableFar = make(3, 9000, 9.0f), stableNear = make(4, 9600, 4.0f), edge = make(5, 9700, 5.0f);
    struct Case {
        CKplMemberImpl* a;
        CKplMemberImpl* b;
        bool before;
    };
    const Case cases[] = {
        {stableFar.get(), fresh1.get(), true},    {fresh1.get(), stableFar.get(), false},
        {stableNear.get(), stableFar.get(), true}, {stableFar.get(), stableNear.get(), false},
        {fresh1.get(), fresh2.get(), false},      {fresh2.get(), fresh1.get(), false},
        {edge.get(), fresh1.get(), false},  // exactly 300 s is not stable
    };
    for (const Case& c : cases) EXPECT_EQ(order(c.a, c.b), c.before) << c.a->GetPeerId() << " " << c.b->GetPeerId();
    MemberList list{fresh1.get(), stableFar.get(), fresh2.get(), stableNear.get()};
    // fresh1 and fresh2 compare as neither before the other, so the expected 4, 3, 1, 2 keeps
    // their arrival order after the stable pair.
    SortMemberList(list, order);
    const std::vector<uint32_t> ids{4, 3, 1, 2};
    std::vector<uint32_t> got;
    for (auto* m : list) got.push_back(m->GetPeerId());
    EXPECT_EQ(got, ids);
}

}  // namespace
}  // namespace KPL_P2P::test
