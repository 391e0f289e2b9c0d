// What the 2022-edition fuzz targets share: the method table's pick, fixed keys and clock, big-endian fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/common/base/base64.h"
#include "korvel/transport/shadowsocks/engine/ss2022.h"

namespace korvel::ssfuzz {

constexpr size_t kTag = 16;
constexpr int64_t kNow = 1766000000;

inline const shadowsocks::ss2022::Kind& kindFor(uint8_t mode) {
  const auto kinds = shadowsocks::ss2022::Kinds();
  return kinds[(mode & 7) % kinds.size()];
}

inline shadowsocks::engine::Clock fixedClock() {
  return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
}

// The standard base64 of n bytes of `fill`: a key of that length.
inline std::string key64(size_t n, uint8_t fill) {
  const std::vector<uint8_t> k(n, fill);
  return EncodeBase64(k, Base64::Std);
}

inline void putBE(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint64_t getBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace korvel::ssfuzz
