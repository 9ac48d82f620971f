#pragma once
// What the tests see of the neighbour-manager double that the library tests link in place
// of the real one: counters of its starts and resets, and the key of the frames it delivers.
#include <atomic>
#include <cstdint>

// The stream key of the frames the double's delivery thread hands out.
extern std::atomic<int32_t> g_doubleStreamKey;
extern std::atomic<int> g_doubleStarts;
extern std::atomic<int> g_doubleResets;
