// Big-endian reading and writing of the TLS presentation language: fixed integers and length-prefixed vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::tls {

// Takes integers and byte runs off the front of a string_view, while the Put functions append the
// same forms to a string. Each read checks the remaining length first and returns false when too
// little is left. Bytes and Vec copy nothing: their results point into the caller's buffer, which
// must outlive them.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Empty() const { return s_.empty(); }
  size_t Left() const { return s_.size(); }
  bool U8(uint8_t& v) {
    if (s_.size() < 1) return false;
    v = static_cast<uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (s_.size() < 2) return false;
    // The uint8_t casts stop a signed char of 0x80 or more from spreading its sign into the upper
    // bits.
    v = static_cast<uint16_t>(static_cast<uint8_t>(s_[0]) << 8 | static_cast<uint8_t>(s_[1]));
    s_.remove_prefix(2);
    return true;
  }
  bool U24(uint32_t& v) {
    if (s_.size() < 3) return false;
    v = static_cast<uint32_t>(static_cast<uint8_t>(s_[0])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s_[1])) << 8 |
        static_cast<uint8_t>(s_[2]);
    s_.remove_prefix(3);
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t a, b;
    // With three bytes left, the first read succeeds and consumes two before the second fails, so
    // a false result can leave the reader moved.
    if (!U16(a) || !U16(b)) return false;
    v = static_cast<uint32_t>(a) << 16 | b;
    return true;
  }
  bool Bytes(size_t n, std::string_view& out) {
    if (s_.size() < n) return false;
    out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  // A vector with a length prefix of lenBytes (1, 2 or 3).
  bool Vec(size_t lenBytes, std::string_view& out) {
    uint32_t n = 0;
    if (lenBytes == 1) {
      uint8_t v;
      if (!U8(v)) return false;
      n = v;
    } else if (lenBytes == 2) {
      uint16_t v;
      if (!U16(v)) return false;
      n = v;
    } else if (!U24(n)) {
      return false;
    }
    // For lenBytes 2, the bytes 00 03 61 62 63 give n = 3 and out = "abc". The prefix is already
    // consumed if the body turns out short.
    return Bytes(n, out);
  }

 private:
  std::string_view s_;
};

inline void PutU8(std::string& s, unsigned v) { s.push_back(static_cast<char>(v)); }
// Only the low 16 bits are written: 0x1234 becomes 12 34.
inline void PutU16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
inline void PutU24(std::string& s, size_t v) {
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
inline void PutU32(std::string& s, uint32_t v) {
  PutU16(s, v >> 16);
  PutU16(s, v & 0xffff);
}
// The body must fit its prefix, at most 255, 65535 or 16777215 bytes, because only the low bytes
// of its size are written.
inline void PutVec(std::string& s, size_t lenBytes, std::string_view body) {
  if (lenBytes == 1) PutU8(s, static_cast<unsigned>(body.size()));
  else if (lenBytes == 2) PutU16(s, static_cast<unsigned>(body.size()));
  else PutU24(s, body.size());
  s.append(body);
}

}  // namespace korvel::tls
