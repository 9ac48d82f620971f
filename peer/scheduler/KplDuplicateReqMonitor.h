#pragma once
// Per neighbour: which numbers were asked of it in the last 180 s and how often again, so
// that a neighbour that keeps being asked for the same packets is asked less. Engine thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "peer/core/KplPeerObject.h"

namespace KPL_P2P {

class CKplDuplicateReqMonitor : public CKplPeerObject {
public:
    static constexpr int64_t kRepeatMemoryMs = 180000;

    CKplDuplicateReqMonitor(const std::shared_ptr<CKplPeerGlobalParams>& params, size_t slots);

    bool IsRecentlyRequested(uint16_t seq) const;
    void MarkRequested(uint16_t seq);
    float GetDupRatio() const { return slots_.empty() ? 0.f : float(total_) / float(slots_.size()); }
    int64_t TotalRepeats() const { return total_; }

private:
    struct Slot {
        uint16_t seq = 0;
        Time_Value requested;  // zero: never
        int repeats = 0;
    };
    Time_Value Now() const;

    std::vector<Slot> slots_;
    int64_t total_ = 0;
};

}  // namespace KPL_P2P
