/*
 * Fans each send or receive count out to every monitor it created, all on one engine. That is the
 * shared engine when none is given; otherwise it holds a reference on the given engine's self(),
 * dropped on destruction after the monitors.
 */
#include "net/core/Traffic_Monitor_Mgr.h"

#include "net/core/Event_Engine.h"

Traffic_Monitor_Mgr::Traffic_Monitor_Mgr(Event_Engine* engine) : engine_shared_(engine == nullptr) {
    if (engine) {
        engine_ = engine->self();
        P2F_ADD_REF(engine_);
    } else {
        engine_ = acquire_event_engine();
    }
}

Traffic_Monitor_Mgr::~Traffic_Monitor_Mgr() {
    for (Traffic_Monitor* m : monitors_) P2F_RELEASE(m);
    if (engine_shared_)
        release_event_engine();
    else
        P2F_RELEASE(engine_);
}

Traffic_Monitor* Traffic_Monitor_Mgr::add_monitor(const Time_Value& window, const char* received_text,
                                                  const char* sent_text, double received_scale, double sent_scale) {
    // Because engine_ is never null here, each averager takes its own reference on it instead of
    // acquiring the shared engine.
    auto* m = P2F_NEW(Traffic_Monitor, window, received_text, sent_text, received_scale, sent_scale, engine_);
    monitors_.push_back(m);
    return m;
}

void Traffic_Monitor_Mgr::on_sent(int32_t bytes) {
    for (Traffic_Monitor* m : monitors_) m->on_sent(bytes);
}

void Traffic_Monitor_Mgr::on_received(int32_t bytes) {
    for (Traffic_Monitor* m : monitors_) m->on_received(bytes);
}
