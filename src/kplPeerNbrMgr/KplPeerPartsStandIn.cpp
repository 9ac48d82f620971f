// Do-nothing stand-ins for the parts of the peer that are not built yet. Each later part
// replaces its stand-in here. Until then the peer logs in, keeps its login alive, syncs
// its clock, asks for members and logs out, but binds no neighbour port, keeps no member
// table, detects no access type (so it reports no local info) and schedules no stream.
#include "src/kplPeerNbrMgr/KplPeerParts.h"

#include "src/kplPeerNbrMgr/KplNatPersister.h"
#include "src/kplPeerNbrMgr/KplNetAccessTypeDetector.h"
#include "src/kplPeerNbrMgr/KplPeerUpCapacityMeasurer.h"

#include "src/p2framework/Trace.h"

namespace KPL_P2P {

namespace {

class NbrMaintainerStandIn : public CKplNbrMaintainer {
public:
    using CKplNbrMaintainer::CKplNbrMaintainer;
    int Start(CKplPeerMsgRoutingMgr*, CKplMemberMaintainer*, CKplPeerMsgFlooder*, CKplPeerStrmScheduler*,
              CKplPeerEventHandler*) override {
        return 0;
    }
    void Stop() override {}
    void SetChannel(const KplUuid&, CKplTrackingSvrAddr*) override {}
    int GetNeighborCount() const override { return 0; }
    INet_Addr GetLocalUdpAddr() const override { return INet_Addr(0, uint32_t(0)); }
    INet_Addr GetLocalTcpAddr() const override { return INet_Addr(0, uint32_t(0)); }
    INet_Addr GetLocalHttpAddr() const override { return INet_Addr(0, uint32_t(0)); }
    void SetP2pServerAddr(const INet_Addr&) override {}
    std::vector<Connection*> GetNeighborConnections() const override { return {}; }
};

// Keeps the local member and nothing else.
class MemberMaintainerStandIn : public CKplMemberMaintainer {
public:
    explicit MemberMaintainerStandIn(const ParamsRef& params) : CKplMemberMaintainer(params) {
        MemberRecord record;
        record.SetPeerId(0xFFFFFFFFu);
        local_ = P2F_NEW(CKplMemberImpl, params, record);
        params->SetLocalMember(local_);
    }
    ~MemberMaintainerStandIn() override { P2F_RELEASE(local_); }
    int Start(CKplNbrMaintainer*) override { return 0; }
    void Stop() override {}
    CKplMember* AddMember(const MemberRecord&, uint32_t) override { return nullptr; }
    void TraceRouteRes(const TraceRouteResult& result) override { traceRoute_ = result; }
    const TraceRouteResult& GetTraceRouteRes() const override { return traceRoute_; }
    void ConnectMembers() override {}

private:
    CKplMemberImpl* local_ = nullptr;
    TraceRouteResult traceRoute_;
};

class RoutingMgrStandIn : public CKplPeerMsgRoutingMgr {
public:
    using CKplPeerMsgRoutingMgr::CKplPeerMsgRoutingMgr;
    int Start(CKplMemberMaintainer*, CKplNbrMaintainer*) override { return 0; }
    void Stop() override {}
    void SetTrackingSvrAddr(CKplTrackingSvrAddr*) override {}
};

class FlooderStandIn : public CKplPeerMsgFlooder {
public:
    using CKplPeerMsgFlooder::CKplPeerMsgFlooder;
    int Startup(uint32_t, CKplNbrMaintainer*) override { return 0; }
    void Stop() override {}
};

class SchedulerStandIn : public CKplPeerStrmScheduler {
public:
    using CKplPeerStrmScheduler::CKplPeerStrmScheduler;
    int Startup(CKplNbrMaintainer*, CKplPeerEventHandler*) override { return 0; }
    void Stop() override {}
    void ResetFirstPacket() override {}
    void WaitPusherThread() override {}
};

const CKplPeerParts kStandIns = {
    [](const ParamsRef& p) -> CKplNbrMaintainer* { return P2F_NEW(NbrMaintainerStandIn, p); },
    [](const ParamsRef& p) -> CKplMemberMaintainer* { return P2F_NEW(MemberMaintainerStandIn, p); },
    [](const ParamsRef& p) -> CKplPeerMsgRoutingMgr* { return P2F_NEW(RoutingMgrStandIn, p); },
    [](const ParamsRef& p) -> CKplPeerMsgFlooder* { return P2F_NEW(FlooderStandIn, p); },
    [](const ParamsRef& p) -> CKplPeerStrmScheduler* { return P2F_NEW(SchedulerStandIn, p); },
    [](const ParamsRef& p, CKplMemberMaintainer* m, CKplNbrMaintainer* n,
       CKplAccessTypeHandler* h) -> CKplAccessTypeDetector* { return P2F_NEW(CKplNetAccessTypeDetector, p, m, n, h); },
    [](const ParamsRef& p, CKplMeasureHandler* h) -> CKplUpCapacityMeasurer* {
        return P2F_NEW(CKplPeerUpCapacityMeasurer, p, h);
    },
    [](const ParamsRef& p) -> CKplNatPersister* { return P2F_NEW(CKplNatPersister, p); },
};

}  // namespace

const CKplPeerParts& DefaultPeerParts() { return kStandIns; }

}  // namespace KPL_P2P
