// The 7-byte frame header of a session and its commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvel::anytls::session {

// The values travel as the first header byte, so both ends must agree on them.
enum Cmd : uint8_t {
  Pad = 0,
  Open = 1,
  Data = 2,
  Finish = 3,
  ClientSettings = 4,
  Alert = 5,
  PaddingUpdate = 6,
  OpenResult = 7,
  Ping = 8,
  Pong = 9,
  ServerSettings = 10,
};

inline constexpr size_t HeaderSize = 7;
inline constexpr size_t MaxPayload = 65535;

struct rawHeader {
  std::array<uint8_t, HeaderSize> b{};
  uint8_t Cmd() const { return b[0]; }
  // Big-endian; each byte is widened first, because shifting a promoted int by 24 could reach its
  // sign bit.
  uint32_t StreamID() const { return uint32_t{b[1]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 8 | b[4]; }
  uint16_t Length() const { return static_cast<uint16_t>(b[5] << 8 | b[6]); }
};

// Writes one header at p.
inline void putHeader(std::byte* p, uint8_t cmd, uint32_t id, uint16_t len) {
  // The caller provides HeaderSize writable bytes. Each conversion keeps the low eight bits, so id
  // 258 is written as 0, 0, 1, 2.
  p[0] = std::byte{cmd};
  p[1] = std::byte(id >> 24);
  p[2] = std::byte(id >> 16);
  p[3] = std::byte(id >> 8);
  p[4] = std::byte(id);
  p[5] = std::byte(len >> 8);
  p[6] = std::byte(len);
}

}  // namespace korvel::anytls::session
