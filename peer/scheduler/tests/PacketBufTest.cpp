// The packet buffer and the pack owner table with recording neighbours and a stream clock
// set by the test.
#include "peer/scheduler/KplPackOwnerTab.h"
#include "peer/scheduler/KplPacketBuf.h"
#include "peer/scheduler/KplPlayerPackPusher.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "peer/scheduler/tests/StrmTestSupport.h"

using namespace KPL_P2P;
using namespace KPL_P2P::test;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Framework);

constexpr uint32_t kNow = 1000000;

class PacketBufTest : public ::testing::Test {
protected:
    void SetUp() override {
        params->now = kNow;
        buf = new CKplPacketBuf(params);
        monitor = new CKplStrmMonitor(params);
        pusher = new CKplPlayerPackPusher(params);
        nbrs.Add(&a);
        a.SetStrmInfo(new CKplNbrStrmInfoImpl(params, &a));
    }
    void TearDown() override {
        buf->Stop();
        buf->remove_ref();
        pusher->remove_ref();
        monitor->remove_ref();
    }
    void Start(int rate, int seconds) {
        buf->Start(rate, seconds, &nbrs, nullptr, nullptr, pusher, nullptr, nullptr, monitor);
    }
    // Receives a body from neighbour a (or from a connection without one).
    void Receive(Data_Block* body, Connection* from = nullptr) {
        buf->on_recv_msg(from ? from : a.conn, body, MSG_MEDIA_PACKET);
        body->remove_ref();
    }

    std::shared_ptr<TestParams> params = MakeParams();
    FakeNbrs nbrs;
    FakeNbr a{11};
    CKplPacketBuf* buf = nullptr;
    CKplStrmMonitor* monitor = nullptr;
    CKplPlayerPackPusher* pusher = nullptr;
};

TEST_F(PacketBufTest, RingOfRateTimesSecondsKeepsTheLatestWrap) {
    Start(40, 12);
    ASSERT_EQ(buf->RingSize(), 480u);
    Receive(MediaBody(0, kNow, false));
    ASSERT_NE(buf->GetPacket(0), nullptr);
    Receive(MediaBody(480, kNow + 10, false));
    EXPECT_EQ(buf->GetPacket(0), nullptr);
    ASSERT_NE(buf->GetPacket(480), nullptr);
    EXPECT_EQ(buf->GetPacket(480)->GetPackTimestamp(), kNow + 10);
    EXPECT_EQ(buf->GetNewestSeqNo(), 480);

    // A rate of 1000 for 60 s would be 60000 slots: capped below half the sequence space.
    CKplPacketBuf* big = new CKplPacketBuf(params);
    big->Start(1000, 60, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(big->RingSize(), size_t(kMaxRingSlots));
    big->Stop();
    big->remove_ref();
}

TEST_F(PacketBufTest, DuplicatesAndNewTimestamps) {
    Start(40, 12);
    Receive(MediaBody(7, kNow, false));
    CKplMediaPacketImpl* first = buf->GetPacket(7);
    // The same number with a new timestamp replaces the stored packet.
    Receive(MediaBody(7, kNow + 1, false));
    ASSERT_NE(buf->GetPacket(7), nullptr);
    EXPECT_NE(buf->GetPacket(7), first);
    EXPECT_EQ(buf->GetPacket(7)->GetPackTimestamp(), kNow + 1);

    // A pushed duplicate is only counted; a pulled one scales the sender's RTT by 1.015.
    Receive(MediaBody(7, kNow + 1, false));
    EXPECT_EQ(a.scaled, 0);
    EXPECT_EQ(a.rtt, 1000);
    Receive(MediaBody(7, kNow + 1, true));
    EXPECT_EQ(a.scaled, 1);
    EXPECT_EQ(a.rtt, 1015);

    // From a connection without a neighbour: counted, nothing to scale.
    RecordingConn* stranger = new RecordingConn;
    Receive(MediaBody(7, kNow + 1, true), stranger);
    EXPECT_EQ(a.scaled, 1);
    stranger->remove_ref();

    // Three duplicates of four received after the first store.
    Fire(monitor->Averager(CKplStrmMonitor::kDupRatio), Timed_Averager::kWindowTimerId);
    EXPECT_NEAR(monitor->Averager(CKplStrmMonitor::kDupRatio)->average(), 3.0 / 5.0, 1e-9);
}

TEST_F(PacketBufTest, FirstPacketAfterResetSetsTheNewestEvenWhenOlder) {
    Start(40, 12);
    Receive(MediaBody(100, kNow, false));
    EXPECT_EQ(buf->GetNewestSeqNo(), 100);
    EXPECT_TRUE(pusher->IsStarted());
    EXPECT_EQ(pusher->GetLastPushedSeq(), 99);  // the start packet itself is delivered
    Receive(MediaBody(90, kNow, false));
    EXPECT_EQ(buf->GetNewestSeqNo(), 100);
    buf->ResetFirstPacket();
    Receive(MediaBody(50, kNow, false));
    EXPECT_EQ(buf->GetNewestSeqNo(), 50);
    EXPECT_EQ(pusher->GetLastPushedSeq(), 49);
}

TEST_F(PacketBufTest, FindFreshPacketNearLooks128Ahead) {
    Start(40, 60);
    Receive(MediaBody(1100, kNow + 5, false));
    EXPECT_EQ(buf->FindFreshPacketNear(1000), kNow + 5);
    EXPECT_EQ(buf->FindFreshPacketNear(1227), kNow + 5);  // 127 behind
    EXPECT_EQ(buf->FindFreshPacketNear(1228), 0u);
    buf->ResetFirstPacket();
    CKplPacketBuf* other = new CKplPacketBuf(params);
    other->Start(40, 60, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    CKplMediaPacketImpl* p = MakePacket(1129, kNow + 5);
    other->StorePacket(p, nullptr);
    p->Release();
    EXPECT_EQ(other->FindFreshPacketNear(1000), 0u);
    EXPECT_EQ(other->FindFreshPacketNear(1001), kNow + 5);
    other->Stop();
    other->remove_ref();
}

TEST_F(PacketBufTest, BodiesThatAreNotStored) {
    Start(40, 12);
    struct Case {
        const char* what;
        Data_Block* body;
    } cases[] = {
        {"short", new Data_Block(19)},
        {"over 1400 bytes", MediaBody(1, kNow, false, 1400 - 20 + 1)},
        {"stale", MediaBody(2, kNow - 61000, false)},
        {"from the future", MediaBody(3, kNow + 61000, false)},
    };
    cases[0].body->set_length(19);
    Data_Block* bad = MediaBody(4, kNow, false);
    bad->data()[0] ^= 0x5A;
    for (auto& c : cases) Receive(c.body);
    Receive(bad);
    for (uint16_t s = 1; s <= 4; ++s) EXPECT_EQ(buf->GetPacket(s), nullptr) << s;

    // The largest body that travels is stored.
    Receive(MediaBody(5, kNow, false, 1400 - 20));
    EXPECT_NE(buf->GetPacket(5), nullptr);

    // Without a stream clock nothing is stored.
    params->now = -1;
    Receive(MediaBody(6, kNow, false));
    EXPECT_EQ(buf->GetPacket(6), nullptr);
}

class OwnerTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        params->now = kNow;
        tab = new CKplPackOwnerTab(params);
        monitor = new CKplStrmMonitor(params);
        tab->Start(&nbrs, nullptr, monitor, 40, 40);  // 2400 entries
        for (FakeNbr* n : {&a, &server}) {
            nbrs.Add(n);
            n->SetStrmInfo(new CKplNbrStrmInfoImpl(params, n));
        }
        tab->SetP2pServerId(server.id);
    }
    void TearDown() override {
        tab->Stop();
        tab->remove_ref();
        monitor->remove_ref();
    }
    void Receive(FakeNbr& from, Data_Block* body) {
        tab->on_recv_msg(from.conn, body, MSG_PACK_NOTIFICATION);
        body->remove_ref();
    }
    std::vector<uint32_t> Owners(uint16_t seq) {
        const auto* o = tab->GetOwners(seq);
        return o ? *o : std::vector<uint32_t>{};
    }

    std::shared_ptr<TestParams> params = MakeParams();
    FakeNbrs nbrs;
    FakeNbr a{11};
    FakeNbr server{1, true};
    CKplPackOwnerTab* tab = nullptr;
    CKplStrmMonitor* monitor = nullptr;
};

TEST_F(OwnerTabTest, NoticesThatRecordOwnersAndNoticesThatDoNot) {
    EXPECT_EQ(tab->Size(), 2400u);
    using Groups = std::vector<std::pair<uint8_t, std::vector<uint16_t>>>;
    struct Case {
        const char* what;
        Data_Block* body;
        uint16_t probe;
        std::vector<uint32_t> owners;
    };
    Data_Block* badCheck = NoticeBody(a.id, 300, kNow, Groups{{0, {300}}});
    badCheck->data()[0] ^= 1;
    Data_Block* shortOne = NoticeBody(a.id, 400, kNow, Groups{});
    shortOne->set_length(12);
    Data_Block* noFit = NoticeBody(a.id, 500, kNow, Groups{{0, {500, 501}}, {1, {502}}});
    noFit->set_length(noFit->length() - 1);  // the second group's bytes are cut
    noFit->data()[0] = CalcCheckByte(noFit, 1);
    Case cases[] = {
        // The P2P server comes first in a list that others start.
        {"coded", NoticeBody(a.id, 100, kNow, Groups{{0, {100, 101, 102}}, {3, {110}}}), 110, {1, 11}},
        {"plain", NoticeBody(a.id, 200, kNow, Groups{{2, {200, 201}}}, false), 201, {1, 11}},
        {"bad check byte", badCheck, 300, {}},
        {"short", shortOne, 400, {}},
        {"group not fitting", noFit, 502, {}},
        {"groups before it count", nullptr, 501, {1, 11}},
        {"base timestamp 61 s old", NoticeBody(a.id, 600, kNow - 61000, Groups{{0, {600}}}), 600, {}},
        // The newest announced is 501; a base at or before 501 - 2400 is stale.
        {"stale base", NoticeBody(a.id, uint16_t(501 - 2400), kNow, Groups{{0, {700}}}), 700, {}},
    };
    for (auto& c : cases) {
        if (c.body) Receive(a, c.body);
        EXPECT_EQ(Owners(c.probe), c.owners) << c.what;
    }
    EXPECT_EQ(tab->GetNewestNotified(), std::optional<uint16_t>(501));
    // Without a member record the sender is ignored.
    a.member = false;
    Receive(a, NoticeBody(a.id, 800, kNow, Groups{{0, {800}}}));
    EXPECT_EQ(Owners(800), std::vector<uint32_t>{});
}

TEST_F(OwnerTabTest, GapFillFromTheP2pServerAndItsCap) {
    using Groups = std::vector<std::pair<uint8_t, std::vector<uint16_t>>>;
    // No number: the expected number stays unset.
    Receive(server, NoticeBody(server.id, 1, kNow, Groups{{0, {}}}));
    EXPECT_FALSE(server.info->HasExpectedSeq());
    Receive(server, NoticeBody(server.id, 1, kNow, Groups{{0, {1, 2, 3, 4}}}));
    EXPECT_EQ(server.info->GetExpectedSeq(), 5);
    Receive(server, NoticeBody(server.id, 10, kNow, Groups{{0, {10, 11}}}));
    for (uint16_t s = 5; s <= 9; ++s) EXPECT_EQ(Owners(s), std::vector<uint32_t>{1}) << s;
    EXPECT_EQ(server.info->GetExpectedSeq(), 12);

    // A jump of 30000: only one table's worth (2400) before the lowest is filled.
    Receive(server, NoticeBody(server.id, 30012, kNow, Groups{{0, {30012}}}));
    EXPECT_EQ(Owners(uint16_t(30012 - 2400)), std::vector<uint32_t>{1});
    EXPECT_EQ(Owners(uint16_t(30012 - 2401)), std::vector<uint32_t>{});
    EXPECT_EQ(Owners(30011), std::vector<uint32_t>{1});
}

TEST_F(OwnerTabTest, RecordOwnerRules) {
    tab->RecordOwner(5000, 11, false);
    tab->RecordOwner(5000, 11, false);
    EXPECT_EQ(Owners(5000), (std::vector<uint32_t>{1, 11, 11}));
    tab->RecordOwner(5000, 11, true);
    EXPECT_EQ(Owners(5000).size(), 3u);
    for (int i = 0; i < 40; ++i) tab->RecordOwner(5000, uint32_t(100 + i), false);
    EXPECT_EQ(Owners(5000).size(), CKplPackOwnerTab::kMaxOwners);
    // Another number in the same entry takes it over.
    tab->RecordOwner(uint16_t(5000 + 2400), 12, false);
    EXPECT_EQ(tab->GetOwners(5000), nullptr);
    EXPECT_TRUE(tab->HasOwner(uint16_t(5000 + 2400), 12));
    // A notice repeating a number appends the sender again, up to the cap.
    std::vector<uint16_t> repeats(40, 6000);
    Receive(a, NoticeBody(a.id, 6000, kNow, {{0, repeats}}, false));
    EXPECT_EQ(Owners(6000).size(), CKplPackOwnerTab::kMaxOwners);
}

}  // namespace
