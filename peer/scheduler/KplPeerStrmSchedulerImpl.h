#pragma once
// The stream scheduler: owns the parts that move media packets and wires them together.
// The neighbour manager creates it with the peer, starts it after login and stops it when
// the peer stops. Engine thread, apart from the pack pusher's delivery thread.
#include <memory>

#include "peer/neighbours/KplPeerParts.h"
#include "peer/scheduler/KplStrmNbrs.h"

namespace KPL_P2P {

class CKplAbsentPackList;
class CKplPackAvailNotifier;
class CKplPacketBuf;
class CKplPacketPumper;
class CKplPacketRelayer;
class CKplPackOwnerTab;
class CKplPlayerPackPusher;
class CKplStrmMonitor;
class CKplInitMsgFetcher;

class CKplPeerStrmSchedulerImpl : public CKplPeerStrmScheduler, public CKplStrmNbrHandler {
public:
    // monitor: a stream monitor to use instead of a new one (its reference is taken over).
    explicit CKplPeerStrmSchedulerImpl(const std::shared_ptr<CKplPeerGlobalParams>& params,
                                       CKplStrmMonitor* monitor = nullptr);
    ~CKplPeerStrmSchedulerImpl() override;

    // The neighbour manager's entry: the maintainer seen through CKplStrmNbrs.
    int Startup(CKplNbrMaintainer* nbrs, CKplPeerEventHandler* handler) override;
    // -1 as soon as one part fails to start; the parts started before stay started.
    int Start(CKplStrmNbrs* nbrs, CKplPeerEventHandler* handler);
    void Stop() override;
    int StopParts();
    void WaitPusherThread() override;
    double GetAvgHopCount() const override;
    double GetOutgoingRate() const override;
    double GetIncomingRate() const override;
    void ResetFirstPacket() override;

    int OnNbrAdded(CKplStrmNbr* nbr) override;
    int OnNbrRemoved(CKplStrmNbr* nbr) override;

    CKplPacketBuf* PacketBuf() const { return buf_; }
    CKplPackOwnerTab* OwnerTab() const { return owners_; }
    CKplPlayerPackPusher* Pusher() const { return pusher_; }
    CKplStrmMonitor* Monitor() const { return monitor_; }
    CKplAbsentPackList* AbsentList() const { return absent_; }
    CKplPacketPumper* Pumper() const { return pumper_; }
    CKplPackAvailNotifier* Notifier() const { return notifier_; }
    CKplPacketRelayer* Relayer() const { return relayer_; }
    CKplInitMsgFetcher* Fetcher() const { return fetcher_; }

private:
    // In this order.
    CKplStrmNbrs* nbrs_ = nullptr;
    CKplAbsentPackList* absent_ = nullptr;
    CKplPackAvailNotifier* notifier_ = nullptr;
    CKplPacketBuf* buf_ = nullptr;
    CKplPacketPumper* pumper_ = nullptr;
    CKplPacketRelayer* relayer_ = nullptr;
    CKplPackOwnerTab* owners_ = nullptr;
    CKplPlayerPackPusher* pusher_ = nullptr;
    CKplPeerEventHandler* handler_ = nullptr;
    CKplStrmMonitor* monitor_ = nullptr;
    CKplInitMsgFetcher* fetcher_ = nullptr;

    std::unique_ptr<CKplStrmNbrs> maintainerView_;
    bool started_ = false;
};

}  // namespace KPL_P2P
