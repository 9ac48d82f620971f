/*
 * Delays reuse of released ids. recycle() collects ids in newer_; every two-second timer tick
 * returns older_ to the allocator and then moves newer_ into older_. An id therefore waits between
 * one and two periods before the allocator can hand it out again.
 */
#include "net/core/Local_ID_Recycler.h"

#include "net/core/Event_Engine.h"

Local_ID_Recycler::Local_ID_Recycler(Event_Engine* engine, Local_ID_Allocator<int32_t>* allocator)
    : engine_(engine), allocator_(allocator) {
    auto* timer = new Timer(Time_Value::zero, Time_Value::from_msec(kPeriodMs), 0);
    timer_id_ = engine_->schedule_timer(timer, this, 0);
    // The engine keeps its own reference to the timer, so the creator's reference is dropped here.
    timer->remove_ref();
}

Local_ID_Recycler::~Local_ID_Recycler() {
    // The engine must not call a recycler that is gone.
    if (engine_ && timer_id_ != -1) engine_->cancel_timer(timer_id_);
    release_all(older_);
    release_all(newer_);
}

void Local_ID_Recycler::release_all(std::vector<int32_t>& ids) {
    for (int32_t id : ids) allocator_->release(id);
    ids.clear();
}

int Local_ID_Recycler::on_timer(Timer*, const Time_Value&, Event_Arg) {
    // Releasing before the swap frees only ids that have already sat through a full tick in
    // older_.
    release_all(older_);
    older_.swap(newer_);
    return 0;
}
