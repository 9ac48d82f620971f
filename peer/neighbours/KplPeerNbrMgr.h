#pragma once
// The neighbour manager: conducts one peer on the engine thread. The peer object creates
// it at start-up, starts it on the channel and stops it at quit; Stop stops the engine
// five seconds later, which ends the peer thread.
#include <memory>

#include "peer/core/KplPeerEventHandler.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/core/KplPeerObject.h"
#include "peer/core/KplPeerStatusCache.h"
#include "peer/core/KplTrackingSvrAddr.h"

namespace KPL_P2P {

class CKplPeerNbrMgr : public CKplPeerObject {
public:
    // One reference for the caller.
    static CKplPeerNbrMgr* Create(const std::shared_ptr<CKplPeerGlobalParams>& params);

    virtual int Start(const KplUuid& channel, CKplTrackingSvrAddr* tsAddr, CKplPeerStatusCache* cache,
                      CKplPeerEventHandler* handler) = 0;
    virtual void Stop() = 0;
    virtual void ResetPlaySide() = 0;

protected:
    using CKplPeerObject::CKplPeerObject;
};

}  // namespace KPL_P2P
