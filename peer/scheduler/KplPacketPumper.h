#pragma once
// The pull side of the scheduler: every pump interval it walks the absent pack list, picks a
// provider for each due number and sends each neighbour one MSG_REQ_PACKET; it also moves
// each sub-stream's push subscription to the neighbour it had to pull from. Engine thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "peer/core/KplPeerObject.h"
#include "peer/scheduler/KplAbsentPackList.h"
#include "net/core/Timed_Averager.h"

namespace KPL_P2P {

class CKplPackOwnerTab;
class CKplStrmMonitor;
class CKplStrmNbr;
class CKplStrmNbrs;

// One push sub-stream: which neighbour it is subscribed from and how well it is pushed.
class CKplSubStrmInfo : public CKplPeerObject {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    explicit CKplSubStrmInfo(const std::shared_ptr<CKplPeerGlobalParams>& params);
    ~CKplSubStrmInfo() override;

    void Reset();
    void Subscribe(uint32_t nbrId, int k, const Time_Value& now);
    double GetPushedRatio() const { return ratio_->average() < 0 ? 0 : ratio_->average(); }
    void CountPushed() {
        ratio_->add(1);
        ratio_->add_denominator(1);
    }
    void CountPulled() { ratio_->add_denominator(1); }

    uint32_t subscribed = kNone;
    Time_Value subscribeTime;
    int largestDelay = 0;
    Time_Value delayWindowStart;
    Timed_Averager* Averager() const { return ratio_; }

private:
    void NewAverager(const char* name);
    Timed_Averager* ratio_ = nullptr;
};

class CKplPacketPumper : public CKplPeerObject {
public:
    static constexpr int32_t kPumpTimerId = 9931;
    // Added to a neighbour's round trip before a request over a datagram connection is retried.
    static constexpr int64_t kDatagramMarginMs = 300;

    explicit CKplPacketPumper(const std::shared_ptr<CKplPeerGlobalParams>& params);
    ~CKplPacketPumper() override;

    int Start(CKplAbsentPackList* absent, CKplPackOwnerTab* owners, CKplStrmNbrs* nbrs, CKplStrmMonitor* monitor);
    void Stop();
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;

    void Pump();
    void SendRequests();
    void OnPacket(const CKplMediaPacketImpl* packet, CKplStrmNbr* nbr);
    void OnNbrRemoved(CKplStrmNbr* nbr);

    int SamplingPeriod() const { return period_; }
    CKplSubStrmInfo* SubStream(int k) const { return k >= 0 && k < int(subs_.size()) ? subs_[size_t(k)] : nullptr; }
    // 0..32767; tests replace it.
    void SetRandom(std::function<int()> random) { random_ = std::move(random); }

private:
    int64_t ChooseProvider(const CKplAbsentPackList::Record& r, const std::vector<uint32_t>& owners,
                           const Time_Value& now, int64_t age);
    void SendSubscription(CKplStrmNbr* nbr, int k, bool subscribe);

    CKplAbsentPackList* absent_ = nullptr;
    CKplPackOwnerTab* owners_ = nullptr;
    CKplStrmNbrs* nbrs_ = nullptr;
    CKplStrmMonitor* monitor_ = nullptr;
    int32_t timer_ = -1;
    int period_ = 0;
    std::vector<CKplSubStrmInfo*> subs_;
    std::function<int()> random_;
    bool stopped_ = true;
};

}  // namespace KPL_P2P
