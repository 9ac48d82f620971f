#pragma once
// Pseudo-random numbers in 0..32767, the range callers compare against r / 32767.0.

namespace tav {

constexpr int kRandMax = 32767;

void SeedRandom(unsigned seed);
int Random15();  // 0..32767, thread-safe

}  // namespace tav
