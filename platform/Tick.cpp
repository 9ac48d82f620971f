/*
 * Reads CLOCK_MONOTONIC as nanoseconds or as 32-bit milliseconds, and sleeps until an absolute
 * monotonic deadline, sleeping again after each signal so the deadline stays fixed.
 */
#include "platform/Tick.h"

#include <time.h>

#include <cerrno>

namespace tav {

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t TickCount() { return static_cast<uint32_t>(MonotonicNs() / 1000000); }

void SleepUntilNs(int64_t ns) {
    timespec due{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

}  // namespace tav
