// Stand-in for the neighbour manager until the overlay exists: it joins no channel and
// delivers nothing, but stops like the real one, stopping the engine five seconds after
// Stop.
#include "src/kplPeerNbrMgr/KplPeerNbrMgr.h"

#include "src/p2framework/Event_Engine.h"
#include "src/p2framework/Timer.h"
#include "src/p2framework/Trace.h"

namespace KPL_P2P {

namespace {

// on_timer recognises its own timer by this user id and ignores any other.
constexpr int32_t kStopTimerId = 31;
constexpr int64_t kStopDelayMs = 5000;

class CKplPeerNbrMgrStandIn : public CKplPeerNbrMgr {
public:
    using CKplPeerNbrMgr::CKplPeerNbrMgr;

    // A stop timer still pending is cancelled before the object goes away.
    ~CKplPeerNbrMgrStandIn() override {
        if (stopTimer_ != -1)
            if (Event_Engine* engine = get_event_engine()) engine->cancel_timer(stopTimer_);
        log_trace("CKplPeerNbrMgrImpl destroyed");
    }

    // Clears quitting_ so that a Stop after this Start schedules the delayed stop again.
    int Start(const KplUuid&, CKplTrackingSvrAddr*, CKplPeerStatusCache*, CKplPeerEventHandler*) override {
        log_trace("start................");
        log_trace("neighbour manager stand-in: no channel is joined");
        quitting_ = false;
        return 0;
    }

    void Stop() override {
        // A second Stop does nothing, so only one timer is ever scheduled.
        if (quitting_) return;
        quitting_ = true;
        Event_Engine* engine = get_event_engine();
        if (!engine) return;
        auto* timer = new Timer(Time_Value::from_msec(kStopDelayMs), kStopTimerId);
        stopTimer_ = engine->schedule_timer(timer, this, 0);
        // Drops this function's own reference once the timer has been handed to schedule_timer.
        timer->remove_ref();
        // If scheduling fails, the engine stops at once instead of after the delay.
        if (stopTimer_ == -1) engine->stop();
    }

    void ResetPlaySide() override {}

    int on_timer(Timer* timer, const Time_Value&, Event_Arg) override {
        if (timer->get_user_id() != kStopTimerId) return 0;
        // Marks the timer as spent so that the destructor does not cancel it.
        stopTimer_ = -1;
        if (Event_Engine* engine = get_event_engine()) engine->stop();
        return 0;
    }

private:
    bool quitting_ = false;
    int32_t stopTimer_ = -1;
};

}  // namespace

CKplPeerNbrMgr* CKplPeerNbrMgr::Create(const std::shared_ptr<CKplPeerGlobalParams>& params) {
    return P2F_NEW(CKplPeerNbrMgrStandIn, params);
}

}  // namespace KPL_P2P
