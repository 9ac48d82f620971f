#pragma once
// The peer object: its own thread runs the framework's engine and the neighbour manager;
// the public calls post events to that thread (GetElapsed reads on the caller's).
#include <memory>
#include <string>
#include <thread>

#include "peer/lib/KplPeer.h"
#include "peer/core/KplPeerGlobalParams.h"
#include "peer/core/KplPeerObject.h"
#include "net/core/Event.h"

namespace KPL_P2P {

class CKplPeerNbrMgr;

class CKplPeerImpl : public CKplPeer, public CKplPeerObject {
public:
    CKplPeerImpl();
    ~CKplPeerImpl() override;

    int Quit() override;
    int Startup(const KplUuid& channel, CKplPeerEventHandler* handler, CKplPeerStatusCache* cache,
                const char* trackerHost, uint16_t trackerPort) override;
    int GetElapsed(uint32_t* seconds, uint32_t* microseconds) override;
    int Proxy(const char* host, int port, const char* account) override;
    int SetGuaranteedDelay(int ms) override;
    int SetOutRateLimit(int kbps) override;
    void ResetPlaySide() override;

    void Shutdown();

    int handle_event(Event* event, Event_Arg arg) override;

    const std::shared_ptr<CKplPeerGlobalParams>& Params() const { return params_; }

private:
    void ThreadMain();
    int Post(Event* event);
    void OnStartup(Event* event);
    void OnQuit();

    std::shared_ptr<CKplPeerGlobalParams> params_;
    CKplPeerNbrMgr* nbrMgr_ = nullptr;
    std::thread thread_;
    Event_Type startupType_, quitType_, proxyType_, outRateType_, delayType_, resetPlayType_;
};

}  // namespace KPL_P2P
