// The parts of this build, as the neighbour manager creates them: the one place that joins the
// neighbour side and the stream scheduler.
#include "peer/neighbours/KplPeerParts.h"

#include <ctime>

#include "platform/Random.h"
#include "peer/neighbours/KplPeerNbrMgrImpl.h"

#include "peer/neighbours/KplMemberMaintainer.h"
#include "peer/neighbours/KplNatPersister.h"
#include "peer/neighbours/KplNbrMaintainerImpl.h"
#include "peer/neighbours/KplNetAccessTypeDetector.h"
#include "peer/neighbours/KplPeerMsgFlooderImpl.h"
#include "peer/neighbours/KplPeerMsgRoutingMgr.h"
#include "peer/neighbours/KplPeerUpCapacityMeasurer.h"

namespace KPL_P2P {

namespace {

// The factory table is filled by position, so the order of these lambdas must match the fields of
// CKplPeerParts. Each lambda builds one part from the shared parameters. The access-type detector
// also receives the member and neighbour maintainers and its handler, and the capacity measurer
// receives its handler. The stream scheduler comes from its own Create rather than P2F_NEW.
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

// This returns the same constant table on every call.
const CKplPeerParts& DefaultPeerParts() { return kParts; }

// Random numbers are seeded again here, and the manager is built with the default parts.
CKplPeerNbrMgr* CKplPeerNbrMgr::Create(const std::shared_ptr<CKplPeerGlobalParams>& params) {
    tav::SeedRandom(unsigned(std::time(nullptr)));
    return P2F_NEW(CKplPeerNbrMgrImpl, params, DefaultPeerParts());
}

}  // namespace KPL_P2P
