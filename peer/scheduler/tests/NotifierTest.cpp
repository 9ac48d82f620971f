// The availability notifier: notices per layer with one base, decoded with the walk the
// owner table uses.
#include <gtest/gtest.h>

#include <algorithm>

#include "peer/scheduler/KplPackAvailNotifier.h"
#include "peer/scheduler/tests/StrmTestSupport.h"

namespace KPL_P2P::test {
namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Framework);

// One sent notice as the receiver sees it: the parsed header and each group's number and list.
struct Notice {
    PackNoticeHeader header;
    std::vector<std::pair<uint8_t, std::vector<uint16_t>>> groups;
};

// Parses the header, then checks byte 0 against CalcCheckByte computed from offset 1. The bytes
// are copied into a Data_Block because CalcCheckByte works on a block. The groups are then read
// with the same walk that the owner table uses.
Notice Decode(const RecordingConn::Sent& s) {
    Notice n;
    EXPECT_TRUE(ReadPackNoticeHeader(s.bytes.data(), int(s.bytes.size()), &n.header));
    auto* block = new Data_Block(int(s.bytes.size()));
    std::memcpy(block->data(), s.bytes.data(), s.bytes.size());
    block->set_length(int(s.bytes.size()));
    EXPECT_EQ(s.bytes[0], CalcCheckByte(block, 1));
    block->remove_ref();
    WalkPackNotice(s.bytes.data(), int(s.bytes.size()), [&](uint8_t g, const uint16_t* seqs, int count) {
        n.groups.push_back({g, std::vector<uint16_t>(seqs, seqs + count)});
    });
    return n;
}

// Each test starts the notifier over its own fake neighbour list, and TearDown stops it before the
// reference is released.
class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        params = MakeParams();
        notifier = new CKplPackAvailNotifier(params);
        notifier->Start(&nbrs, nullptr);
    }
    void TearDown() override {
        notifier->Stop();
        notifier->remove_ref();
    }
    void Add(uint16_t seq, uint32_t ts, uint8_t layer, uint8_t priority) {
        // The test's reference is released after Add, so the notifier's own hold keeps the packet
        // alive.
        CKplMediaPacketImpl* p = MakePacket(seq, ts);
        p->SetLayer(layer);
        p->SetPriority(priority);
        notifier->Add(p);
        p->Release();
    }
    std::shared_ptr<TestParams> params;
    FakeNbrs nbrs;
    CKplPackAvailNotifier* notifier = nullptr;
};

TEST_F(NotifierTest, TwoLayersGiveTwoNoticesWithOneBaseAndNothingGoesToTheServer) {
    // Numbers 10 to 13 are spread over layers 0 and 1. Both notices take base 10 and timestamp
    // 1000 from the lowest number, even though 10 is the only layer-1 packet.
    FakeNbr peer(2), server(1, true);
    nbrs.Add(&peer);
    nbrs.Add(&server);
    Add(12, 1200, 0, 14);
    Add(10, 1000, 1, 0);
    Add(11, 1100, 0, 7);
    Add(13, 1300, 0, 7);
    Fire(notifier, CKplPackAvailNotifier::kNoticeTimerId);
    EXPECT_TRUE(server.conn->sent.empty());
    auto sent = peer.conn->OfType(MSG_PACK_NOTIFICATION);
    ASSERT_EQ(sent.size(), 2u);
    // Notices are sent uncharged on the recording connection.
    EXPECT_FALSE(sent[0].charged);
    Notice a = Decode(sent[0]), b = Decode(sent[1]);
    for (const Notice* n : {&a, &b}) {
        EXPECT_EQ(n->header.baseSeq, 10);
        EXPECT_EQ(n->header.baseTimestamp, 1000u);
        EXPECT_TRUE(n->header.coded);
    }
    EXPECT_EQ(a.header.layer, 0);
    ASSERT_EQ(a.groups.size(), 2u);
    // Priority 7 packets (11, 13) share group 1, priority 14 gives group 3, and priority 0 gives
    // group 0.
    EXPECT_EQ(a.groups[0], (std::pair<uint8_t, std::vector<uint16_t>>{1, {11, 13}}));
    EXPECT_EQ(a.groups[1], (std::pair<uint8_t, std::vector<uint16_t>>{3, {12}}));
    EXPECT_EQ(b.header.layer, 1);
    EXPECT_EQ(b.groups[0], (std::pair<uint8_t, std::vector<uint16_t>>{0, {10}}));
    EXPECT_EQ(notifier->Queued(), 0u);
}

TEST_F(NotifierTest, NumbersAcrossTheWrapAreSortedFromTheBase) {
    FakeNbr peer(2);
    nbrs.Add(&peer);
    // Arrival order is shuffled across the wrap; the notice lists numbers starting from base
    // 65534.
    for (uint16_t s : {1, 65534, 0, 65535, 2}) Add(s, 5000 + s, 0, 0);
    Fire(notifier, CKplPackAvailNotifier::kNoticeTimerId);
    auto sent = peer.conn->OfType(MSG_PACK_NOTIFICATION);
    ASSERT_EQ(sent.size(), 1u);
    Notice n = Decode(sent[0]);
    EXPECT_EQ(n.header.baseSeq, 65534);
    ASSERT_EQ(n.groups.size(), 1u);
    EXPECT_EQ(n.groups[0].second, (std::vector<uint16_t>{65534, 65535, 0, 1, 2}));
}

TEST_F(NotifierTest, AGroupSpanningMoreThanHalfTheSpaceAnnouncesEveryNumber) {
    FakeNbr peer(2);
    nbrs.Add(&peer);
    // The base comes out as 50000 (layer 1), which orders layer 0's group as 65427, 37780:
    // a backward step that the delta coding must still carry.
    Add(37780, 1, 0, 0);
    Add(10000, 2, 1, 0);
    Add(50000, 3, 1, 0);
    Add(65427, 4, 0, 0);
    Fire(notifier, CKplPackAvailNotifier::kNoticeTimerId);
    auto sent = peer.conn->OfType(MSG_PACK_NOTIFICATION);
    ASSERT_EQ(sent.size(), 2u);
    Notice n = Decode(sent[0]);
    EXPECT_EQ(n.header.baseSeq, 50000);
    ASSERT_EQ(n.groups.size(), 1u);
    auto seqs = n.groups[0].second;
    // Sorted before comparing because the wire order follows the base, not numeric order.
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs, (std::vector<uint16_t>{37780, 65427}));
}

TEST_F(NotifierTest, WithoutNeighboursTheQueueOverflowsOnce) {
    // 3 s at 200 packets/s, ticks every 200 ms, nobody to tell.
    for (int i = 0; i < 600; ++i) {
        Add(uint16_t(i), uint32_t(5 * i), 0, 0);
        if (i % 40 == 39) Fire(notifier, CKplPackAvailNotifier::kNoticeTimerId);
    }
    EXPECT_EQ(notifier->Overflows(), 1);
    EXPECT_EQ(notifier->Queued(), 600u - 512u);
}

}  // namespace
}  // namespace KPL_P2P::test
