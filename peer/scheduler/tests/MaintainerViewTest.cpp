// The scheduler bound to a neighbour maintainer through its neighbour handler: neighbours
// the maintainer admits get stream info and reach the parts by their connection id.
#include "peer/neighbours/KplPeerParts.h"
#include "peer/scheduler/KplPackOwnerTab.h"
#include "peer/scheduler/KplPacketBuf.h"
#include "peer/scheduler/KplPeerStrmSchedulerImpl.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "peer/scheduler/tests/StrmTestSupport.h"

using namespace KPL_P2P;
using namespace KPL_P2P::test;

namespace {

// Test neighbour handed to the maintainer. The destructor releases one reference each on its
// connection and member. SetStrmInfo releases any info already held and stores the new pointer
// without adding a reference, so the caller's reference passes to the neighbour.
class Neighbor : public CKplNeighbor {
public:
    Neighbor(const ParamsRef& params, int id, bool server) : id_(id), server_(server) {
        conn_ = new RecordingConn;
        MemberRecord record;
        // The peer id in the member record is the same id that GetMemberId returns.
        record.SetPeerId(uint32_t(id));
        member_ = new CKplMemberImpl(params, record);
    }
    ~Neighbor() override {
        // Releases stream info that is still held. After OnNbrRemoved it is already null, as the
        // test checks.
        SetStrmInfo(nullptr);
        conn_->remove_ref();
        member_->remove_ref();
    }
    CKplMember* GetMember() const override { return member_; }
    int GetMemberId() const override { return id_; }
    Msg_Connection* GetConnection() const override { return conn_; }
    uint16_t GetRtt() const override { return rtt; }
    // Truncates toward zero: one call with 1.015 on 1000 gives 1015.
    void ScaleRtt(float f) override { rtt = uint16_t(rtt * f); }
    CKplNbrStrmInfo* GetStrmInfo() const override { return info_; }
    void SetStrmInfo(CKplNbrStrmInfo* i) override {
        if (info_) info_->remove_ref();
        info_ = i;
    }
    Time_Value GetConnectedSince() const override { return Time_Value::zero; }
    bool IsP2PServer() const override { return server_; }
    bool IsSeedPeer() const override { return false; }
    NeighborStatus GetStatus() const override { return {}; }

    // Public so the test can read it. It starts at 1000, so a single slowdown shows as 1015.
    uint16_t rtt = 1000;
    RecordingConn* conn_;

private:
    int id_;
    bool server_;
    CKplNbrStrmInfo* info_ = nullptr;
    CKplMemberImpl* member_;
};

// Stub maintainer. Only the neighbour list, the handler slot and the connection lookup have
// behaviour; the other overrides return zero, empty or fixed values.
class Maintainer : public CKplNbrMaintainer {
public:
    using CKplNbrMaintainer::CKplNbrMaintainer;
    int Start(CKplPeerMsgRoutingMgr*, CKplMemberMaintainer*, CKplPeerMsgFlooder*, CKplPeerStrmScheduler*,
              CKplPeerEventHandler*) override {
        return 0;
    }
    void Stop() override {}
    void SetChannel(const KplUuid&, CKplTrackingSvrAddr*) override {}
    int GetNeighborCount() const override { return int(nbrs.size()); }
    INet_Addr GetLocalUdpAddr() const override { return INet_Addr(0, uint32_t(0)); }
    INet_Addr GetLocalTcpAddr() const override { return INet_Addr(0, uint32_t(0)); }
    INet_Addr GetLocalHttpAddr() const override { return INet_Addr(0, uint32_t(0)); }
    void SetP2pServerAddr(const INet_Addr&) override {}
    std::vector<Connection*> GetNeighborConnections() const override { return {}; }
    // The scheduler's Startup stores its handler here, and the test then drives OnNbrAdded and
    // OnNbrRemoved through it.
    void SetNbrHandler(CKplNbrHandler* h) override { handler = h; }
    // Linear search by connection id. A connection that belongs to no listed neighbour gives
    // nullptr.
    CKplNeighbor* GetNeighborByConn(int32_t id) const override {
        for (auto* n : nbrs)
            if (n->conn_->get_id() == id) return n;
        return nullptr;
    }
    INet_Addr GetP2PServerAddr() const override { return INet_Addr(7001, "127.0.0.1"); }

    std::vector<Neighbor*> nbrs;
    CKplNbrHandler* handler = nullptr;
};

TEST(MaintainerView, AdmittedNeighboursGetStreamInfoAndAreFoundByConnection) {
    auto params = MakeParams(40, 4000);
    // Bodies and notices below carry timestamp 9000000, so they match this stream clock.
    params->now = 9000000;
    auto* m = new Maintainer(params);
    auto* s = new CKplPeerStrmSchedulerImpl(params);
    ASSERT_EQ(s->Startup(m, nullptr), 0);
    ASSERT_NE(m->handler, nullptr);

    Neighbor server(params, 1, true), other(params, 5, false);
    // Filled so GetNeighborByConn can map the connections that messages arrive on back to these
    // neighbours.
    m->nbrs = {&server, &other};
    // Adding the neighbour whose IsP2PServer is true with id 1 makes the owner table's server id
    // 1. Adding the other neighbour gives its connection buckets.
    m->handler->OnNbrAdded(&server);
    m->handler->OnNbrAdded(&other);
    EXPECT_NE(server.GetStrmInfo(), nullptr);
    EXPECT_EQ(s->OwnerTab()->GetP2pServerId(), 1u);
    EXPECT_NE(other.conn_->buckets, nullptr);

    // A pulled duplicate from the other neighbour's connection slows it down.
    for (int i = 0; i < 2; ++i) {
        // The first body is stored. The second, with the same number and timestamp and marked
        // pulled, is a duplicate and scales other's RTT once: 1000 × 1.015 = 1015.
        Data_Block* body = MediaBody(3, 9000000, true);
        s->PacketBuf()->on_recv_msg(other.conn_, body, MSG_MEDIA_PACKET);
        body->remove_ref();
    }
    EXPECT_EQ(other.rtt, 1015);

    // The server's notice is walked with the server as owner.
    Data_Block* notice = NoticeBody(1, 10, 9000000, {{0, {10, 11}}});
    s->OwnerTab()->on_recv_msg(server.conn_, notice, MSG_PACK_NOTIFICATION);
    notice->remove_ref();
    EXPECT_TRUE(s->OwnerTab()->HasOwner(11, 1));

    // Removing the server clears its stream info and resets the server id to kNoServer.
    m->handler->OnNbrRemoved(&server);
    EXPECT_EQ(server.GetStrmInfo(), nullptr);
    EXPECT_EQ(s->OwnerTab()->GetP2pServerId(), CKplPackOwnerTab::kNoServer);

    // The scheduler is stopped and its pusher thread joined before the last neighbour is removed
    // and the references are dropped.
    s->Stop();
    s->WaitPusherThread();
    m->handler->OnNbrRemoved(&other);
    s->remove_ref();
    m->remove_ref();
}

}  // namespace
