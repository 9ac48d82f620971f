// The parts of this build: the neighbour and member maintainers, and do-nothing stand-ins
// for the parts of the peer that are not built yet. Each later part replaces its stand-in
// here. Until then the peer detects no access type (so it reports no local info), floods
// no message (a quitting peer looks like a failure to its neighbours), routes nothing (no
// NAT traversal finds its way) and schedules no stream.
#include "src/kplPeerNbrMgr/KplMemberMaintainer.h"
#include "src/kplPeerNbrMgr/KplNbrMaintainerImpl.h"
#include "src/kplPeerNbrMgr/KplPeerParts.h"

#include "src/kplPeerNbrMgr/KplNatPersister.h"
#include "src/kplPeerNbrMgr/KplNetAccessTypeDetector.h"
#include "src/kplPeerNbrMgr/KplPeerUpCapacityMeasurer.h"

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

const CKplPeerParts kStandIns = {
    [](const ParamsRef& p) -> CKplNbrMaintainer* { return P2F_NEW(CKplNbrMaintainerImpl, p); },
    [](const ParamsRef& p) -> CKplMemberMaintainer* { return P2F_NEW(CKplMemberMaintainerImpl, p); },
    [](const ParamsRef& p) -> CKplPeerMsgRoutingMgr* { return P2F_NEW(RoutingMgrStandIn, p); },
    [](const ParamsRef& p) -> CKplPeerMsgFlooder* { return P2F_NEW(FlooderStandIn, p); },
    [](const ParamsRef& p) -> CKplPeerStrmScheduler* { return CKplPeerStrmScheduler::Create(p); },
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
