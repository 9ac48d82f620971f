/*
 * Adds amounts to a numerator, and optionally a denominator, until a repeating timer fires with
 * the window as both first delay and interval. At each firing it computes a rate or a ratio,
 * traces the value times scale through the given format, and clears both totals. With no engine
 * given it uses the shared engine; otherwise it holds a reference on the given engine's self().
 */
#include "net/core/Timed_Averager.h"

#include "net/core/Event_Engine.h"
#include "net/core/Trace.h"

Timed_Averager::Timed_Averager(const Time_Value& window, const char* text, bool per_window, double scale,
                               Event_Engine* engine)
    : engine_shared_(engine == nullptr),
      window_(window),
      text_(text ? text : ""),
      has_text_(text != nullptr),
      scale_(scale),
      per_window_(per_window) {
    if (engine) {
        engine_ = engine->self();
        P2F_ADD_REF(engine_);
    } else {
        engine_ = acquire_event_engine();
    }
    schedule();
}

Timed_Averager::~Timed_Averager() {
    if (timer_id_ != -1) engine_->cancel_timer(timer_id_);
    if (engine_shared_)
        release_event_engine();
    else
        P2F_RELEASE(engine_);
}

void Timed_Averager::schedule() {
    auto* timer = new Timer(window_, window_, kWindowTimerId);
    timer_id_ = engine_->schedule_timer(timer, this, 0);
    timer->remove_ref();
}

void Timed_Averager::start() {
    numerator_ = denominator_ = 0;
    if (timer_id_ != -1) engine_->cancel_timer(timer_id_);
    schedule();
}

int Timed_Averager::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer || timer->get_user_id() != kWindowTimerId) return 0;
    average_ = -1;
    if (per_window_) {
        // Per-window mode divides by the window length in milliseconds: 8000 added over a 1000 ms
        // window gives 8.
        if (window_.msec() > 0) average_ = double(numerator_) / double(window_.msec());
    } else if (denominator_ > 0) {
        // Ratio mode stays -1 when nothing was added to the denominator.
        average_ = double(numerator_) / double(denominator_);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (has_text_) log_trace(text_.c_str(), average_ * scale_);
#pragma GCC diagnostic pop
    numerator_ = denominator_ = 0;
    return 0;
}
