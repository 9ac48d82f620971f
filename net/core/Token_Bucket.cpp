/*
 * Keeps a token budget that refills lazily from monotonic milliseconds; consume may drive it below
 * zero, and is_lacking refills before it compares.
 */
#include "net/core/Token_Bucket.h"

#include "net/core/Reactor.h"

Token_Bucket::Token_Bucket(double rate, double capacity, Event_Engine*) : rate_(rate) {
    // A negative capacity becomes a fifth of the rate: rate 1000 gives capacity 200.
    capacity_ = capacity < 0 ? rate / 5.0 : capacity;
    tokens_ = capacity_;
}

int Token_Bucket::reset(double rate, double capacity) {
    rate_ = rate;
    capacity_ = capacity < 0 ? rate / 5.0 : capacity;
    tokens_ = capacity_;
    refilled_ = false;
    return 0;
}

int64_t Token_Bucket::clock_ms() const { return Reactor_Poll_Impl::monotonic_ms(); }

double Token_Bucket::refill() {
    int64_t now = clock_ms();
    // The first refill after construction or reset only records the time, so nothing accrues for
    // the gap before it.
    if (!refilled_) {
        refilled_ = true;
        last_refill_ms_ = now;
        return tokens_;
    }
    if (now > last_refill_ms_) {
        // The rate is per second: 50 ms at rate 1000 adds 50 tokens, capped at capacity.
        tokens_ += double(now - last_refill_ms_) * rate_ / 1000.0;
        if (tokens_ > capacity_) tokens_ = capacity_;
        last_refill_ms_ = now;
    }
    return tokens_;
}

bool Token_Bucket::is_lacking(double amount) { return refill() - amount <= 0; }
