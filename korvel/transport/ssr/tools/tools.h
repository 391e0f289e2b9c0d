// Helpers of the ShadowsocksR layers: the digests and MACs, the xorshift128+ generator their padding rules
// draw from, the two random sources, and the pass-through base of their connection wrappers.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>

#include "korvel/common/net/conn.h"

namespace korvel::ssr::tools {

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data);
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data);

class XorShift128Plus {
 public:
  uint64_t Next();
  // Callers pass at least 16 bytes.
  void InitFromBin(std::span<const uint8_t> bin);
  void InitFromBinAndLength(std::span<const uint8_t> bin, size_t length);

 private:
  uint64_t s_[2] = {0, 0};
};

// Cryptographic random bytes.
void RandBytes(std::span<uint8_t> out);

// The general-purpose generator of one connection (or one outbound), seeded from the cryptographic source.
class Rand {
 public:
  Rand();
  // Uniform in 0..n-1; 0 when n is 0.
  uint64_t Intn(uint64_t n);
  // Uniform in [0, 1).
  double Float64();

 private:
  std::mt19937_64 g_;
};

// A connection wrapper that passes addresses, deadlines and closing through to the wrapped connection.
class WrapConn : public net::Conn {
 public:
  explicit WrapConn(net::ConnPtr c) : c_(std::move(c)) {}
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 protected:
  net::ConnPtr c_;
};

// Little- and big-endian stores and loads.
inline void PutLE16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void PutLE32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
inline void PutBE16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void PutBE32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i)); }
inline uint32_t LE16(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8; }
inline uint32_t LE32(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint32_t BE16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

}  // namespace korvel::ssr::tools
