#include "korvel/common/utils/maphash.h"

#include "korvel/common/maphash/maphash.h"

#include <sys/random.h>

namespace korvel::utils {
namespace {

struct Seed {
  uint64_t k = 0;
  Seed() {
    // Never the zero seed: redraw in the (practically impossible) case.
    while (k == 0) {
      uint64_t v = 0;
      if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) k = v;
    }
  }
};

const Seed& seed() {
  static const Seed s;
  return s;
}

// Drawn during start-up, before any task hashes.
[[maybe_unused]] const Seed& startupSeed = seed();

}  // namespace

uint64_t MapHash(std::string_view s) {
  return maphash::Bytes(seed().k, s.data(), s.size());
}

std::array<uint8_t, 8> GlobalID(std::string_view s) {
  uint64_t h = MapHash(s);
  std::array<uint8_t, 8> out;
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return out;
}

}  // namespace korvel::utils
