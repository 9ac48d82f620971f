#pragma once
// Sums a quantity over a repeating window and turns it into a rate (per
// millisecond of window) or a ratio at the end of each window, optionally traced.
#include <cstdint>
#include <string>

#include "net/core/Object.h"

class Event_Engine;

class Timed_Averager : public Object {
public:
    static constexpr int32_t kWindowTimerId = 18001;

    // text: a format with one floating-point conversion (average x scale), or null.
    Timed_Averager(const Time_Value& window, const char* text, bool per_window, double scale,
                   Event_Engine* engine = nullptr);
    ~Timed_Averager() override;

    void add(int32_t amount) { numerator_ += amount; }
    void add_denominator(int32_t amount) { denominator_ += amount; }
    // The last window's result; -1 before the first and when undefined.
    double average() const { return average_; }
    // Clears the totals and starts a new window now.
    void start();

    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;

private:
    void schedule();

    Event_Engine* engine_;
    bool engine_shared_;
    Time_Value window_;
    std::string text_;
    bool has_text_;
    int64_t numerator_ = 0;
    int64_t denominator_ = 0;
    int32_t timer_id_ = -1;
    double average_ = -1;
    double scale_;
    bool per_window_;
};
