#include "korvel/transport/tuic/types/types.h"

#include <cstring>

namespace korvel::tuic {

Result<uint8_t> BufferedReader::ReadByte() {
  if (pos_ >= b_.size()) return Fail(ErrEOF());
  return b_[pos_++];
}

Error BufferedReader::ReadFull(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (Remaining() < out.size()) {
    Error e = Remaining() == 0 ? ErrEOF() : ErrUnexpectedEOF();
    pos_ = b_.size();
    return e;
  }
  std::memcpy(out.data(), b_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

Result<uint16_t> BufferedReader::ReadUint16() {
  uint8_t b[2];
  if (auto e = ReadFull(b)) return Fail(e);
  return uint16_t(b[0] << 8 | b[1]);
}

Result<uint32_t> BufferedReader::ReadUint32() {
  uint8_t b[4];
  if (auto e = ReadFull(b)) return Fail(e);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace korvel::tuic
