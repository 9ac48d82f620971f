#pragma once
// The monotonic clock: millisecond ticks, nanoseconds, sleeping until a time.
#include <cstdint>

namespace tav {

// Milliseconds since an arbitrary start on a monotonic clock, wrapping at 2^32.
uint32_t TickCount();

// Nanoseconds on the monotonic clock.
int64_t MonotonicNs();
// Sleeps until the monotonic clock reaches ns (at once when it has).
void SleepUntilNs(int64_t ns);

}  // namespace tav
