#include "platform/Random.h"

#include <cstdlib>

namespace tav {

// glibc's rand() is locked internally and reaches 2^31-1; keep its low 15 bits.
void SeedRandom(unsigned seed) { std::srand(seed); }

int Random15() { return std::rand() & kRandMax; }

}  // namespace tav
