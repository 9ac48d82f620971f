/*
 * Keeps one neighbour's stream state: send and receive rate averagers, a packet-request body
 * filled one number at a time, a ring of packets already sent to it, and a duplicate-request
 * monitor. The request count is stored inside the body, so the count and the length agree until
 * DropRequestBlock lets the next AddRequest start a new body.
 */
#include "peer/scheduler/KplNbrStrmInfoImpl.h"

#include <cstdio>
#include <cstring>

#include "peer/packet/KplMediaPacketImpl.h"
#include "peer/core/KplPeerGlobalParams.h"
#include "peer/scheduler/KplAbsentPackList.h"
#include "peer/scheduler/KplDuplicateReqMonitor.h"
#include "peer/scheduler/KplPacketBuf.h"
#include "peer/scheduler/KplStrmMsgs.h"
#include "peer/scheduler/KplStrmNbrs.h"

namespace KPL_P2P {

CKplNbrStrmInfoImpl::CKplNbrStrmInfoImpl(const std::shared_ptr<CKplPeerGlobalParams>& params, CKplStrmNbr* nbr)
    : CKplNbrStrmInfo(params) {
    const Time_Value window = params ? params->monitorWindow : Time_Value::from_sec(5);
    const unsigned id = nbr ? nbr->GetPeerId() : 0xFFFFFFFFu;
    char text[96];
    std::snprintf(text, sizeof text, "neighbor %u sending rate %%.2f kbps", id);
    sending_ = P2F_NEW(Timed_Averager, window, text, true, 1.0);
    std::snprintf(text, sizeof text, "neighbor %u receiving rate %%.2f kbps", id);
    receiving_ = P2F_NEW(Timed_Averager, window, text, true, 1.0);
    const int rate = params ? params->GetPackRate().value_or(0) : 0;
    // Slots are the packet rate times the span in seconds, so 50 packets/s over 10 s gives 500,
    // capped at kMaxRingSlots. An unknown rate gives 0 slots, which makes HasSent always false and
    // MarkSent do nothing.
    int64_t sentSlots = params ? int64_t(rate > 0 ? rate : 0) * params->sentRingSpan.sec() : 0;
    if (sentSlots > kMaxRingSlots) sentSlots = kMaxRingSlots;
    sent_.resize(size_t(sentSlots > 0 ? sentSlots : 0));
    dupMonitor_ = P2F_NEW(CKplDuplicateReqMonitor, params, params ? CKplAbsentPackList::RingSizeFor(*params) : 0);
}

CKplNbrStrmInfoImpl::~CKplNbrStrmInfoImpl() {
    P2F_RELEASE(sending_);
    P2F_RELEASE(receiving_);
    P2F_RELEASE(dupMonitor_);
    DropRequestBlock();
}

double CKplNbrStrmInfoImpl::GetSendingRate() const { return sending_->average() < 0 ? 0 : sending_->average(); }
double CKplNbrStrmInfoImpl::GetReceivingRate() const { return receiving_->average() < 0 ? 0 : receiving_->average(); }

Data_Block* CKplNbrStrmInfoImpl::AddRequest(uint16_t seq) {
    if (!request_) {
        request_ = new Data_Block(kReqPacketCapacity);
        // Bytes 1..4 carry this peer's id and bytes 5..6 the count, which the memset starts at 0.
        std::memset(request_->data(), 0, kReqPacketHeaderLength);
        auto params = LockParams();
        const uint32_t own = params ? OwnPeerId(*params) : 0;
        std::memcpy(request_->data() + 1, &own, 4);
        request_->set_length(kReqPacketHeaderLength);
    }
    uint8_t* b = request_->data();
    const int count = GetRequestCount();
    // A full block is left unchanged, and the null return tells the caller to send it before
    // adding more.
    if (count >= kReqPacketMaxCount) return nullptr;
    // Example: with 3 numbers held, the new one goes at header + 6, the count becomes 4 and the
    // length header + 8.
    std::memcpy(b + kReqPacketHeaderLength + 2 * count, &seq, 2);
    const uint16_t n = uint16_t(count + 1);
    std::memcpy(b + 5, &n, 2);
    request_->set_length(kReqPacketHeaderLength + 2 * n);
    return request_;
}

int CKplNbrStrmInfoImpl::GetRequestCount() const {
    if (!request_) return 0;
    const uint8_t* b = request_->data();
    return b[5] | b[6] << 8;
}

void CKplNbrStrmInfoImpl::DropRequestBlock() {
    if (request_) request_->remove_ref();
    request_ = nullptr;
}

bool CKplNbrStrmInfoImpl::HasSent(const CKplMediaPacketImpl* packet) const {
    if (!packet || sent_.empty()) return false;
    const SentSlot& s = sent_[packet->GetSeqNo() % sent_.size()];
    // Both the number and the timestamp must match. In a 500-slot ring seq 1203 and seq 703 share
    // slot 203, and the later one overwrites the earlier.
    return s.used && s.seq == packet->GetSeqNo() && s.timestamp == packet->GetPackTimestamp();
}

void CKplNbrStrmInfoImpl::MarkSent(const CKplMediaPacketImpl* packet) {
    if (!packet || sent_.empty()) return;
    SentSlot& s = sent_[packet->GetSeqNo() % sent_.size()];
    s.used = true;
    s.seq = packet->GetSeqNo();
    s.timestamp = packet->GetPackTimestamp();
}

}  // namespace KPL_P2P
