#pragma once
// A timer scheduled through the engine; its handler's on_timer runs on the
// engine thread at each expiry and switches on the user id.
#include <cstdint>

#include "net/core/Object.h"

class Timer : public Object {
public:
    // One shot.
    Timer(const Time_Value& delay, int32_t user_id) : Timer(delay, Time_Value::zero, 1, user_id) {}
    // Repeats until cancelled.
    Timer(const Time_Value& first, const Time_Value& interval, int32_t user_id)
        : Timer(first, interval, -1, user_id) {}
    // Fires count times (-1: until cancelled).
    Timer(const Time_Value& first, const Time_Value& interval, int32_t count, int32_t user_id)
        : first_(first), interval_(interval), user_id_(user_id), repeat_(count) {
        set_trace(false);
    }

    const Time_Value& get_first_delay() const { return first_; }
    const Time_Value& get_interval() const { return interval_; }
    int32_t get_user_id() const { return user_id_; }
    int32_t get_repeat_count() const { return repeat_; }
    int32_t get_count() const { return fired_; }
    bool is_done() const { return repeat_ != -1 && fired_ >= repeat_; }
    void fired() { ++fired_; }

    int32_t get_timer_id() const { return timer_id_; }
    Basic_Event_Handler* get_handler() const { return handler_; }
    Event_Arg get_arg() const { return arg_; }
    void set_schedule(int32_t timer_id, Basic_Event_Handler* handler, Event_Arg arg) {
        timer_id_ = timer_id;
        handler_ = handler;
        arg_ = arg;
    }
    void clear_handler() { handler_ = nullptr; }

private:
    Time_Value first_;
    Time_Value interval_;
    int32_t user_id_;
    int32_t repeat_;
    int32_t fired_ = 0;
    int32_t timer_id_ = -1;
    Basic_Event_Handler* handler_ = nullptr;
    Event_Arg arg_ = 0;
};
