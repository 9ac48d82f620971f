// The parts of this build: the neighbour and member maintainers, and do-nothing stand-ins
// for the parts of the peer that are not built yet. Each later part replaces its stand-in
// here. Until then the peer detects no access type (so it reports no local info), floods
// no message (a quitting peer looks like a failure to its neighbours), routes nothing (no
// NAT traversal finds its way) and schedules no stream.
#include "src/kplPeerNbrMgr/KplMemberMaintainer.h"
#include "src/kplPeerNbrMgr/KplNbrMaintainerImpl.h"
#include "src/kplPeerNbrMgr/KplPeerParts.h"

#include "src/p2framework/Trace.h"

namespace KPL_P2P {

namespace {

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
    [](const ParamsRef& p) -> CKplNbrMaintainer* { return P2F_NEW(CKplNbrMaintainerImpl, p); },
    [](const ParamsRef& p) -> CKplMemberMaintainer* { return P2F_NEW(CKplMemberMaintainerImpl, p); },
    [](const ParamsRef& p) -> CKplPeerMsgRoutingMgr* { return P2F_NEW(RoutingMgrStandIn, p); },
    [](const ParamsRef& p) -> CKplPeerMsgFlooder* { return P2F_NEW(FlooderStandIn, p); },
    [](const ParamsRef& p) -> CKplPeerStrmScheduler* { return P2F_NEW(SchedulerStandIn, p); },
    // No detector, measurer or NAT persister yet: the manager skips what is null.
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const CKplPeerParts& DefaultPeerParts() { return kStandIns; }

}  // namespace KPL_P2P
