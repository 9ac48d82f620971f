// The pull side: absent pack list, duplicate request monitor, packet pumper and the
// sub-stream subscriptions, with a fake clock, random source, owners and round trips.
#include <gtest/gtest.h>

#include <set>

#include "peer/scheduler/KplAbsentPackList.h"
#include "peer/scheduler/KplDuplicateReqMonitor.h"
#include "peer/scheduler/KplPackOwnerTab.h"
#include "peer/scheduler/KplPacketPumper.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "peer/scheduler/KplStrmMsgs.h"
#include "peer/scheduler/tests/StrmTestSupport.h"

namespace KPL_P2P::test {
namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Framework);

constexpr int64_t kStreamNow = 1000000;

std::vector<uint16_t> Numbers(const RecordingConn::Sent& s) {
    std::vector<uint16_t> out;
    for (size_t i = 7; i + 1 < s.bytes.size(); i += 2) out.push_back(uint16_t(s.bytes[i] | s.bytes[i + 1] << 8));
    return out;
}

class PullTest : public ::testing::Test {
protected:
    void SetUp() override {
        params = MakeParams(40, 4000);
        params->now = kStreamNow;
        params->monoMs = 1000000;
        params->UpdateSvrTime(Time_Value::from_sec(100000), 1);
        absent = new CKplAbsentPackList(params);
        absent->Start(nullptr);
        owners = new CKplPackOwnerTab(params);
        owners->Start(&nbrs, absent, nullptr, 40, 40);
        monitor = new CKplStrmMonitor(params);
        pumper = new CKplPacketPumper(params);
        pumper->SetRandom([this] { return random; });
        pumper->Start(absent, owners, &nbrs, monitor);
        absent->OnNewestNotified(1);
    }
    void TearDown() override {
        pumper->Stop();
        owners->Stop();
        for (auto& n : made) nbrs.byConn.erase(n->conn->get_id());
        made.clear();
        pumper->remove_ref();
        owners->remove_ref();
        absent->remove_ref();
        monitor->remove_ref();
    }
    FakeNbr* Nbr(uint32_t id, uint16_t rtt = 1000, bool server = false) {
        made.push_back(std::make_unique<FakeNbr>(id, server));
        FakeNbr* n = made.back().get();
        n->rtt = rtt;
        n->SetStrmInfo(new CKplNbrStrmInfoImpl(params, n));
        nbrs.Add(n);
        return n;
    }
    // An absent number held by these owners, stream-time age ms old.
    void Absent(uint16_t seq, std::vector<uint32_t> ids, int64_t age = 0, uint8_t group = 0) {
        ASSERT_EQ(absent->OnPackNotification(0, group, seq, true), 0);
        absent->OnNoticeBase(seq, uint32_t(kStreamNow - age));
        for (uint32_t id : ids) owners->RecordOwner(seq, id, false);
    }
    void Pass() {
        pumper->Pump();
        pumper->SendRequests();
    }
    void SetServerRatio(double r) {
        Timed_Averager* a = monitor->Averager(CKplStrmMonitor::kP2pSvrPushedRatio);
        a->add(int32_t(r * 100));
        a->add_denominator(100);
        Fire(a, Timed_Averager::kWindowTimerId);
    }

    std::shared_ptr<TestParams> params;
    FakeNbrs nbrs;
    std::vector<std::unique_ptr<FakeNbr>> made;
    CKplAbsentPackList* absent = nullptr;
    CKplPackOwnerTab* owners = nullptr;
    CKplStrmMonitor* monitor = nullptr;
    CKplPacketPumper* pumper = nullptr;
    int random = 32767;
};

TEST_F(PullTest, HigherGroupFirstAndOneMessagePerNeighbourWithSpreadRetries) {
    FakeNbr* b = Nbr(2);
    Absent(10, {2}, 0, 0);
    Absent(20, {2}, 0, 3);
    for (uint16_t s = 30; s < 33; ++s) Absent(s, {2});
    Pass();
    auto sent = b->conn->OfType(MSG_REQ_PACKET);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Numbers(sent[0]), (std::vector<uint16_t>{20, 10, 30, 31, 32}));
    EXPECT_EQ(sent[0].bytes.size(), 7u + 10u);
    EXPECT_FALSE(sent[0].charged);
    EXPECT_EQ(sent[0].waitMs, -1);
    uint32_t requester = 0;
    std::vector<uint16_t> seqs;
    auto* block = new Data_Block(int(sent[0].bytes.size()));
    std::memcpy(block->data(), sent[0].bytes.data(), sent[0].bytes.size());
    block->set_length(int(sent[0].bytes.size()));
    EXPECT_EQ(ReadReqPacket(block, &requester, &seqs), StrmReqResult::Ok);
    block->remove_ref();
    // rtt 1000 + 1 s over a stream connection, spread by 0, 1/5 .. 4/5 of 250 ms.
    const int64_t now = params->MonotonicNow().msec();
    const uint16_t order[] = {20, 10, 30, 31, 32};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(absent->GetRequestState(order[i])->next.msec() - now, 2000 + 50 * i) << i;
    // Not due again before then.
    b->conn->sent.clear();
    Pass();
    EXPECT_TRUE(b->conn->OfType(MSG_REQ_PACKET).empty());
}

TEST_F(PullTest, AgeAtTheDelayIsGivenUpUnrequested) {
    FakeNbr* b = Nbr(2);
    Absent(10, {2}, 4000);
    Absent(11, {2}, 3999 - 250 - 500);  // below the delay, and not late enough for the server
    Pass();
    auto sent = b->conn->OfType(MSG_REQ_PACKET);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Numbers(sent[0]), (std::vector<uint16_t>{11}));
    EXPECT_EQ(absent->GetRequestState(10), nullptr);
    EXPECT_EQ(absent->Count(), 1u);
}

TEST_F(PullTest, SlowOwnerSkippedByChanceUnlessAlone) {
    FakeNbr* slow = Nbr(2, 3000);
    FakeNbr* other = Nbr(3, 32767);  // unmeasured: only a random pick finds it
    random = 0;                      // draws below 0.7; the pick is the first owner
    Absent(10, {2});
    Absent(11, {2, 3});
    Pass();
    auto toSlow = slow->conn->OfType(MSG_REQ_PACKET);
    ASSERT_EQ(toSlow.size(), 1u);
    EXPECT_EQ(Numbers(toSlow[0]), (std::vector<uint16_t>{10}));
    EXPECT_TRUE(other->conn->OfType(MSG_REQ_PACKET).empty());
    EXPECT_EQ(absent->GetRequestState(11)->count, 0);
    // A draw at 0.7 or above keeps the slow owner.
    random = 32766;
    slow->conn->sent.clear();
    Pass();
    toSlow = slow->conn->OfType(MSG_REQ_PACKET);
    ASSERT_EQ(toSlow.size(), 1u);
    EXPECT_EQ(Numbers(toSlow[0]), (std::vector<uint16_t>{11}));
    EXPECT_EQ(absent->GetRequestState(11)->next.msec() - params->MonotonicNow().msec(), 3000 + 1000);
}

// The P2P server's rows: who is asked for one number held by the server and a peer.
TEST_F(PullTest, P2pServerRows) {
    struct Row {
        const char* name;
        int64_t age;
        int64_t svrSec;  // server clock; joined at 0
        double ratio;
        bool peerOwns;
        int toServer, toPeer;
    } rows[] = {
        {"late and joined long ago", 3300, 100000, 0, true, 1, 0},
        {"late but just joined", 3300, 3, 0, true, 0, 1},
        {"server pushes 90 %", 0, 100000, 0.9, true, 1, 0},
        {"time remains: refused", 0, 100000, 0.5, false, 0, 0},
    };
    int level = 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        params->UpdateSvrTime(Time_Value::from_sec(row.svrSec), level++);
        FakeNbr* server = Nbr(1, 100, true);
        owners->SetP2pServerId(1);
        FakeNbr* peer = Nbr(2);
        if (row.ratio > 0) SetServerRatio(row.ratio);
        Absent(10, row.peerOwns ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{1}, row.age);
        Pass();
        EXPECT_EQ(int(server->conn->OfType(MSG_REQ_PACKET).size()), row.toServer);
        EXPECT_EQ(int(peer->conn->OfType(MSG_REQ_PACKET).size()), row.toPeer);
    }
}

TEST_F(PullTest, UrgentGoesToTheServer) {
    FakeNbr* server = Nbr(1, 100, true);
    owners->SetP2pServerId(1);
    FakeNbr* peer = Nbr(2, 3000);
    Absent(10, {1, 2}, 3000);
    random = 32767;
    Pass();
    ASSERT_EQ(peer->conn->OfType(MSG_REQ_PACKET).size(), 1u);
    // Its next request (now + 3000 + 1000) comes after the packet is due: urgent now.
    params->now += 300;
    Pass();
    EXPECT_EQ(server->conn->OfType(MSG_REQ_PACKET).size(), 1u);
    EXPECT_TRUE(absent->GetRequestState(10)->askedServer);
}

// A peer that hears the stream only from other peers: its planned retry (a slow round trip
// plus the margin) comes after the packet is due, which makes the number urgent; with no P2P
// server to turn to, the owner is asked again each time the last answer had its time.
TEST_F(PullTest, UrgentWithoutServerAsksThePeerAgain) {
    FakeNbr* peer = Nbr(2, 3000);
    Absent(10, {2}, 0);
    std::vector<int64_t> asked;
    for (int64_t t = 0; t <= 4200; t += 150) {
        peer->conn->sent.clear();
        Pass();
        if (!peer->conn->OfType(MSG_REQ_PACKET).empty()) asked.push_back(t);
        params->now += 150;
        params->Advance(150);
    }
    // Every 550 ms (a pump interval and the datagram margin), until the age reaches the delay.
    EXPECT_EQ(asked, (std::vector<int64_t>{0, 600, 1200, 1800, 2400, 3000, 3600}));
    EXPECT_EQ(absent->GetRequestState(10), nullptr);
}

TEST_F(PullTest, RepeatsStopAtTheRatioLimit) {
    CKplDuplicateReqMonitor mon(params, 8000);
    for (uint16_t s = 0; s < 1600; ++s) {
        mon.MarkRequested(s);
        mon.MarkRequested(s);
    }
    EXPECT_FLOAT_EQ(mon.GetDupRatio(), 0.2f);
    EXPECT_TRUE(mon.IsRecentlyRequested(5));
    params->Advance(180000);
    EXPECT_FALSE(mon.IsRecentlyRequested(5));
    mon.MarkRequested(5);  // a fresh start takes the old repeat off
    EXPECT_EQ(mon.TotalRepeats(), 1599);

    FakeNbr* b = Nbr(2);
    CKplDuplicateReqMonitor* dup = b->GetStrmInfo()->GetDupReqMonitor();
    for (uint16_t s = 1000; s < 2600; ++s) {
        dup->MarkRequested(s);
        dup->MarkRequested(s);
    }
    Absent(10, {2});
    dup->MarkRequested(10);
    Absent(11, {2});
    Pass();
    auto sent = b->conn->OfType(MSG_REQ_PACKET);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Numbers(sent[0]), (std::vector<uint16_t>{11}));
}

TEST_F(PullTest, ReusedSlotStartsClean) {
    Nbr(2);
    Absent(10, {2});
    Pass();
    ASSERT_EQ(absent->GetRequestState(10)->count, 1);
    const uint16_t later = uint16_t(10 + absent->RingSize());
    absent->SetNewestRef(later);
    Absent(later, {2});
    EXPECT_EQ(absent->GetRequestState(10), nullptr);
    EXPECT_EQ(absent->GetRequestState(later)->count, 0);
    EXPECT_EQ(absent->GetRequestState(later)->next, Time_Value::zero);
    EXPECT_EQ(absent->OnPackNotification(0, 0, later, true), -1);
}

// Numbers from neighbours may come from anywhere in the space: the sets stay ordered
// (also run in a _GLIBCXX_DEBUG build, whose set checks its order).
TEST_F(PullTest, NumbersOverTheWholeSpaceKeepTheSetsValid) {
    uint16_t newest = 1;
    for (int i = 0; i < 65536 * 2; i += 7) {
        const uint16_t s = uint16_t(i * 40503u);
        if (SeqNoCompare(s, newest) > 0) {
            newest = s;
            absent->SetNewestRef(newest);
        }
        absent->OnPackNotification(0, uint8_t(i % 4), s, true);
        if (i % 5 == 0) absent->RemoveAbsent(uint16_t(s - 3));
        if (i % 11 == 0) absent->OnNoticeBase(uint16_t(s + 5000), uint32_t(i));
    }
    ASSERT_GT(absent->Count(), 0u);
    const CKplAbsentPackList::Record* prev = nullptr;
    for (const auto& r : absent->Records()) {
        EXPECT_LE(uint16_t(newest - r.seq), CKplAbsentPackList::kHalfSpan);
        if (prev) {
            EXPECT_GE(prev->group, r.group);
            if (prev->group == r.group) {
                EXPECT_LT(SeqNoCompare(prev->seq, r.seq), 0);
            }
        }
        EXPECT_NE(absent->GetRequestState(r.seq), nullptr);
        prev = &r;
    }
    // A number far from the newest is ignored.
    const size_t before = absent->Count();
    EXPECT_EQ(absent->OnPackNotification(0, 0, uint16_t(newest + 30000), true), 0);
    EXPECT_EQ(absent->Count(), before);
}

// Sub-stream subscriptions at 40 packets/s: N = 160, sampled at s / 2 mod 160 = 1.
class SubscribeTest : public PullTest {
protected:
    void Pulled(uint16_t seq, CKplStrmNbr* from, bool pulled = true) {
        CKplMediaPacketImpl* p = MakePacket(seq, uint32_t(kStreamNow));
        p->SetPulled(pulled);
        pumper->OnPacket(p, from);
        p->Release();
    }
};

TEST_F(SubscribeTest, PulledSampledPacketsSubscribeTheirSubStreams) {
    EXPECT_EQ(pumper->SamplingPeriod(), 160);
    FakeNbr* b = Nbr(2);
    Pulled(4, b);  // not sampled
    Pulled(2, b);
    Pulled(3, b);
    auto sent = b->conn->OfType(MSG_REQ_SUB_STRM);
    ASSERT_EQ(sent.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(sent[size_t(k)].bytes.size(), 6u);
        EXPECT_EQ(sent[size_t(k)].bytes[5], uint8_t(k << 1 | 1));
        EXPECT_FALSE(sent[size_t(k)].charged);
        EXPECT_EQ(pumper->SubStream(k)->subscribed, 2u);
    }
}

TEST_F(SubscribeTest, WellPushedSubStreamStaysAndRemovalResetsOnlyItsOwn) {
    FakeNbr* a = Nbr(1);
    FakeNbr* b = Nbr(2);
    Pulled(2, a);  // pulled: 1 of the 20
    Pulled(3, b);
    for (int i = 0; i < 19; ++i) Pulled(uint16_t(100 + 2 * i), a, false);
    Fire(pumper->SubStream(0)->Averager(), Timed_Averager::kWindowTimerId);
    EXPECT_NEAR(pumper->SubStream(0)->GetPushedRatio(), 0.95, 1e-9);
    params->Advance(7000);
    Pulled(322, b);
    EXPECT_EQ(pumper->SubStream(0)->subscribed, 1u);
    EXPECT_TRUE(a->conn->OfType(MSG_REQ_SUB_STRM).size() == 1);

    pumper->OnNbrRemoved(a);
    EXPECT_EQ(pumper->SubStream(0)->subscribed, CKplSubStrmInfo::kNone);
    EXPECT_EQ(pumper->SubStream(1)->subscribed, 2u);
}

TEST_F(SubscribeTest, MovesWithinTheGapOnlyAfterSixSecondsAndNeverToTheServer) {
    FakeNbr* server = Nbr(1, 100, true);
    FakeNbr* a = Nbr(2);
    FakeNbr* b = Nbr(3);
    Pulled(2, server);
    EXPECT_TRUE(server->conn->sent.empty());
    Pulled(2, a);
    Pulled(322, b);  // within 6 s
    EXPECT_EQ(pumper->SubStream(0)->subscribed, 2u);
    params->Advance(6000);
    Pulled(642, b);
    EXPECT_EQ(pumper->SubStream(0)->subscribed, 3u);
    auto cancel = a->conn->OfType(MSG_REQ_SUB_STRM);
    ASSERT_EQ(cancel.size(), 2u);
    EXPECT_EQ(cancel[1].bytes[5], 0);
}

}  // namespace
}  // namespace KPL_P2P::test
