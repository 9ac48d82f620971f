/*
 * Relays media to neighbours in two ways: PushPacket forwards each packet pushed to this peer to
 * every neighbour subscribed to that packet's sub-stream, and on_recv_msg serves neighbours'
 * requests. A packet request becomes a send task that the send traffic smoother paces out. A
 * sub-stream message sets or clears that neighbour's subscription, which later PushPacket calls
 * read. Start hands over the buffer, monitor, neighbour list and owner table and registers for
 * both message types. Stop clears those pointers and unregisters, and on_recv_msg ignores
 * everything once stopped.
 */
#include "peer/scheduler/KplPacketRelayer.h"

#include "peer/packet/KplMediaPacketImpl.h"
#include "peer/core/KplMediaPacketMsg.h"
#include "peer/core/KplPeerGlobalParams.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/neighbours/KplTsMsg.h"
#include "peer/scheduler/KplNbrStrmInfoImpl.h"
#include "peer/scheduler/KplPackOwnerTab.h"
#include "peer/scheduler/KplPacketBuf.h"
#include "peer/scheduler/KplSndTrafficSmoother.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "peer/scheduler/KplStrmMsgs.h"
#include "peer/scheduler/KplStrmNbrs.h"
#include "net/core/Connection.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Token_Bucket.h"
#include "net/core/Token_Bucket_Mgr.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

CKplPacketRelayer::CKplPacketRelayer(const std::shared_ptr<CKplPeerGlobalParams>& params)
    : CKplPeerObject(params) {
    smoother_ = P2F_NEW(CKplSndTrafficSmoother, params);
}

CKplPacketRelayer::~CKplPacketRelayer() {
    // The smoother is released first, and the message handlers are then removed whether or not
    // Stop ran.
    P2F_RELEASE(smoother_);
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher()) {
        d->remove_domain_msg_handler(MSG_REQ_PACKET, this, Net_Domain::default_domain());
        d->remove_domain_msg_handler(MSG_REQ_SUB_STRM, this, Net_Domain::default_domain());
    }
}

int CKplPacketRelayer::Start(CKplPacketBuf* buf, CKplStrmMonitor* monitor, CKplStrmNbrs* nbrs,
                             CKplPackOwnerTab* owners) {
    stopped_ = false;
    buf_ = buf;
    monitor_ = monitor;
    nbrs_ = nbrs;
    owners_ = owners;
    // The smoother is started before the handlers are registered, so no request can reach it
    // before it has its monitor.
    if (smoother_->Start(monitor) == -1) return -1;
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher()) {
        d->register_domain_msg_handler(MSG_REQ_PACKET, this, Net_Domain::default_domain(), 0);
        d->register_domain_msg_handler(MSG_REQ_SUB_STRM, this, Net_Domain::default_domain(), 0);
    }
    return 0;
}

int CKplPacketRelayer::Stop() {
    stopped_ = true;
    buf_ = nullptr;
    monitor_ = nullptr;
    nbrs_ = nullptr;
    owners_ = nullptr;
    Net_Event_Dispatcher* d = get_net_event_dispatcher();
    if (!d) return -1;
    d->remove_domain_msg_handler(MSG_REQ_PACKET, this, Net_Domain::default_domain());
    // Returns the result of removing the second handler, or -1 when there is no dispatcher.
    return d->remove_domain_msg_handler(MSG_REQ_SUB_STRM, this, Net_Domain::default_domain());
}

void CKplPacketRelayer::PushPacket(CKplMediaPacketImpl* p) {
    // Pulled packets were asked for: whoever subscribed gets them from its own provider.
    if (!p || p->IsPulled() || !nbrs_) return;
    auto params = LockParams();
    if (!params) return;
    // With no configured count, two sub-streams are used; seq 7 then falls into sub-stream 1.
    const int subCount = params->pushSubStreamCount > 0 ? params->pushSubStreamCount : 2;
    const int k = p->GetSeqNo() % subCount;
    // One two-byte header is shared by every neighbour's send: byte 1 holds the hop count plus
    // one, kept to 7 bits with the top bit clear.
    auto* head = new Data_Block(2);
    head->set_length(2);
    head->data()[1] = uint8_t((p->GetHopCount() + 1) & 0x7F);
    Data_Block* blocks[2] = {head, p};
    // The check byte is computed only after byte 1 is set, because it covers the whole
    // header-plus-packet chain.
    head->data()[0] = CalcCheckByteChain(blocks, 2, 1);
    const int64_t streamNow = params->GetStreamTime();
    // With no stream clock the age is taken as 0, so the duplicate checks below never apply.
    const int64_t age = streamNow < 0 ? 0 : TimeSignedDistance(uint32_t(streamNow), p->GetPackTimestamp());
    const bool seed = nbrs_->IsSeedPeer();
    const uint32_t ownIp = OwnExternalIp(*params);

    for (CKplStrmNbr* n : nbrs_->GetNeighbors()) {
        if (!n->HasMember()) continue;
        // A seed peer treats a neighbour as on its own LAN when the neighbour has a non-public
        // address and the same external IP as this peer.
        const bool lan = seed && n->GetIpKind() == NON_PUBLIC_IP && n->GetExternalIp() == ownIp;
        CKplNbrStrmInfoImpl* info = n->GetStrmInfo();
        if (!info || !info->GetSubscription(k)) continue;
        // Only once the packet is at least pushWait old is a neighbour skipped for having been
        // sent it already or being listed as its owner.
        if (age >= params->pushWait &&
            (info->HasSent(p) || (owners_ && owners_->HasOwner(p->GetSeqNo(), n->GetPeerId()))))
            continue;
        auto* conn = dynamic_cast<Msg_Connection*>(n->GetConnection());
        if (!conn) continue;
        if (lan) {
            // LAN traffic is not charged, but it is still held back when the bucket is deep in
            // debt: with capacity 80000 and 70000 tokens in debt, a 1400-byte packet (11200 bits)
            // would reach -81200, so it is skipped.
            conn->set_charge_data(false);
            if (Token_Bucket_Mgr* mgr = conn->get_token_bucket_mgr()) {
                mgr->rewind();
                if (Token_Bucket* b = mgr->next_bucket()) {
                    b->refill();
                    if (b->get_tokens() - double(p->length()) * 8 <= -b->get_capacity()) continue;
                }
            }
        } else {
            conn->set_charge_data(true);
        }
        if (conn->send_unreliable(MSG_MEDIA_PACKET, blocks, 2, nullptr) == -1) continue;
        if (monitor_) monitor_->CountSent(n, 2 + p->length(), true);
        // The sent mark is set only after a successful send, so a failed send leaves the neighbour
        // eligible for a later push.
        info->MarkSent(p);
    }
    // Drops this method's reference to the shared header; any reference the connection kept is its
    // own.
    head->remove_ref();
}

int CKplPacketRelayer::on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) {
    if (stopped_ || !conn || !block || !nbrs_) return 0;
    // Messages from connections that belong to no known neighbour are ignored; every path returns
    // 0.
    CKplStrmNbr* nbr = nbrs_->FindByConnId(conn->get_id());
    if (!nbr) return 0;
    if (monitor_) monitor_->CountReceived(nbr, block->length());
    if (type == MSG_REQ_PACKET) {
        if (monitor_) monitor_->CountControl(block->length());
        uint32_t requester = 0;
        std::vector<uint16_t> seqs;
        const StrmReqResult rc = ReadReqPacket(block, &requester, &seqs);
        if (rc == StrmReqResult::CheckByteError) log_trace("WARNNING::crc error!!!![MSG_REQ_PACKET]");
        if (rc != StrmReqResult::Ok || !buf_) return 0;
        auto params = LockParams();
        // The task spreads its sends over one pump interval, or 250 ms when the params are gone.
        const uint32_t window = params ? uint32_t(params->pumpInterval.msec()) : 250;
        auto* task = new CKplSndTask(nbr->GetPeerId(), window, conn);
        for (uint16_t s : seqs)
            if (CKplMediaPacketImpl* p = buf_->GetPacket(s)) task->AddPacket(p);
        smoother_->Submit(task);
        // Submit takes its own reference, so the creation reference is dropped here.
        task->remove_ref();
    } else if (type == MSG_REQ_SUB_STRM) {
        if (monitor_) monitor_->CountControl(block->length());
        uint32_t sender = 0;
        uint8_t k = 0;
        bool subscribe = false;
        const StrmReqResult rc = ReadReqSubStrm(block, &sender, &k, &subscribe);
        if (rc == StrmReqResult::CheckByteError) log_trace("WARNNING::crc error!!!![MSG_REQ_SUB_STRM]");
        if (rc != StrmReqResult::Ok) return 0;
        auto params = LockParams();
        const int subCount = params && params->pushSubStreamCount > 0 ? params->pushSubStreamCount : 2;
        // A sub-stream number outside the configured count is ignored; with two sub-streams, k = 3
        // changes nothing.
        if (k < subCount)
            if (CKplNbrStrmInfoImpl* info = nbr->GetStrmInfo()) info->SetSubscription(k, subscribe);
    }
    return 0;
}

}  // namespace KPL_P2P
