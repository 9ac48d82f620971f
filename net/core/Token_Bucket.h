#pragma once
// A budget that refills at a fixed rate up to a capacity; it may go below zero.
#include <cstdint>

#include "net/core/Object.h"

class Event_Engine;

class Token_Bucket : public Object {
public:
    // A negative capacity means rate / 5. Starts full. Elapsed time is measured
    // on the monotonic clock, so the engine is not needed; the argument stays for
    // the callers that pass one.
    Token_Bucket(double rate, double capacity, Event_Engine* engine = nullptr);

    int reset(double rate, double capacity);
    void consume(double amount) { tokens_ -= amount; }
    // Brings the budget up to date; the tokens.
    double refill();
    // True when tokens - amount is zero or less after a refill.
    bool is_lacking(double amount);

    double get_rate() const { return rate_; }
    double get_capacity() const { return capacity_; }
    double get_tokens() const { return tokens_; }

protected:
    // Milliseconds on a clock that never steps back.
    virtual int64_t clock_ms() const;

private:
    double rate_;
    double capacity_;
    double tokens_;
    int64_t last_refill_ms_ = 0;
    bool refilled_ = false;
};
