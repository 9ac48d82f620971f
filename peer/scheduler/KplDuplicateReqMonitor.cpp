/*
 * Keeps, per ring slot, which number was last requested and when; asking for it again within 180 s
 * counts a repeat. total_ sums the repeats of the numbers still held, so GetDupRatio gives repeats
 * per slot.
 */
#include "peer/scheduler/KplDuplicateReqMonitor.h"

#include "peer/core/KplPeerGlobalParams.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

CKplDuplicateReqMonitor::CKplDuplicateReqMonitor(const std::shared_ptr<CKplPeerGlobalParams>& params, size_t slots)
    : CKplPeerObject(params), slots_(slots) {
    log_trace("%u", unsigned(slots));
}

Time_Value CKplDuplicateReqMonitor::Now() const {
    auto params = LockParams();
    return params ? params->MonotonicNow() : Time_Value::zero;
}

bool CKplDuplicateReqMonitor::IsRecentlyRequested(uint16_t seq) const {
    if (slots_.empty()) return false;
    const Slot& s = slots_[seq % slots_.size()];
    return s.seq == seq && s.requested != Time_Value::zero && (Now() - s.requested).msec() < kRepeatMemoryMs;
}

void CKplDuplicateReqMonitor::MarkRequested(uint16_t seq) {
    if (slots_.empty()) return;
    const bool recent = IsRecentlyRequested(seq);
    Slot& s = slots_[seq % slots_.size()];
    if (recent) {
        ++s.repeats;
        ++total_;
        return;
    }
    // A number taking over a slot removes the old number's repeats from the total.
    total_ -= s.repeats;
    s.seq = seq;
    s.requested = Now();
    s.repeats = 0;
}

}  // namespace KPL_P2P
