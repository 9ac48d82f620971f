/*
 * Defines the zero and infinite constants and reads the wall clock, dropping sub-millisecond
 * nanoseconds.
 */
#include "net/core/Time_Value.h"

#include <ctime>

const Time_Value Time_Value::zero;
const Time_Value Time_Value::infinite = Time_Value::from_msec(Time_Value::kInfinite);

Time_Value Time_Value::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return from_msec(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}
