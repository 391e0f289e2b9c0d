/*
 * Draws hash seeds from a 64-bit Mersenne Twister engine, redrawing until one is non-zero.
 */
#include "korvel/common/maphash/maphash.h"

#include <random>

#include "korvel/common/base/thread_rng.h"

namespace korvel::maphash {

uint64_t MakeSeed() {
  auto& gen = ThreadEngine<std::mt19937_64>();
  uint64_t s = 0;
  while (s == 0) s = gen();
  return s;
}

}  // namespace korvel::maphash
