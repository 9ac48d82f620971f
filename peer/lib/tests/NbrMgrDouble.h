#pragma once
#include <atomic>
#include <cstdint>

// The stream key of the frames the double's delivery thread hands out.
extern std::atomic<int32_t> g_doubleStreamKey;
extern std::atomic<int> g_doubleStarts;
extern std::atomic<int> g_doubleResets;
