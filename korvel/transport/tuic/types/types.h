// What both TUIC versions share: the UDP relay mode and the byte source their command readers take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "korvel/common/base/error.h"

namespace korvel::tuic {

// 0 carries UDP packets on unidirectional streams, 1 as QUIC datagrams.
using UdpRelayMode = uint8_t;
inline constexpr UdpRelayMode UdpRelayModeQuic = 0;
inline constexpr UdpRelayMode UdpRelayModeNative = 1;

// The readers' byte source: a window of bytes read front to back. A read past its end fails with ErrEOF when
// nothing was left, ErrUnexpectedEOF when some was.
class BufferedReader {
 public:
  explicit BufferedReader(std::span<const uint8_t> b) : b_(b) {}
  Result<uint8_t> ReadByte();
  Error ReadFull(std::span<uint8_t> out);
  Result<uint16_t> ReadUint16();
  Result<uint32_t> ReadUint32();
  size_t Consumed() const { return pos_; }
  size_t Remaining() const { return b_.size() - pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace korvel::tuic
