#pragma once
// Pseudo-random numbers in 0..32767, the range callers compare against r / 32767.0.
// The generator's state belongs to the library copy it is linked into (glibc's rand()
// has one state per process, which every loaded copy of an engine library would share).

namespace tav {

constexpr int kRandMax = 32767;

// Seeds this copy's generator. The seed is mixed with the address of the copy's state,
// so copies seeded in the same second still differ; within one copy the same seed gives
// the same sequence again.
void SeedRandom(unsigned seed);
int Random15();  // 0..32767, thread-safe

}  // namespace tav
