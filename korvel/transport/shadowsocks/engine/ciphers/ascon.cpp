// Ascon-128 and Ascon-128a (version 1.2): the 320-bit permutation in a duplex of 64 or 128-bit rate, 128-bit
// key, nonce and tag, no associated data (so only its domain bit is absorbed).
#include <openssl/crypto.h>

#include "korvel/transport/shadowsocks/engine/ciphers/blocks.h"
#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"

namespace korvel::shadowsocks::ciphers {
namespace ascon_detail {

using blocks::load64be;
using blocks::store64be;

inline uint64_t ror(uint64_t x, int n) { return x >> n | x << (64 - n); }

struct state {
  uint64_t x[5];
  void permute(int rounds) {
    for (int r = 12 - rounds; r < 12; ++r) {
      x[2] ^= static_cast<uint64_t>(0xf0 - r * 0x0f);
      x[0] ^= x[4], x[4] ^= x[3], x[2] ^= x[1];
      uint64_t t[5];
      for (int i = 0; i < 5; ++i) t[i] = ~x[i] & x[(i + 1) % 5];
      for (int i = 0; i < 5; ++i) x[i] ^= t[(i + 1) % 5];
      x[1] ^= x[0], x[0] ^= x[4], x[3] ^= x[2], x[2] = ~x[2];
      x[0] ^= ror(x[0], 19) ^ ror(x[0], 28);
      x[1] ^= ror(x[1], 61) ^ ror(x[1], 39);
      x[2] ^= ror(x[2], 1) ^ ror(x[2], 6);
      x[3] ^= ror(x[3], 10) ^ ror(x[3], 17);
      x[4] ^= ror(x[4], 7) ^ ror(x[4], 41);
    }
  }
};

// Rate in bytes (8 or 16), the rounds of the inner permutation (6 or 8) and the IV word.
template <size_t Rate, int B, uint64_t IV>
class ascon final : public shadowaead::AEAD {
 public:
  explicit ascon(std::span<const uint8_t> key) : k0_(load64be(key.data())), k1_(load64be(key.data() + 8)) {}
  ~ascon() override {
    blocks::Wipe(&k0_, sizeof k0_);
    blocks::Wipe(&k1_, sizeof k1_);
  }
  size_t NonceSize() const override { return 16; }
  size_t Overhead() const override { return 16; }

  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> plain) override {
    state s = start(nonce);
    run(s, plain.data(), dst, plain.size(), true);
    finish(s, dst + plain.size());
  }
  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> sealed) override {
    if (sealed.size() < 16) return false;
    const size_t n = sealed.size() - 16;
    uint8_t tag[16], want[16];
    std::memcpy(tag, sealed.data() + n, 16);
    state s = start(nonce);
    run(s, sealed.data(), dst, n, false);
    finish(s, want);
    if (CRYPTO_memcmp(tag, want, 16) == 0) return true;
    blocks::Wipe(dst, n);
    return false;
  }

 private:
  state start(const uint8_t* nonce) const {
    state s{{IV, k0_, k1_, load64be(nonce), load64be(nonce + 8)}};
    s.permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    s.x[4] ^= 1;  // the domain bit after the (empty) associated data
    return s;
  }
  // The rate words take the text; the last block, whole or not, is padded with 0x80 and not permuted after.
  static void run(state& s, const uint8_t* in, uint8_t* out, size_t n, bool enc) {
    constexpr size_t words = Rate / 8;
    for (;;) {
      const size_t m = n < Rate ? n : Rate;
      uint8_t block[Rate] = {}, rate[Rate];
      if (m > 0) std::memcpy(block, in, m);
      for (size_t w = 0; w < words; ++w) store64be(rate + 8 * w, s.x[w]);
      for (size_t i = 0; i < m; ++i) out[i] = block[i] ^ rate[i];
      if (m < Rate) {
        // The text replaces (or is xored into) the rate's first m bytes, then the padding byte.
        for (size_t i = 0; i < m; ++i) rate[i] = enc ? rate[i] ^ block[i] : block[i];
        rate[m] ^= 0x80;
        for (size_t w = 0; w < words; ++w) s.x[w] = load64be(rate + 8 * w);
        blocks::Wipe(block, sizeof block);
        blocks::Wipe(rate, sizeof rate);
        return;
      }
      for (size_t w = 0; w < words; ++w) s.x[w] = enc ? s.x[w] ^ load64be(block + 8 * w) : load64be(block + 8 * w);
      s.permute(B);
      in += Rate, out += Rate, n -= Rate;
    }
  }
  void finish(state& s, uint8_t tag[16]) const {
    s.x[Rate / 8] ^= k0_;
    s.x[Rate / 8 + 1] ^= k1_;
    s.permute(12);
    store64be(tag, s.x[3] ^ k0_);
    store64be(tag + 8, s.x[4] ^ k1_);
    blocks::Wipe(&s, sizeof s);
  }

  uint64_t k0_, k1_;
};

}  // namespace ascon_detail

Result<AEADPtr> NewAscon128(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail(shadowaead::KeySizeError(16));
  return std::make_unique<ascon_detail::ascon<8, 6, 0x80400c0600000000ULL>>(key);
}

Result<AEADPtr> NewAscon128a(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail(shadowaead::KeySizeError(16));
  return std::make_unique<ascon_detail::ascon<16, 8, 0x80800c0800000000ULL>>(key);
}

}  // namespace korvel::shadowsocks::ciphers
