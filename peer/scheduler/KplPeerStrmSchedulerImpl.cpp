/*
 * Builds and owns every part of the stream scheduler (absent list, notifier, packet buffer,
 * pumper, relayer, owner table, pack pusher, monitor and init-message fetcher) and starts them in
 * dependency order, handing each one the parts it talks to. It also handles neighbour arrival and
 * departure, giving each neighbour the stream info that the relayer and pumper read, and keeping
 * the owner table's server id in step. Getters for the rates and hop count are forwarded to the
 * monitor.
 */
#include "peer/scheduler/KplPeerStrmSchedulerImpl.h"

#include "peer/scheduler/KplAbsentPackList.h"
#include "peer/scheduler/KplInitMsgFetcher.h"
#include "peer/scheduler/KplNbrStrmInfoImpl.h"
#include "peer/scheduler/KplPackAvailNotifier.h"
#include "peer/scheduler/KplPackOwnerTab.h"
#include "peer/scheduler/KplPacketBuf.h"
#include "peer/scheduler/KplPacketPumper.h"
#include "peer/scheduler/KplPacketRelayer.h"
#include "peer/scheduler/KplPlayerPackPusher.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "peer/scheduler/KplStrmNbrsOfMaintainer.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

CKplPeerStrmScheduler* CKplPeerStrmScheduler::Create(const std::shared_ptr<CKplPeerGlobalParams>& params) {
    // The factory behind the abstract scheduler, which always builds one with a new monitor of its
    // own.
    return P2F_NEW(CKplPeerStrmSchedulerImpl, params);
}

CKplPeerStrmSchedulerImpl::CKplPeerStrmSchedulerImpl(const std::shared_ptr<CKplPeerGlobalParams>& params,
                                                     CKplStrmMonitor* monitor)
    : CKplPeerStrmScheduler(params) {
    absent_ = P2F_NEW(CKplAbsentPackList, params);
    notifier_ = P2F_NEW(CKplPackAvailNotifier, params);
    buf_ = P2F_NEW(CKplPacketBuf, params);
    pumper_ = P2F_NEW(CKplPacketPumper, params);
    relayer_ = P2F_NEW(CKplPacketRelayer, params);
    owners_ = P2F_NEW(CKplPackOwnerTab, params);
    pusher_ = P2F_NEW(CKplPlayerPackPusher, params);
    // An injected monitor is used as given; the destructor releases it like every other part.
    monitor_ = monitor ? monitor : P2F_NEW(CKplStrmMonitor, params);
    fetcher_ = P2F_NEW(CKplInitMsgFetcher, params);
}

CKplPeerStrmSchedulerImpl::~CKplPeerStrmSchedulerImpl() {
    P2F_RELEASE(absent_);
    P2F_RELEASE(notifier_);
    P2F_RELEASE(buf_);
    P2F_RELEASE(pumper_);
    P2F_RELEASE(relayer_);
    P2F_RELEASE(owners_);
    P2F_RELEASE(pusher_);
    P2F_RELEASE(monitor_);
    P2F_RELEASE(fetcher_);
}

int CKplPeerStrmSchedulerImpl::Startup(CKplNbrMaintainer* nbrs, CKplPeerEventHandler* handler) {
    if (started_) return 0;
    // The view of the maintainer is kept in a member because the parts keep its pointer for as
    // long as they run.
    maintainerView_ = MakeStrmNbrsOfMaintainer(nbrs);
    return Start(maintainerView_.get(), handler);
}

int CKplPeerStrmSchedulerImpl::Start(CKplStrmNbrs* nbrs, CKplPeerEventHandler* handler) {
    auto params = LockParams();
    if (!params) return -1;
    // Started once: a later login finds the parts running.
    if (started_) return 0;
    // started_ is set before any part starts, so every later call returns 0 at once, whatever this
    // call returns.
    started_ = true;
    nbrs_ = nbrs;
    handler_ = handler;
    if (nbrs_) nbrs_->SetNbrHandler(this);
    // The absent list and pusher are started before the buffer, which is handed both; the buffer
    // comes before the owner table, pumper and relayer that read it.
    if (absent_->Start(buf_) == -1) return -1;
    if (notifier_->Start(nbrs_, monitor_) == -1) return -1;
    if (pusher_->StartThread(handler_, nbrs_, buf_, monitor_, absent_) == -1) return -1;
    // With no known pack rate, 0 is passed on to the buffer and owner table.
    const int rate = params->GetPackRate().value_or(0);
    if (buf_->Start(rate, int(params->peerBufferSize.sec()), nbrs_, notifier_, absent_, pusher_, pumper_, relayer_,
                    monitor_) == -1)
        return -1;
    if (owners_->Start(nbrs_, absent_, monitor_, rate, int(params->ownerTableSpan.sec())) == -1) return -1;
    if (pumper_->Start(absent_, owners_, nbrs_, monitor_) == -1) return -1;
    if (relayer_->Start(buf_, monitor_, nbrs_, owners_) == -1) return -1;
    if (monitor_->Start(nbrs_) == -1) return -1;
    if (fetcher_->Start(handler_, nbrs_) == -1) return -1;
    return 0;
}

// Stops each part, the pack pusher last; only the pusher's result is returned, which is -1 when
// its thread can no longer be told to exit.
int CKplPeerStrmSchedulerImpl::StopParts() {
    notifier_->Stop();
    buf_->Stop();
    owners_->Stop();
    pumper_->Stop();
    relayer_->Stop();
    monitor_->Stop();
    fetcher_->Stop();
    return pusher_->Stop();
}

// Does not wait for the delivery thread; WaitPusherThread does that.
void CKplPeerStrmSchedulerImpl::Stop() { StopParts(); }

void CKplPeerStrmSchedulerImpl::WaitPusherThread() { pusher_->WaitThread(); }

double CKplPeerStrmSchedulerImpl::GetAvgHopCount() const { return monitor_->GetAvgHopCount(); }
double CKplPeerStrmSchedulerImpl::GetOutgoingRate() const { return monitor_->GetOutgoingRate(); }
double CKplPeerStrmSchedulerImpl::GetIncomingRate() const { return monitor_->GetIncomingRate(); }

void CKplPeerStrmSchedulerImpl::ResetFirstPacket() { buf_->ResetFirstPacket(); }

int CKplPeerStrmSchedulerImpl::OnNbrAdded(CKplStrmNbr* nbr) {
    if (!nbr) return 0;
    // Every neighbour gets its own stream info, which holds the sub-stream subscriptions and sent
    // marks that the relayer reads.
    nbr->SetStrmInfo(P2F_NEW(CKplNbrStrmInfoImpl, LockParams(), nbr));
    if (nbr->IsP2PServer()) owners_->SetP2pServerId(nbr->GetPeerId());
    if (Connection* conn = nbr->GetConnection()) monitor_->AttachConnection(conn);
    log_trace("nbr %u added", unsigned(nbr->GetPeerId()));
    return 0;
}

int CKplPeerStrmSchedulerImpl::OnNbrRemoved(CKplStrmNbr* nbr) {
    if (!nbr) return 0;
    // The pumper is told while the neighbour still has its stream info.
    pumper_->OnNbrRemoved(nbr);
    // The server id is cleared only when it belongs to the neighbour leaving, so a server recorded
    // since is kept.
    if (nbr->IsP2PServer() && owners_->GetP2pServerId() == nbr->GetPeerId())
        owners_->SetP2pServerId(CKplPackOwnerTab::kNoServer);
    nbr->SetStrmInfo(nullptr);
    log_trace("nbr %u removed", unsigned(nbr->GetPeerId()));
    return 0;
}

}  // namespace KPL_P2P
