// Deoxys-II-256-128: the nonce-misuse-resistant mode over the tweakable block cipher Deoxys-BC-384 (AES rounds
// keyed by a 384-bit tweakey: the tweak and the 256-bit key), 120-bit nonce, 128-bit tag, no associated data.
#include <openssl/crypto.h>

#include "korvel/transport/shadowsocks/engine/ciphers/blocks.h"
#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"

namespace korvel::shadowsocks::ciphers {
namespace deoxys_detail {

using blocks::Block;

constexpr int kRounds = 16;
constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                        0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};
constexpr uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};

// Byte i of the result is byte kH[i] of the input, so byte 0 comes from byte 1.
Block permute(const Block& in) {
  Block out;
  for (int i = 0; i < 16; ++i) out.b[i] = in.b[kH[i]];
  return out;
}
// Shifts left and feeds bit 7 xor bit 5 into bit 0: 0x80 gives 0x01 and 0x20 gives 0x41.
uint8_t lfsr2(uint8_t x) { return static_cast<uint8_t>(x << 1 | (((x >> 7) ^ (x >> 5)) & 1)); }
// The inverse of lfsr2: a right shift with bit 0 xor bit 6 fed into bit 7, so 0x01 gives 0x80 and
// 0x41 gives 0x20.
uint8_t lfsr3(uint8_t x) { return static_cast<uint8_t>(x >> 1 | (((x << 7) ^ (x << 1)) & 0x80)); }

// The key's share of every subtweakey (TK2, TK3 and the round constant), made once per key.
struct keySchedule {
  Block k[kRounds + 1];
  explicit keySchedule(const uint8_t key[32]) {
    // The second half of the key is TK2 and the first half TK3. They go through different LFSRs,
    // so the halves cannot be swapped.
    Block tk2 = blocks::blockOf(key + 16), tk3 = blocks::blockOf(key);
    for (int i = 0; i <= kRounds; ++i) {
      Block rc = {};
      rc.b[0] = 1, rc.b[1] = 2, rc.b[2] = 4, rc.b[3] = 8;
      rc.b[4] = rc.b[5] = rc.b[6] = rc.b[7] = kRcon[i];
      k[i] = tk2 ^ tk3 ^ rc;
      for (auto& b : tk2.b) b = lfsr2(b);
      for (auto& b : tk3.b) b = lfsr3(b);
      tk2 = permute(tk2);
      tk3 = permute(tk3);
    }
  }
  ~keySchedule() { blocks::Wipe(k, sizeof k); }

  // The tweak is the third tweakey word: it is permuted once before each round but passes no LFSR,
  // so it can be mixed with the stored k[i] on the fly. No inverse exists because sealing and
  // opening both run the cipher forwards.
  Block Encrypt(const Block& tweak, const Block& in) const {
    Block tk1 = tweak;
    Block s = in ^ tk1 ^ k[0];
    for (int i = 1; i <= kRounds; ++i) {
      tk1 = permute(tk1);
      s = blocks::AESRound(s, tk1 ^ k[i]);
    }
    return s;
  }
};

// The tweak of block i under a 4-bit prefix: prefix || i, 128 bits big-endian.
Block counterTweak(uint8_t prefix, uint64_t i) {
  Block t = {};
  blocks::store64be(t.b + 8, i);
  t.b[0] = static_cast<uint8_t>(prefix << 4);
  return t;
}

class deoxysII final : public shadowaead::AEAD {
 public:
  // Reads 32 bytes without looking at the span's length; NewDeoxysII256 refuses other sizes first.
  explicit deoxysII(std::span<const uint8_t> key) : ks_(key.data()) {}
  size_t NonceSize() const override { return 15; }
  size_t Overhead() const override { return 16; }

  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> plain) override {
    // The tag comes first because crypt takes its tweak from it; it also reads all of plain before
    // dst is written.
    const Block tag = makeTag(nonce, plain.data(), plain.size());
    crypt(tag, nonce, plain.data(), dst, plain.size());
    std::memcpy(dst + plain.size(), tag.b, 16);
  }
  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> sealed) override {
    if (sealed.size() < 16) return false;
    const size_t n = sealed.size() - 16;
    const Block tag = blocks::blockOf(sealed.data() + n);
    crypt(tag, nonce, sealed.data(), dst, n);
    // The tag covers the plaintext, so dst has to be decrypted before it can be checked, and is
    // wiped when the check fails.
    const Block want = makeTag(nonce, dst, n);
    if (CRYPTO_memcmp(tag.b, want.b, 16) == 0) return true;
    blocks::Wipe(dst, n);
    return false;
  }

 private:
  Block makeTag(const uint8_t* nonce, const uint8_t* m, size_t n) const {
    Block auth = {};
    uint64_t i = 0;
    for (; n >= 16; m += 16, n -= 16, ++i) auth = auth ^ ks_.Encrypt(counterTweak(0x0, i), blocks::blockOf(m));
    // A 20-byte message leaves n = 4 here: last.b[4] becomes 0x80 and the block is number 1 under
    // prefix 4. Whole blocks get no padding block, and an empty message leaves auth zero.
    if (n > 0) {
      Block last = {};
      std::memcpy(last.b, m, n);
      last.b[n] = 0x80;
      auth = auth ^ ks_.Encrypt(counterTweak(0x4, i), last);
    }
    Block t = {};
    // Prefix 1 in the top nibble, then the 15 nonce bytes, keeps this tweak apart from the message
    // blocks' prefixes 0 and 4.
    t.b[0] = 0x10;
    std::memcpy(t.b + 1, nonce, 15);
    return ks_.Encrypt(t, auth);
  }
  // Block j is xored with E(tweak = (tag | 1 << 127) ^ j, 0^8 || nonce).
  void crypt(const Block& tag, const uint8_t* nonce, const uint8_t* in, uint8_t* out, size_t n) const {
    Block base = tag;
    // The set top bit keeps keystream tweaks apart from those of makeTag, whose prefixes are 0, 1
    // and 4.
    base.b[0] |= 0x80;
    Block msg = {};
    std::memcpy(msg.b + 1, nonce, 15);
    for (uint64_t j = 0; n > 0; ++j) {
      Block t = base;
      uint8_t ctr[8];
      blocks::store64be(ctr, j);
      for (int b = 0; b < 8; ++b) t.b[8 + b] ^= ctr[b];
      const Block ks = ks_.Encrypt(t, msg);
      const size_t m = n < 16 ? n : 16;
      for (size_t b = 0; b < m; ++b) out[b] = in[b] ^ ks.b[b];
      in += m, out += m, n -= m;
    }
  }

  keySchedule ks_;
};

}  // namespace deoxys_detail

Result<AEADPtr> NewDeoxysII256(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(shadowaead::KeySizeError(32));
  return std::make_unique<deoxys_detail::deoxysII>(key);
}

}  // namespace korvel::shadowsocks::ciphers
