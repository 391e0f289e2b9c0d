// Seeded 64-bit hashing of comparable values for the concurrent map: a random non-zero seed per table and a
// fast byte hash, so that keys placed in one table say nothing about their place in the next.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvel::maphash {

// A random 64-bit seed; never 0.
uint64_t MakeSeed();

namespace detail {

inline uint64_t mix(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

}  // namespace detail

// Hash of a byte string under a seed (a multiply-and-fold mixer over 16-byte strides).
inline uint64_t Bytes(uint64_t seed, const void* data, size_t n) {
  using namespace detail;
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t s = seed ^ kP0;
  uint64_t a, b;
  if (n <= 16) {
    if (n >= 4) {
      a = (read32(p) << 32) | read32(p + ((n >> 3) << 2));
      b = (read32(p + n - 4) << 32) | read32(p + n - 4 - ((n >> 3) << 2));
    } else if (n > 0) {
      a = (uint64_t(p[0]) << 16) | (uint64_t(p[n >> 1]) << 8) | p[n - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    size_t i = n;
    uint64_t s1 = s, s2 = s;
    while (i > 48) {
      s = mix(read64(p) ^ kP1, read64(p + 8) ^ s);
      s1 = mix(read64(p + 16) ^ kP2, read64(p + 24) ^ s1);
      s2 = mix(read64(p + 32) ^ kP0, read64(p + 40) ^ s2);
      p += 48;
      i -= 48;
    }
    s ^= s1 ^ s2;
    while (i > 16) {
      s = mix(read64(p) ^ kP1, read64(p + 8) ^ s);
      p += 16;
      i -= 16;
    }
    a = read64(p + i - 16);
    b = read64(p + i - 8);
  }
  return mix(kP1 ^ n, mix(a ^ kP1, b ^ s));
}

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

// The seeded hash of a comparable value: text by its bytes, values whose bytes are their identity by those
// bytes, everything else through its std::hash, mixed with the seed.
template <class T>
uint64_t Comparable(uint64_t seed, const T& v) {
  if constexpr (StringLike<T>) {
    std::string_view s(v);
    return Bytes(seed, s.data(), s.size());
  } else if constexpr (std::has_unique_object_representations_v<T>) {
    return Bytes(seed, &v, sizeof(T));
  } else {
    uint64_t h = static_cast<uint64_t>(std::hash<T>{}(v));
    return detail::mix(h ^ seed ^ detail::kP0, detail::kP1 ^ seed);
  }
}

}  // namespace korvel::maphash
