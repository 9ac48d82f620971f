#pragma once
// The peer as the library glue sees it: one object per started channel, owning the peer
// thread on which the framework's event engine runs. Requests become events for that
// thread; only the elapsed server time is read on the caller's thread.
#include <cstdint>

#include "peer/core/KplPeerEventHandler.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/core/KplPeerStatusCache.h"

namespace KPL_P2P {

class CKplPeer {
public:
    // Seeds the random numbers with the time and creates a peer: the framework of this
    // library copy starts and the parameters get their defaults. The caller holds the
    // one reference and gives it up through Quit.
    static CKplPeer* Create();

    // Shuts the peer down, waits for its thread and drops the caller's reference.
    virtual int Quit() = 0;
    // Starts the peer thread and posts the start-up; -1 when the thread cannot be made.
    // The handler and the cache must outlive the peer thread.
    virtual int Startup(const KplUuid& channel, CKplPeerEventHandler* handler, CKplPeerStatusCache* cache,
                        const char* trackerHost, uint16_t trackerPort) = 0;
    // The synchronised server time; -1 (nothing stored) before the first synchronisation.
    virtual int GetElapsed(uint32_t* seconds, uint32_t* microseconds) = 0;
    // Posted; a null account is taken as empty.
    virtual int Proxy(const char* host, int port, const char* account) = 0;
    virtual int SetGuaranteedDelay(int ms) = 0;
    virtual int SetOutRateLimit(int kbps) = 0;
    // Posted to the peer thread, which owns the play side.
    virtual void ResetPlaySide() = 0;
    virtual ~CKplPeer() = default;
};

}  // namespace KPL_P2P
