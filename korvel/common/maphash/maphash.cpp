#include "korvel/common/maphash/maphash.h"

#include <random>

namespace korvel::maphash {

uint64_t MakeSeed() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t s = 0;
  while (s == 0) s = gen();
  return s;
}

}  // namespace korvel::maphash
