// What the engine's AEADs share: byte order helpers, one AES round in software (AEGIS and Deoxys are built on
// it), the GF(2^128) multiply of GHASH (GCM; POLYVAL of GCM-SIV is the same field byte-reversed), and GCM over any
// 16-byte block function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace korvel::shadowsocks::ciphers::blocks {

inline uint32_t load32le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t load64be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
inline void store64be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline void store64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint32_t rol32(uint32_t v, int n) { return n == 0 ? v : (v << n) | (v >> (32 - n)); }
inline uint32_t ror32(uint32_t v, int n) { return rol32(v, (32 - n) & 31); }

struct Block {
  uint8_t b[16];
};
inline Block operator^(const Block& x, const Block& y) {
  Block r;
  for (int i = 0; i < 16; ++i) r.b[i] = x.b[i] ^ y.b[i];
  return r;
}
inline Block operator&(const Block& x, const Block& y) {
  Block r;
  for (int i = 0; i < 16; ++i) r.b[i] = x.b[i] & y.b[i];
  return r;
}
inline Block blockOf(const uint8_t* p) {
  Block r;
  std::memcpy(r.b, p, 16);
  return r;
}

// SubBytes, ShiftRows, MixColumns, then the round key added: AES's middle round.
Block AESRound(const Block& in, const Block& roundKey);

// GHASH of one key H: Update folds whole 16-byte blocks (the last one zero-padded) into the accumulator.
class GHash {
 public:
  explicit GHash(const uint8_t h[16]);
  ~GHash();
  void Update(const uint8_t* data, size_t n);
  void UpdateBlock(const uint8_t block[16]);
  void Sum(uint8_t out[16]) const;

 private:
  void mul();
  uint64_t hh_[16], hl_[16];
  uint8_t y_[16] = {};
};

// GCM (96-bit nonces, 16-byte tags, no associated data) over a block function.
using BlockFn = std::function<void(const uint8_t in[16], uint8_t out[16])>;
void GCMSeal(const BlockFn& enc, const uint8_t* nonce12, const uint8_t* plain, size_t n, uint8_t* dst);
bool GCMOpen(const BlockFn& enc, const uint8_t* nonce12, const uint8_t* sealed, size_t n, uint8_t* dst);

// Clears key material in a way the optimiser keeps.
void Wipe(void* p, size_t n);

}  // namespace korvel::shadowsocks::ciphers::blocks
