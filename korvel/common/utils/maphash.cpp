#include "korvel/common/utils/maphash.h"

#include <cstring>
#include <sys/random.h>

namespace korvel::utils {
namespace {

struct Seed {
  uint64_t k0 = 0, k1 = 0;
  Seed() {
    // Never the zero key: redraw in the (practically impossible) case.
    while (k0 == 0 && k1 == 0) {
      uint64_t buf[2];
      size_t got = 0;
      while (got < sizeof buf) {
        auto n = getrandom(reinterpret_cast<char*>(buf) + got, sizeof buf - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
      }
      k0 = buf[0];
      k1 = buf[1];
    }
  }
};

const Seed& seed() {
  static const Seed s;
  return s;
}

// Drawn during start-up, before any task hashes.
[[maybe_unused]] const Seed& startupSeed = seed();

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

inline uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// SipHash-2-4: keyed, so that hashes of attacker-chosen source addresses do not cluster.
uint64_t sipHash(uint64_t k0, uint64_t k1, std::string_view s) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = load64(p + i);
    v3 ^= m;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t b = static_cast<uint64_t>(n) << 56;
  for (size_t j = 0; i + j < n; ++j) b |= static_cast<uint64_t>(p[i + j]) << (8 * j);
  v3 ^= b;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) sipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

uint64_t MapHash(std::string_view s) {
  const auto& k = seed();
  return sipHash(k.k0, k.k1, s);
}

std::array<uint8_t, 8> GlobalID(std::string_view s) {
  uint64_t h = MapHash(s);
  std::array<uint8_t, 8> out;
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return out;
}

}  // namespace korvel::utils
