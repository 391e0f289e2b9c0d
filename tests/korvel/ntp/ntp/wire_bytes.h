// Big-endian 64-bit fields of an NTP message, for tests that read or forge one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::ntp::ntp::test {

inline uint64_t get64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

inline void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace korvel::ntp::ntp::test
