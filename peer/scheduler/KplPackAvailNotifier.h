#pragma once
// Tells every neighbour, each notice period, which packets this peer has just stored: one
// MSG_PACK_NOTIFICATION per layer, its numbers grouped by priority. Engine thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "peer/core/KplPeerObject.h"

namespace KPL_P2P {

class CKplMediaPacketImpl;
class CKplStrmMonitor;
class CKplStrmNbrs;

class CKplPackAvailNotifier : public CKplPeerObject {
public:
    static constexpr int32_t kNoticeTimerId = 856;
    static constexpr size_t kMaxQueued = 511;
    static constexpr int kNoticeCapacity = 1400;

    explicit CKplPackAvailNotifier(const std::shared_ptr<CKplPeerGlobalParams>& params);
    ~CKplPackAvailNotifier() override;

    int Start(CKplStrmNbrs* nbrs, CKplStrmMonitor* monitor);
    void Stop();
    void Add(const CKplMediaPacketImpl* packet);
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;

    size_t Queued() const { return queue_.size(); }
    int Overflows() const { return overflows_; }

private:
    struct Pending {
        uint8_t layer;
        uint8_t priority;
        uint16_t seq;
        uint32_t timestamp;
    };
    void Notify();

    CKplStrmNbrs* nbrs_ = nullptr;
    CKplStrmMonitor* monitor_ = nullptr;
    int32_t timer_ = -1;
    std::vector<Pending> queue_;
    int overflows_ = 0;
};

}  // namespace KPL_P2P
