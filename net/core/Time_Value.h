/*
 * Holds a signed count of milliseconds in ms_. Constructors convert from seconds, microseconds or
 * milliseconds, and the arithmetic and comparisons work directly on that count.
 */
#pragma once
// Milliseconds, used both as wall-clock time (since 1970-01-01 UTC) and as a span.
#include <compare>
#include <cstdint>

class Time_Value {
public:
    static constexpr int64_t kInfinite = 0x7FFFFFFFFFFFFFFFLL;

    constexpr Time_Value() = default;
    // sec x 1000 + usec / 1000.
    constexpr Time_Value(int64_t sec, int64_t usec) : ms_(sec * 1000 + usec / 1000) {}
    // value when is_msec, else value x 1000 when is_sec.
    constexpr Time_Value(int64_t value, bool is_msec, bool is_sec)
        : ms_(is_msec ? value : (is_sec ? value * 1000 : 0)) {}

    static constexpr Time_Value from_sec(int64_t sec) { return Time_Value(sec, false, true); }
    static constexpr Time_Value from_msec(int64_t msec) { return Time_Value(msec, true, false); }

    static const Time_Value zero;
    static const Time_Value infinite;

    // Wall clock, millisecond resolution.
    static Time_Value now();

    constexpr int64_t msec() const { return ms_; }
    constexpr int64_t sec() const { return ms_ / 1000; }
    // Gives only the sub-second part; for example 1234 ms gives sec 1 and usec 234000.
    constexpr int64_t usec() const { return (ms_ % 1000) * 1000; }

    // Rounds by adding 0.5 before truncating; for example 3 ms times 0.5 gives 2 ms.
    Time_Value operator*(double factor) const { return from_msec(int64_t(double(ms_) * factor + 0.5)); }
    Time_Value& operator*=(double factor) { return *this = *this * factor; }
    constexpr Time_Value operator+(const Time_Value& o) const { return from_msec(ms_ + o.ms_); }
    constexpr Time_Value operator-(const Time_Value& o) const { return from_msec(ms_ - o.ms_); }
    Time_Value& operator+=(const Time_Value& o) {
        ms_ += o.ms_;
        return *this;
    }
    Time_Value& operator-=(const Time_Value& o) {
        ms_ -= o.ms_;
        return *this;
    }
    constexpr bool operator==(const Time_Value& o) const { return ms_ == o.ms_; }
    constexpr auto operator<=>(const Time_Value& o) const { return ms_ <=> o.ms_; }

private:
    int64_t ms_ = 0;
};
