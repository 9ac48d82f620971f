// The parts of this build, as the neighbour manager creates them.
#include "src/kplPeerNbrMgr/KplPeerParts.h"

#include "src/kplPeerNbrMgr/KplMemberMaintainer.h"
#include "src/kplPeerNbrMgr/KplNatPersister.h"
#include "src/kplPeerNbrMgr/KplNbrMaintainerImpl.h"
#include "src/kplPeerNbrMgr/KplNetAccessTypeDetector.h"
#include "src/kplPeerNbrMgr/KplPeerMsgFlooderImpl.h"
#include "src/kplPeerNbrMgr/KplPeerMsgRoutingMgr.h"
#include "src/kplPeerNbrMgr/KplPeerUpCapacityMeasurer.h"

namespace KPL_P2P {

namespace {

// Each creator hands back one reference the neighbour manager owns. The scheduler comes from its
// own Create factory instead of P2F_NEW.
const CKplPeerParts kParts = {
    [](const ParamsRef& p) -> CKplNbrMaintainer* { return P2F_NEW(CKplNbrMaintainerImpl, p); },
    [](const ParamsRef& p) -> CKplMemberMaintainer* { return P2F_NEW(CKplMemberMaintainerImpl, p); },
    [](const ParamsRef& p) -> CKplPeerMsgRoutingMgr* { return P2F_NEW(CKplPeerMsgRoutingMgrImpl, p); },
    [](const ParamsRef& p) -> CKplPeerMsgFlooder* { return P2F_NEW(CKplPeerMsgFlooderImpl, p); },
    [](const ParamsRef& p) -> CKplPeerStrmScheduler* { return CKplPeerStrmScheduler::Create(p); },
    [](const ParamsRef& p, CKplMemberMaintainer* m, CKplNbrMaintainer* n,
       CKplAccessTypeHandler* h) -> CKplAccessTypeDetector* { return P2F_NEW(CKplNetAccessTypeDetector, p, m, n, h); },
    [](const ParamsRef& p, CKplMeasureHandler* h) -> CKplUpCapacityMeasurer* {
        return P2F_NEW(CKplPeerUpCapacityMeasurer, p, h);
    },
    [](const ParamsRef& p) -> CKplNatPersister* { return P2F_NEW(CKplNatPersister, p); },
};

}  // namespace

// A reference to one static table; callers copy it into the manager's parts_.
const CKplPeerParts& DefaultPeerParts() { return kParts; }

}  // namespace KPL_P2P
