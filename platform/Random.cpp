/*
 * Keeps one 64-bit state per library copy. Each call advances it atomically by a fixed step and
 * passes the new value through a mixing function. A generator that was never seeded seeds itself
 * from the current time on first use.
 */
#include "platform/Random.h"

#include <atomic>
#include <cstdint>
#include <ctime>

namespace tav {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

uint64_t Mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::atomic<uint64_t> g_state{0};
std::atomic<bool> g_seeded{false};

uint64_t SeedFor(unsigned seed) { return Mix(uint64_t(seed) ^ Mix(reinterpret_cast<uintptr_t>(&g_state))); }

}  // namespace

void SeedRandom(unsigned seed) {
    g_state.store(SeedFor(seed));
    g_seeded.store(true);
}

int Random15() {
    if (!g_seeded.load(std::memory_order_acquire)) {
        bool expected = false;
        uint64_t start = SeedFor(unsigned(std::time(nullptr)));
        uint64_t zero = 0;
        if (g_seeded.compare_exchange_strong(expected, true)) g_state.compare_exchange_strong(zero, start);
    }
    // SplitMix64: one atomic step per number, so concurrent callers never share a value.
    const uint64_t s = g_state.fetch_add(kGolden) + kGolden;
    // Shifting the 64-bit mix right by 49 leaves its top 15 bits, so the result is always in
    // 0..32767.
    return int(Mix(s) >> 49);
}

}  // namespace tav
