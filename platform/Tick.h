#pragma once
#include <cstdint>

namespace tav {

// Milliseconds since an arbitrary start on a monotonic clock, wrapping at 2^32.
uint32_t TickCount();

}  // namespace tav
