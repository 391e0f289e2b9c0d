// Little-endian integer helpers of the tunnel's wire formats.
#pragma once

#include <cstdint>
#include <vector>

namespace korvel::kcptun::le {

// Each byte is widened before its shift, so the top one never lands in a signed int. Bytes 78 56
// 34 12 give 0x12345678 on any host.
inline uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Append32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; i++) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace korvel::kcptun::le
