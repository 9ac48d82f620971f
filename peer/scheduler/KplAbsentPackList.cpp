/*
 * Tracks sequence numbers that neighbours announced but the packet buffer lacks. Each record sits
 * in the priority set and in the bySeq_ map kept in serial order. A ring slot picked by seq modulo
 * the ring size holds iterators into both, plus the number's request state. Notifications add
 * records, stored packets and removals erase them, and a moving newest reference gives up records
 * more than 16383 behind it; record timestamps are estimated from newer members or stored packets.
 */
#include "peer/scheduler/KplAbsentPackList.h"

#include <algorithm>

#include "peer/core/KplPeerGlobalParams.h"
#include "peer/scheduler/KplPacketBuf.h"
#include "peer/scheduler/KplStrmMsgs.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

CKplAbsentPackList::CKplAbsentPackList(const std::shared_ptr<CKplPeerGlobalParams>& params)
    : CKplPeerObject(params) {}

CKplAbsentPackList::~CKplAbsentPackList() = default;

// A 30 s span gives 6000 slots; a negative span gives 0, and kMaxRingSlots caps the count.
size_t CKplAbsentPackList::RingSizeFor(const CKplPeerGlobalParams& params) {
    const int64_t size = 200 * std::max<int64_t>(params.ownerTableSpan.sec(), 0);
    return size_t(std::min<int64_t>(size, kMaxRingSlots));
}

int CKplAbsentPackList::Start(CKplPacketBuf* buf) {
    buf_ = buf;
    auto params = LockParams();
    priority_.clear();
    bySeq_.clear();
    // Without params the ring is empty and OnPackNotification records nothing.
    slots_.assign(params ? RingSizeFor(*params) : 0, Slot{});
    log_trace("absent pack vec size %u", unsigned(slots_.size()));
    return 0;
}

// Without a reference every number counts as near; otherwise either direction within kHalfSpan
// suffices, so with ref 100, seq 65000 lies 636 behind and is near.
bool CKplAbsentPackList::NearRef(uint16_t seq) const {
    if (!ref_) return true;
    const uint16_t behind = uint16_t(*ref_ - seq);
    const uint16_t ahead = uint16_t(seq - *ref_);
    return behind <= kHalfSpan || ahead <= kHalfSpan;
}

// inSets keeps stale iterators from being erased twice; the request state stays until a new number
// takes the slot.
void CKplAbsentPackList::Erase(Slot& slot) {
    if (!slot.inSets) return;
    priority_.erase(slot.prio);
    bySeq_.erase(slot.bySeq);
    slot.inSets = false;
}

void CKplAbsentPackList::SetNewestRef(uint16_t newest) {
    if (ref_ == newest) return;
    ref_ = newest;
    // The sequence set runs oldest first and the reference only moves forward, so the
    // records now too far behind are the first ones.
    while (!bySeq_.empty() && !NearRef(bySeq_.begin()->first)) {
        const uint16_t seq = bySeq_.begin()->first;
        log_trace("absent seq %u more than %d behind newest %u, given up", unsigned(seq), kHalfSpan, unsigned(newest));
        Erase(slots_[seq % slots_.size()]);
    }
}

int CKplAbsentPackList::OnPackNotification(uint8_t layer, uint8_t group, uint16_t seq, bool announced) {
    auto params = LockParams();
    if (!params || slots_.empty()) return 0;
    // Join window in seconds: the guaranteed delay capped at 20, or 20, times 1.2, so 24 by
    // default and 12 for a 10 s delay.
    int w = 20;
    if (params->guaranteedDelay) w = int(std::min<int64_t>(params->guaranteedDelay->sec(), 20));
    w = int(w * 1.2);
    if (buf_ && buf_->GetPacket(seq)) return 0;
    if (!firstNewest_) return 0;
    const int64_t sinceJoin = params->GetSvrTime().sec() - int64_t(OwnJoinTime(*params));
    // Inside the window after joining, numbers older than the first newest ever notified are not
    // tracked.
    if (sinceJoin <= w && SeqNoCompare(seq, *firstNewest_) < 0) return 0;
    if (!NearRef(seq)) {
        log_trace("absent seq %u more than %d from newest %u, ignored", unsigned(seq), kHalfSpan, unsigned(*ref_));
        return 0;
    }
    // Numbers sharing a slot evict each other: the same number already announced returns -1, and
    // any other occupant is erased first.
    Slot& slot = slots_[seq % slots_.size()];
    if (slot.inSets) {
        if (slot.seq == seq && slot.announced) return -1;
        Erase(slot);
    }
    Record r;
    r.layer = layer;
    r.group = group;
    r.seq = seq;
    r.firstNoticed = params->MonotonicNow();
    auto [prio, fresh] = priority_.insert(r);
    if (!fresh) return 0;
    slot.seq = seq;
    slot.announced = announced;
    // A slot taken by a new number starts with a clean request state.
    slot.state = RequestState{};
    slot.prio = prio;
    auto [it, freshSeq] = bySeq_.emplace(seq, prio);
    slot.bySeq = it;
    slot.inSets = true;
    // A new number takes the known timestamp of the next newer member in serial order, else the
    // buffer's estimate near it.
    if (freshSeq) {
        auto next = std::next(it);
        if (next != bySeq_.end() && next->second->known) {
            prio->timestamp = next->second->timestamp;
            prio->known = true;
        } else if (buf_) {
            prio->timestamp = buf_->FindFreshPacketNear(seq);
        }
    }
    return 0;
}

void CKplAbsentPackList::OnPacketStored(const CKplMediaPacketImpl* packet, CKplStrmNbr* nbr) {
    (void)nbr;
    if (!packet) return;
    RemoveAbsent(packet->GetSeqNo());
    OnNoticeBase(packet->GetSeqNo(), packet->GetPackTimestamp());
}

void CKplAbsentPackList::OnNoticeBase(uint16_t baseSeq, uint32_t baseTimestamp) {
    // A base far from every member has no place in their order.
    if (bySeq_.empty() || !NearRef(baseSeq)) return;
    // Walks toward newer members from baseSeq and stops at the first one already known at or after
    // the base time; timestamps are mutable and outside the order, so they can change inside the
    // set.
    for (auto it = bySeq_.lower_bound(baseSeq); it != bySeq_.end(); ++it) {
        const Record& r = *it->second;
        if (r.known && TimeCompare(r.timestamp, baseTimestamp) >= 0) break;
        r.timestamp = baseTimestamp;
        r.known = true;
    }
}

void CKplAbsentPackList::OnNewestNotified(uint16_t seq) {
    if (!firstNewest_) firstNewest_ = seq;
    SetNewestRef(seq);
}

// True when the ring is empty or the slot holds this number, live or not; false when another
// number occupies it.
bool CKplAbsentPackList::RemoveAbsent(uint16_t seq) {
    if (slots_.empty()) return true;
    Slot& slot = slots_[seq % slots_.size()];
    if (slot.seq != seq) return false;
    Erase(slot);
    return true;
}

CKplAbsentPackList::RequestState* CKplAbsentPackList::GetRequestState(uint16_t seq) {
    if (slots_.empty()) return nullptr;
    Slot& slot = slots_[seq % slots_.size()];
    return slot.seq == seq && slot.inSets ? &slot.state : nullptr;
}

}  // namespace KPL_P2P
