// The flooder on a small overlay of fake neighbours whose connections record what is sent;
// the test carries each recorded message to the flooder at the other end.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "OverlayFakes.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/neighbours/KplPeerMsgFlooderImpl.h"

namespace KPL_P2P::test {
namespace {

struct Peer {
    uint32_t id;
    FakeNbrs* nbrs;
    CKplPeerMsgFlooderImpl* flooder;
    MsgRecorder* recorder;
};

// One direction of a link: the sender's connection and the receiver's end of it.
struct Link {
    RecordingConnection* conn;
    Peer* to;
    RecordingConnection* remote;
    size_t delivered = 0;
};

class Overlay {
public:
    explicit Overlay(const std::vector<uint32_t>& ids) {
        params_ = std::make_shared<CKplPeerGlobalParams>();
        for (uint32_t id : ids) {
            auto p = std::make_unique<Peer>();
            p->id = id;
            p->nbrs = new FakeNbrs;
            p->flooder = new CKplPeerMsgFlooderImpl(params_);
            p->recorder = new MsgRecorder;
            p->flooder->Startup(id, p->nbrs);
            peers_[id] = std::move(p);
        }
    }
    ~Overlay() {
        for (auto& [id, p] : peers_) {
            p->flooder->Stop();
            p->flooder->remove_ref();
            p->nbrs->remove_ref();
            p->recorder->remove_ref();
        }
        for (auto* c : conns_) c->remove_ref();
    }
    Peer& operator[](uint32_t id) { return *peers_.at(id); }

    // Makes a and b neighbours; the returned connection is a's to b.
    RecordingConnection* Connect(uint32_t a, uint32_t b) {
        auto* ab = NewConn(peers_.at(a).get());
        auto* ba = NewConn(peers_.at(b).get());
        links_.push_back({ab, peers_.at(b).get(), ba});
        links_.push_back({ba, peers_.at(a).get(), ab});
        peers_.at(a)->nbrs->Add(int(b), ab);
        peers_.at(b)->nbrs->Add(int(a), ba);
        return ab;
    }
    // A P2P server neighbour of a: its connection records, nothing is delivered.
    RecordingConnection* AddServer(uint32_t a, int serverId) {
        auto* c = new RecordingConnection;
        conns_.push_back(c);
        peers_.at(a)->nbrs->Add(serverId, c, true);
        return c;
    }
    // Carries every recorded message to its receiver until nothing is left.
    void Pump() {
        for (int round = 0; round < 100; ++round) {
            bool moved = false;
            for (auto& l : links_) {
                while (l.delivered < l.conn->sent.size()) {
                    SentMsg m = l.conn->sent[l.delivered++];
                    Ref<Data_Block> b = BlockOf(m.bytes);
                    l.to->flooder->on_recv_msg(l.remote, b.get(), m.type);
                    moved = true;
                }
            }
            if (!moved) return;
        }
        FAIL() << "the overlay did not settle";
    }

private:
    RecordingConnection* NewConn(Peer* owner) {
        auto* c = new RecordingConnection;
        conns_.push_back(c);
        c->register_handler(owner->recorder, NET_MASK_RECV, 0);
        return c;
    }
    std::shared_ptr<CKplPeerGlobalParams> params_;
    std::map<uint32_t, std::unique_ptr<Peer>> peers_;
    std::vector<RecordingConnection*> conns_;
    std::deque<Link> links_;
};

// A flood payload as a neighbour would send it.
std::vector<uint8_t> FloodBytes(uint32_t sender, uint32_t origin, uint32_t counter, uint8_t inner, uint8_t hops,
                                const std::vector<uint8_t>& body) {
    std::vector<uint8_t> v{0};
    PutLe32(v, sender);
    PutLe32(v, origin);
    PutLe32(v, counter);
    v.push_back(inner);
    v.push_back(hops);
    v.insert(v.end(), body.begin(), body.end());
    v[0] = uint8_t(v[1] ^ v.back());
    return v;
}

// The framework of one library copy, its engine not running.
class FlooderTest : public ::testing::Test {
protected:
    void SetUp() override { framework_startup(); }
    void TearDown() override { framework_shutdown(); }
};

TEST_F(FlooderTest, BudgetTwoReachesTwoHopsOnALineAndNeverTheServer) {
    // With a body and without one: the forwarded copy's check byte covers the new budget.
    for (bool withBody : {true, false}) {
        SCOPED_TRACE(withBody ? "body" : "no body");
        Overlay net({1, 2, 3, 4});
        RecordingConnection* ab = net.Connect(1, 2);
        net.Connect(2, 3);
        net.Connect(3, 4);
        RecordingConnection* server = net.AddServer(1, 99);
        RecordingConnection* serverOfB = net.AddServer(2, 98);

        const std::vector<uint8_t> quit{0x55, 1, 0, 0, 0x55};
        Ref<Data_Block> body = BlockOf(quit);
        ASSERT_EQ(net[1].flooder->Flood('j', withBody ? body.get() : nullptr, 2), 0);

        ASSERT_EQ(ab->sent.size(), 1u);
        const std::vector<uint8_t>& first = ab->sent[0].bytes;
        EXPECT_EQ(ab->sent[0].type, MSG_FLOOD);
        ASSERT_EQ(first.size(), withBody ? 20u : 15u);
        EXPECT_EQ(Le32(&first[1]), 1u);
        EXPECT_EQ(Le32(&first[5]), 1u);
        EXPECT_EQ(first[13], 'j');
        EXPECT_EQ(first[14], 2);
        EXPECT_EQ(first[0], uint8_t(first[1] ^ first.back()));
        EXPECT_FALSE(ab->check || ab->charge);

        net.Pump();
        const std::string expect = withBody ? "j:85,1,0,0,85," : "j:";
        ASSERT_EQ(net[2].recorder->got.size(), 1u);
        EXPECT_EQ(net[2].recorder->got[0].second, expect);
        ASSERT_EQ(net[3].recorder->got.size(), 1u);
        EXPECT_EQ(net[3].recorder->got[0].second, expect);
        EXPECT_TRUE(net[4].recorder->got.empty());
        // B passed it back to A as well; A knew the uid.
        EXPECT_TRUE(net[1].recorder->got.empty());
        EXPECT_TRUE(server->sent.empty());
        EXPECT_TRUE(serverOfB->sent.empty());
    }
}

TEST_F(FlooderTest, ReceivedFloods) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool delivered;
        int forwardedHops;  // -1: not forwarded
    };
    std::vector<uint8_t> badCrc = FloodBytes(1, 1, 5, 'j', 2, {7, 1, 0, 0, 7});
    badCrc[0] ^= 0xFF;
    const std::vector<Case> cases = {
        {"budget 2", FloodBytes(1, 1, 1, 'j', 2, {7, 1, 0, 0, 7}), true, 1},
        {"budget 1", FloodBytes(1, 1, 2, 'i', 1, {7, 1, 0, 0, 7}), true, -1},
        {"budget 0", FloodBytes(1, 1, 3, 'j', 0, {7, 1, 0, 0, 7}), true, -1},
        {"app data", FloodBytes(1, 1, 4, 'v', 3, {1, 2, 3}), true, 2},
        {"request packet", FloodBytes(1, 1, 6, 'o', 2, {1, 2, 3, 4, 5, 6, 7, 8}), false, -1},
        {"bad check byte", badCrc, false, -1},
        {"14 bytes", std::vector<uint8_t>(14, 0), false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Overlay net({1, 2, 3});
        RecordingConnection* ba = net.Connect(2, 1);
        RecordingConnection* bc = net.Connect(2, 3);
        RecordingConnection* server = net.AddServer(2, 99);
        Ref<Data_Block> b = BlockOf(c.bytes);
        // As if A had sent it: it arrives on B's connection to A.
        net[2].flooder->on_recv_msg(ba, b.get(), MSG_FLOOD);
        EXPECT_EQ(net[2].recorder->got.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(net[2].recorder->got[0].first, ba);
        }
        EXPECT_TRUE(server->sent.empty());
        if (c.forwardedHops < 0) {
            EXPECT_TRUE(ba->sent.empty());
            EXPECT_TRUE(bc->sent.empty());
            continue;
        }
        // Passed on to every neighbour, the one it came from included.
        for (RecordingConnection* out : {ba, bc}) {
            ASSERT_EQ(out->sent.size(), 1u);
            const std::vector<uint8_t>& f = out->sent[0].bytes;
            EXPECT_EQ(f[14], c.forwardedHops);
            EXPECT_EQ(f[0], uint8_t(f[1] ^ f.back()));
            EXPECT_TRUE(std::equal(f.begin() + 1, f.begin() + 14, c.bytes.begin() + 1));
        }
    }
}

// The originator's own copy can come after one a neighbour passed on (it waited for a
// retransmission): it is not handled again, but still goes on with the budget it has left.
TEST_F(FlooderTest, ALaterCopyWithMoreBudgetIsPassedOnNotHandledAgain) {
    Overlay net({1, 2, 3, 4});
    RecordingConnection* ba = net.Connect(2, 1);
    RecordingConnection* bc = net.Connect(2, 3);
    RecordingConnection* bd = net.Connect(2, 4);
    auto arrive = [&](RecordingConnection* on, uint8_t hops) {
        Ref<Data_Block> b = BlockOf(FloodBytes(1, 1, 9, 'j', hops, {7, 1, 0, 0, 7}));
        net[2].flooder->on_recv_msg(on, b.get(), MSG_FLOOD);
    };
    arrive(bc, 1);  // passed on by C, its budget used up
    EXPECT_EQ(net[2].recorder->got.size(), 1u);
    for (RecordingConnection* out : {ba, bc, bd}) EXPECT_TRUE(out->sent.empty());
    arrive(ba, 2);  // A's own copy
    EXPECT_EQ(net[2].recorder->got.size(), 1u);
    for (RecordingConnection* out : {ba, bc, bd}) {
        ASSERT_EQ(out->sent.size(), 1u);
        EXPECT_EQ(out->sent[0].bytes[14], 1);
    }
    arrive(ba, 2);  // nothing new in a repeat
    arrive(bd, 1);
    EXPECT_EQ(net[2].recorder->got.size(), 1u);
    for (RecordingConnection* out : {ba, bc, bd}) EXPECT_EQ(out->sent.size(), 1u);
}

TEST_F(FlooderTest, UidMemoryHoldsFiftyFloods) {
    Overlay net({1, 2});
    RecordingConnection* ba = net.Connect(2, 1);
    auto deliver = [&](uint32_t counter) {
        Ref<Data_Block> b = BlockOf(FloodBytes(1, 7, counter, 'j', 1, {9, 7, 0, 0, 9}));
        net[2].flooder->on_recv_msg(ba, b.get(), MSG_FLOOD);
        return net[2].recorder->got.size();
    };
    EXPECT_EQ(deliver(1000), 1u);
    EXPECT_EQ(deliver(1000), 1u);
    for (uint32_t i = 0; i < 49; ++i) deliver(i);
    EXPECT_EQ(net[2].recorder->got.size(), 50u);
    EXPECT_EQ(deliver(1000), 50u) << "still within the last 50 uids";
    deliver(49);
    EXPECT_EQ(deliver(1000), 52u) << "forgotten after 50 other floods";
}

TEST_F(FlooderTest, NothingBeforeStartupAndOnlyOwnFloodsAfterStop) {
    auto params = std::make_shared<CKplPeerGlobalParams>();
    Ref<CKplPeerMsgFlooderImpl> flooder = Ref<CKplPeerMsgFlooderImpl>::adopt(new CKplPeerMsgFlooderImpl(params));
    Ref<FakeNbrs> nbrs = Ref<FakeNbrs>::adopt(new FakeNbrs);
    Ref<RecordingConnection> conn = Ref<RecordingConnection>::adopt(new RecordingConnection);
    Ref<MsgRecorder> rec = Ref<MsgRecorder>::adopt(new MsgRecorder);
    conn->register_handler(rec.get(), NET_MASK_RECV, 0);
    nbrs->Add(5, conn.get());
    Ref<Data_Block> flood = BlockOf(FloodBytes(5, 5, 1, 'j', 2, {9, 5, 0, 0, 9}));

    EXPECT_EQ(flooder->Flood('j', nullptr, 2), -1);
    flooder->on_recv_msg(conn.get(), flood.get(), MSG_FLOOD);
    EXPECT_TRUE(conn->sent.empty());
    EXPECT_TRUE(rec->got.empty());

    // The manager stops the flooder before the neighbour maintainer, which then floods the
    // peer's departure: that still goes out; floods from others are no longer handled.
    flooder->Startup(8, nbrs.get());
    flooder->Stop();
    flooder->on_recv_msg(conn.get(), flood.get(), MSG_FLOOD);
    EXPECT_TRUE(conn->sent.empty());
    EXPECT_TRUE(rec->got.empty());
    EXPECT_EQ(flooder->Flood('j', nullptr, 2), 0);
    EXPECT_EQ(conn->sent.size(), 1u);
    conn->sent.clear();

    // Registered for type 103 in the peer's domain: the dispatcher brings it floods.
    flooder->Startup(8, nbrs.get());
    get_net_event_dispatcher()->dispatch_msg(conn.get(), flood.get(), MSG_FLOOD);
    // The recorder sees the flood itself and the quit inside it.
    EXPECT_EQ(std::count_if(rec->got.begin(), rec->got.end(), [](auto& g) { return g.second == "j:9,5,0,0,9,"; }), 1);
    EXPECT_EQ(conn->sent.size(), 1u);
    flooder->Stop();
}

}  // namespace
}  // namespace KPL_P2P::test
