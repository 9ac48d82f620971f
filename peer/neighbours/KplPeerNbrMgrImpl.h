#pragma once
// The neighbour manager: creates and starts the peer's parts, logs in to the tracking
// server and applies what follows, keeps the login alive, asks for members while the
// peer has few neighbours, syncs the server clock, reports the local status, logs in
// again after a failed login, and at quit logs out, stops the parts and, five seconds
// later, the engine. Everything runs on the peer thread.
#include "peer/neighbours/KplPeerNbrMgr.h"
#include "peer/neighbours/KplPeerParts.h"
#include "peer/neighbours/KplTsExchanges.h"
#include "net/udp/UDP_Listener.h"

namespace KPL_P2P {

class CKplPeerNbrMgrImpl : public CKplPeerNbrMgr,
                           public CKplLoginToTsHandler,
                           public CKplAccessTypeHandler,
                           public CKplMeasureHandler {
public:
    enum TimerId { kStopTimer = 31, kAliveTimer = 32, kGetPeersTimer = 33, kTimeSyncTimer = 34,
                   kRegetTimeSyncTimer = 35, kReloginTimer = 39 };

    CKplPeerNbrMgrImpl(const ParamsRef& params, const CKplPeerParts& parts);
    ~CKplPeerNbrMgrImpl() override;

    int Start(const KplUuid& channel, CKplTrackingSvrAddr* tsAddr, CKplPeerStatusCache* cache,
              CKplPeerEventHandler* handler) override;
    void Stop() override;
    void ResetPlaySide() override;

    void OnLoginResult(bool success) override;
    void OnAccessType(uint8_t accessType, uint16_t externalUdpPort) override;
    void OnMeasureResult(double mbps, int sent, int received) override;
    void ReportLocalInfo();

    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    int on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* sender, uint8_t type) override;
    int handle_event(Event*, Event_Arg) override { return 0; }

private:
    int32_t Schedule(int32_t userId, const Time_Value& first, const Time_Value& interval, int32_t count);
    void Cancel(int32_t& timerId);
    void StartLogin();
    const CachedPeerStatus* LoadCachedStatus();
    void SendTimeSync();
    void StartMeasurer();
    CKplMemberImpl* Local() const;

    CKplPeerParts parts_;
    KplUuid channel_;
    CKplTrackingSvrAddr* addr_ = nullptr;
    CKplNbrMaintainer* nbrs_ = nullptr;
    CKplMemberMaintainer* members_ = nullptr;
    CKplNatPersister* natPersister_ = nullptr;
    CKplPeerMsgRoutingMgr* routing_ = nullptr;
    CKplPeerMsgFlooder* flooder_ = nullptr;
    int32_t aliveTimer_ = -1, getPeersTimer_ = -1, stopTimer_ = -1, timeSyncTimer_ = -1, reloginTimer_ = -1,
            regetTimeSyncTimer_ = -1;
    CKplPeerStatusCache* cache_ = nullptr;
    CachedPeerStatus cached_{};
    CKplPeerEventHandler* handler_ = nullptr;
    CKplPeerStrmScheduler* scheduler_ = nullptr;
    UDP_Listener* udp_ = nullptr;
    Time_Value lastPeerListRequest_;
    bool accessTypeKnown_ = false;
    bool capacityKnown_ = false;
    int measureCount_ = 0;
    bool firstLoginFailure_ = true;
    bool quitting_ = false;
    // One login exchange at a time, and one success.
    bool loginInFlight_ = false;
    bool loggedIn_ = false;
};

}  // namespace KPL_P2P
