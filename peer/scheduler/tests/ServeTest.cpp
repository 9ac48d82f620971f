// The serving side: pushes to subscribers, answers to packet requests through the send
// traffic smoother, and what malformed requests do (nothing).
#include <gtest/gtest.h>

#include "peer/neighbours/KplTsMsg.h"
#include "peer/scheduler/KplPackOwnerTab.h"
#include "peer/scheduler/KplPacketBuf.h"
#include "peer/scheduler/KplPacketRelayer.h"
#include "peer/scheduler/KplSndTrafficSmoother.h"
#include "peer/scheduler/KplStrmMsgs.h"
#include "peer/scheduler/tests/StrmTestSupport.h"
#include "net/core/Token_Bucket.h"
#include "net/core/Token_Bucket_Mgr.h"

namespace KPL_P2P::test {
namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Framework);

// Stream time the parameters report throughout each test; Hold stamps packets at this minus their
// age, so Hold(8, 1500) gives timestamp 998500.
constexpr int64_t kStreamNow = 1000000;

// Wraps bytes in a new block, with one spare byte of capacity, whose reference the caller owns.
// With fixCheck the first byte is overwritten by CalcCheckByte over the block, so the caller's
// byte 0 survives only when fixCheck is false.
Data_Block* Body(const std::vector<uint8_t>& bytes, bool fixCheck = true) {
    auto* b = new Data_Block(int(bytes.size()) + 1);
    std::memcpy(b->data(), bytes.data(), bytes.size());
    b->set_length(int(bytes.size()));
    if (fixCheck && !bytes.empty()) b->data()[0] = CalcCheckByte(b, 1);
    return b;
}

// Request body: byte 0 check, bytes 1-4 sender id, bytes 5-6 count, then two bytes per sequence
// number, all copied in host order. count overrides the real number of seqs; for example,
// Request(2, {}, 0) is a 7-byte body declaring zero.
std::vector<uint8_t> Request(uint32_t id, const std::vector<uint16_t>& seqs, int count = -1) {
    std::vector<uint8_t> b(7 + 2 * seqs.size(), 0);
    std::memcpy(&b[1], &id, 4);
    const uint16_t n = uint16_t(count < 0 ? int(seqs.size()) : count);
    std::memcpy(&b[5], &n, 2);
    for (size_t i = 0; i < seqs.size(); ++i) std::memcpy(&b[7 + 2 * i], &seqs[i], 2);
    return b;
}

class ServeTest : public ::testing::Test {
protected:
    // The engine clock is pinned at 1000000 ms so params->Advance moves it deterministically.
    // Neighbours b (peer 2) and c (peer 3) are registered by connection id, which is how a
    // message's sender is looked up.
    void SetUp() override {
        params = MakeParams(40, 4000);
        params->now = kStreamNow;
        params->monoMs = 1000000;
        buf = new CKplPacketBuf(params);
        buf->Start(40, 60, &nbrs, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        owners = new CKplPackOwnerTab(params);
        owners->Start(&nbrs, nullptr, nullptr, 40, 40);
        relayer = new CKplPacketRelayer(params);
        relayer->Start(buf, nullptr, &nbrs, owners);
        b.SetStrmInfo(new CKplNbrStrmInfoImpl(params, &b));
        c.SetStrmInfo(new CKplNbrStrmInfoImpl(params, &c));
        nbrs.Add(&b);
        nbrs.Add(&c);
    }
    // Stops in reverse order of Start, the relayer first because it was started with buf and
    // owners.
    void TearDown() override {
        relayer->Stop();
        relayer->remove_ref();
        owners->Stop();
        owners->remove_ref();
        buf->Stop();
        buf->remove_ref();
    }
    // Stores an unpulled packet with hop count 3; a failed ASSERT only leaves Hold, so the test
    // runs on and fails later.
    void Hold(uint16_t seq, int64_t age = 0, uint8_t hops = 3) {
        CKplMediaPacketImpl* p = MakePacket(seq, uint32_t(kStreamNow - age));
        p->SetHopCount(hops);
        p->SetPulled(false);
        ASSERT_EQ(buf->StorePacket(p, nullptr), 0);
        p->Release();
    }
    // Feeds body as if it were received on from's connection, then drops the test's reference.
    void Deliver(FakeNbr& from, uint8_t type, Data_Block* body) {
        relayer->on_recv_msg(from.conn, body, type);
        body->remove_ref();
    }
    // Runs one pacing step of the send smoother by hand, as the engine timer would.
    void Tick() { Fire(relayer->Smoother(), CKplSndTrafficSmoother::kPacingTimerId); }

    std::shared_ptr<TestParams> params;
    FakeNbrs nbrs;
    FakeNbr b{2}, c{3};
    CKplPacketBuf* buf = nullptr;
    CKplPackOwnerTab* owners = nullptr;
    CKplPacketRelayer* relayer = nullptr;
};

// Peer 2 subscribes to sub-stream 0. Of packets 4, 5 and 6 the test expects only 4 out: 6 is
// marked pulled, and 5 is not pushed to this subscriber. c, which never subscribed, gets nothing.
TEST_F(ServeTest, PushesOnlyPushedPacketsOfSubscribedSubStreams) {
    Deliver(b, MSG_REQ_SUB_STRM, BuildReqSubStrm(2, 0, true));
    ASSERT_TRUE(b.GetStrmInfo()->GetSubscription(0));
    for (uint16_t seq : {4, 5, 6}) Hold(seq);
    buf->GetPacket(6)->SetPulled(true);
    for (uint16_t seq : {4, 5, 6}) relayer->PushPacket(buf->GetPacket(seq));
    EXPECT_TRUE(c.conn->sent.empty());
    auto sent = b.conn->OfType(MSG_MEDIA_PACKET);
    ASSERT_EQ(sent.size(), 1u);
    // A push is charged to the connection and sent without a wait limit (waitMs -1); the hop count
    // goes out one higher than held, 3 to 4.
    EXPECT_TRUE(sent[0].charged);
    EXPECT_EQ(sent[0].waitMs, -1);
    Data_Block* body = Body(sent[0].bytes, false);
    CKplMediaPacketImpl* got = nullptr;
    ASSERT_EQ(ParseMediaPacketMsg(body, &got), MediaPacketMsgResult::Ok);
    EXPECT_EQ(got->GetSeqNo(), 4);
    EXPECT_EQ(got->GetHopCount(), 4);
    EXPECT_FALSE(got->IsPulled());
    got->Release();
    body->remove_ref();
    // Cancelled: nothing more.
    Deliver(b, MSG_REQ_SUB_STRM, BuildReqSubStrm(2, 0, false));
    relayer->PushPacket(buf->GetPacket(4));
    EXPECT_EQ(b.conn->OfType(MSG_MEDIA_PACKET).size(), 1u);
}

TEST_F(ServeTest, AnOldPacketGoesOnceAndNotToAnOwner) {
    Deliver(b, MSG_REQ_SUB_STRM, BuildReqSubStrm(2, 0, true));
    Deliver(c, MSG_REQ_SUB_STRM, BuildReqSubStrm(3, 0, true));
    // The packet is 1500 ms older than stream time and recorded as owned by peer 3 (c). So c is
    // skipped, and the second push of the same packet sends nothing more to b.
    Hold(8, 1500);
    owners->RecordOwner(8, 3, false);
    relayer->PushPacket(buf->GetPacket(8));
    relayer->PushPacket(buf->GetPacket(8));
    EXPECT_EQ(b.conn->OfType(MSG_MEDIA_PACKET).size(), 1u);
    EXPECT_TRUE(c.conn->OfType(MSG_MEDIA_PACKET).empty());
}

TEST_F(ServeTest, RequestForThreeWithTwoHeldSendsExactlyTwoPulled) {
    Hold(10);
    Hold(12);
    // Sequence 11 is not held, so the single task serves only 10 and 12. Six 50 ms ticks cover the
    // 300 ms wait limit each reply carries.
    Deliver(b, MSG_REQ_PACKET, Body(Request(2, {10, 11, 12})));
    EXPECT_EQ(relayer->Smoother()->Tasks(), 1u);
    for (int i = 0; i < 6; ++i) {
        params->Advance(50);
        Tick();
    }
    auto sent = b.conn->OfType(MSG_MEDIA_PACKET);
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(sent[i].charged);
        EXPECT_EQ(sent[i].waitMs, 300);
        Data_Block* body = Body(sent[i].bytes, false);
        CKplMediaPacketImpl* got = nullptr;
        ASSERT_EQ(ParseMediaPacketMsg(body, &got), MediaPacketMsgResult::Ok);
        EXPECT_EQ(got->GetSeqNo(), i == 0 ? 10 : 12);
        EXPECT_TRUE(got->IsPulled());
        EXPECT_EQ(got->GetHopCount(), 4);
        got->Release();
        body->remove_ref();
    }
    EXPECT_EQ(relayer->Smoother()->Tasks(), 0u);
}

TEST_F(ServeTest, MalformedRequestsChangeNothing) {
    Hold(10);
    struct Row {
        const char* name;
        uint8_t type;
        std::vector<uint8_t> bytes;
        bool fixCheck;
    };
    // The correct check byte is read from a fixed body and flipped with 0x55, so this row carries
    // a wrong check byte and is delivered with fixCheck false.
    std::vector<uint8_t> badCheck = Request(2, {10});
    Data_Block* good = Body(badCheck);
    badCheck[0] = uint8_t(good->data()[0] ^ 0x55);
    good->remove_ref();
    // A count of 600 is written little-endian into bytes 5-6, and the body is long enough for 600
    // entries, so only the count is out of range.
    std::vector<uint8_t> many(7 + 2 * 600, 0);
    many[5] = uint8_t(600 & 0xFF);
    many[6] = uint8_t(600 >> 8);
    // Byte 5 packs sub-stream 2, shifted left one bit, over a set low bit (value 5).
    const std::vector<uint8_t> sub2 = {0, 2, 0, 0, 0, uint8_t(2 << 1 | 1)};
    // 6 bytes is shorter than the 7-byte request header, and "wrong length" has one byte more than
    // count 1 needs. The subscriptions are one byte short of and one byte over the 6-byte form.
    const Row rows[] = {
        {"short request", MSG_REQ_PACKET, {0, 2, 0, 0, 0, 1}, true},
        {"wrong length", MSG_REQ_PACKET, [] { auto r = Request(2, {10}); r.push_back(0); return r; }(), true},
        {"count 0", MSG_REQ_PACKET, Request(2, {}, 0), true},
        {"count 600", MSG_REQ_PACKET, many, true},
        {"bad check byte", MSG_REQ_PACKET, badCheck, false},
        {"short subscription", MSG_REQ_SUB_STRM, {0, 2, 0, 0, 0}, true},
        {"long subscription", MSG_REQ_SUB_STRM, {0, 2, 0, 0, 0, 1, 0}, true},
        {"sub-stream 2", MSG_REQ_SUB_STRM, sub2, true},
        {"subscription with bad check byte", MSG_REQ_SUB_STRM, {0x5A, 2, 0, 0, 0, 1}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Deliver(b, row.type, Body(row.bytes, row.fixCheck));
        // After each row there may be no send task, and no sub-stream of b may be subscribed.
        EXPECT_EQ(relayer->Smoother()->Tasks(), 0u);
        for (int k = 0; k < CKplNbrStrmInfoImpl::kMaxSubStreams; ++k) EXPECT_FALSE(b.GetStrmInfo()->GetSubscription(k));
    }
    // From a connection that is no neighbour: nothing either.
    FakeNbr stranger(9);
    // Peer 9 is never added to nbrs, so its connection id is not found and its subscription is
    // ignored.
    stranger.SetStrmInfo(new CKplNbrStrmInfoImpl(params, &stranger));
    Deliver(stranger, MSG_REQ_SUB_STRM, BuildReqSubStrm(9, 0, true));
    EXPECT_FALSE(stranger.GetStrmInfo()->GetSubscription(0));
}

TEST_F(ServeTest, TaskOfTenIsSpreadOverTheWindow) {
    std::vector<uint16_t> seqs;
    for (uint16_t s = 20; s < 30; ++s) {
        Hold(s);
        seqs.push_back(s);
    }
    Deliver(b, MSG_REQ_PACKET, Body(Request(2, seqs)));
    // Cumulative sends at each time: one at once, then two per 50 ms tick, all ten by 250 ms.
    const std::pair<int, size_t> steps[] = {{0, 1}, {50, 3}, {100, 5}, {150, 7}, {200, 9}, {250, 10}};
    int at = 0;
    for (auto [ms, total] : steps) {
        params->Advance(ms - at);
        at = ms;
        Tick();
        EXPECT_EQ(b.conn->OfType(MSG_MEDIA_PACKET).size(), total) << ms << " ms";
    }
    EXPECT_EQ(relayer->Smoother()->Tasks(), 0u);
}

TEST_F(ServeTest, DisconnectMidTaskFreesItAndFloodsKeepFourTasks) {
    for (uint16_t s = 20; s < 30; ++s) Hold(s);
    Deliver(b, MSG_REQ_PACKET, Body(Request(2, {20, 21, 22, 23, 24, 25})));
    Tick();
    ASSERT_EQ(relayer->Smoother()->Tasks(), 1u);
    // Replays a disconnect to every handler registered for it; the task must be gone at once. A
    // tick 300 ms later sends nothing beyond the one packet from the first tick.
    b.conn->on_disconn_for_test();
    EXPECT_EQ(relayer->Smoother()->Tasks(), 0u);
    params->Advance(300);
    Tick();
    EXPECT_EQ(b.conn->OfType(MSG_MEDIA_PACKET).size(), 1u);

    // Six requests from c leave only kMaxTasksPerConn tasks; the surplus requests queue nothing.
    for (int i = 0; i < 6; ++i) Deliver(c, MSG_REQ_PACKET, Body(Request(3, {20, 21})));
    EXPECT_EQ(relayer->Smoother()->Tasks(), CKplSndTrafficSmoother::kMaxTasksPerConn);
}

TEST_F(ServeTest, LanPushIsRefusedWhenTheFirstBucketIsEmpty) {
    // A seed peer pushing to a neighbour with a non-public IP draws on the connection's token
    // bucket manager.
    nbrs.seed = true;
    b.ipKind = NON_PUBLIC_IP;
    Deliver(b, MSG_REQ_SUB_STRM, BuildReqSubStrm(2, 0, true));
    auto* mgr = new Token_Bucket_Mgr;
    Token_Bucket* bucket = mgr->add_bucket(0.001, 8000);
    bucket->refill();
    bucket->consume(bucket->get_tokens() + 100);  // -100 left (the slow refill adds far less)
    b.conn->set_token_bucket_mgr(mgr);
    // Frame bytes are chosen so that the whole packet is 1000 bytes.
    CKplMediaPacketImpl* p = MakePacket(4, uint32_t(kStreamNow), 1000 - kMediaPacketHeaderLength);
    p->SetPulled(false);
    ASSERT_EQ(p->length(), 1000);
    // With the bucket below zero the push is refused outright, and nothing is recorded.
    relayer->PushPacket(p);
    EXPECT_TRUE(b.conn->sent.empty());
    bucket->consume(-200);  // 100 left: sent, uncharged
    relayer->PushPacket(p);
    ASSERT_EQ(b.conn->sent.size(), 1u);
    EXPECT_FALSE(b.conn->sent[0].charged);
    p->Release();
    // The connection keeps only a raw pointer, so it is cleared before the manager's reference is
    // dropped.
    b.conn->set_token_bucket_mgr(nullptr);
    mgr->remove_ref();
}

}  // namespace
}  // namespace KPL_P2P::test
