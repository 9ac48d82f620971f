#pragma once
// The member table: members from the tracking server and from neighbours' member tables,
// bounded, kept in two ordered lists (network position not above the own one, and the
// rest); picks members for the neighbour maintainer to connect to and sends each
// neighbour a random sample of members now and then. Runs on the peer thread.
#include <functional>
#include <list>
#include <set>
#include <unordered_map>
#include <vector>

#include "peer/neighbours/KplPeerParts.h"

namespace KPL_P2P {

class CKplNeighbor;

// a before b: a stable (joined more than the stable age ago) and b not, or both stable
// and a's network position closer to the own one.
struct MemberOrder {
    int64_t svrSec = 0;
    int64_t stableAge = 300;
    float ownPos = 0;
    bool Stable(const CKplMember* m) const { return svrSec - int64_t(m->GetJoinTime()) > stableAge; }
    bool operator()(const CKplMember* a, const CKplMember* b) const;
};

using MemberList = std::list<CKplMemberImpl*>;
// Inserts before the first element m comes before; else at the end.
void InsertMemberInOrder(MemberList& list, CKplMemberImpl* m, const MemberOrder& order);
void SortMemberList(MemberList& list, const MemberOrder& order);

class CKplMemberMaintainerImpl : public CKplMemberMaintainer {
public:
    enum TimerId { kTableTimer = 8021, kConnectTimer = 8022, kIdleTimer = 8023, kOrderTimer = 8024 };
    static constexpr size_t kExcludedLimit = 512;
    static constexpr uint32_t kNoPeer = 0xFFFFFFFFu;

    explicit CKplMemberMaintainerImpl(const ParamsRef& params);
    ~CKplMemberMaintainerImpl() override;

    int Start(CKplNbrMaintainer* nbrs) override;
    void Stop() override;
    CKplMember* AddMember(const MemberRecord& record, uint32_t reporter) override;
    void TraceRouteRes(const TraceRouteResult& result) override;
    const TraceRouteResult& GetTraceRouteRes() const override { return traceRoute_; }
    void ConnectMembers() override;
    CKplMember* FindMember(uint32_t peerId) const override;
    void RemoveMember(uint32_t peerId) override;
    int RegisterConnector(CKplMember* member, Connector* connector) override;
    void UnregisterConnector(CKplMember* member, Connector* connector) override;
    CKplMember* FindMemberByConnector(Connector* connector) const override;
    bool IsSeedPeer() const override { return seedPeer_; }
    void SetSeedPeer(bool on) override { seedPeer_ = on; }

    void SendMemberTable(CKplNeighbor* nbr);
    // Timer 8021's pass over the neighbours.
    void PaceMemberTables();
    void ReorderLists();
    // A received member table payload; the sender's connection is not needed.
    void OnMemberTable(const uint8_t* payload, size_t length);

    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    int handle_event(Event*, Event_Arg) override { return 0; }

    // For tests: the random source (0..32767) and the wall clock.
    void SetRandom(std::function<int()> rand) { rand_ = std::move(rand); }
    void SetClock(std::function<Time_Value()> now) { now_ = std::move(now); }
    size_t MemberCount() const { return table_.size(); }
    const MemberList& ListA() const { return listA_; }
    const MemberList& ListB() const { return listB_; }
    const std::set<uint32_t>& Excluded() const { return excluded_; }

private:
    double Draw() { return double(rand_()) / 32767.0; }
    MemberOrder Order() const;
    CKplMemberImpl* Local() const { return local_; }
    bool EvictOneFrom(MemberList& list);
    int32_t Schedule(int32_t userId, const Time_Value& first, const Time_Value& interval);
    void Cancel(int32_t& id);

    CKplMemberImpl* local_ = nullptr;
    CKplNbrMaintainer* nbrs_ = nullptr;
    std::unordered_map<uint32_t, CKplMemberImpl*> table_;
    MemberList listA_, listB_;
    std::unordered_map<Connector*, CKplMemberImpl*> connectors_;
    std::set<uint32_t> excluded_;
    TraceRouteResult traceRoute_;
    int32_t timers_[4] = {-1, -1, -1, -1};
    bool registered_ = false;
    bool stopped_ = false;
    bool seedPeer_ = false;
    std::function<int()> rand_;
    std::function<Time_Value()> now_;
};

}  // namespace KPL_P2P
