// ChaCha with a round count (8 here; 20 checks it against RFC 8439), HChaCha, and the RFC 8439 AEAD over them,
// whose Poly1305 is libsodium's.
#include <openssl/crypto.h>
#include <sodium.h>

#include "korvel/transport/shadowsocks/engine/ciphers/blocks.h"
#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"

namespace korvel::shadowsocks::ciphers {
namespace chacha_detail {

using blocks::load32le;
using blocks::rol32;
using blocks::store32le;

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Each assignment feeds the next, so the order is part of the algorithm. The steps use only
// addition, xor and fixed rotations, with no lookups that depend on the data.
inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b, d ^= a, d = rol32(d, 16);
  c += d, b ^= c, b = rol32(b, 12);
  a += b, d ^= a, d = rol32(d, 8);
  c += d, b ^= c, b = rol32(b, 7);
}

// Lays out the sixteen words: constants in 0 to 3, key in 4 to 11, counter in 12, nonce in 13 to
// 15. HChaCha uses the same layout but passes the first four nonce bytes as the counter.
void setup(uint32_t s[16], const uint8_t key[32], uint32_t counter, const uint8_t nonce[12]) {
  for (int i = 0; i < 4; ++i) s[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) s[4 + i] = load32le(key + 4 * i);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = load32le(nonce + 4 * i);
}

// XORs the key stream from block `counter` on into out.
void xorStream(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, int rounds, const uint8_t* in,
               size_t n, uint8_t* out) {
  uint32_t s[16], x[16];
  uint8_t ks[64];
  setup(s, key, counter, nonce);
  for (size_t at = 0; at < n; at += 64) {
    ChaChaBlock(x, s, rounds);
    for (int i = 0; i < 16; ++i) store32le(ks + 4 * i, x[i]);
    // The last block may be short and the rest of its key stream is dropped: 100 bytes take one
    // full block and 36 bytes of the next.
    const size_t m = n - at < 64 ? n - at : 64;
    for (size_t i = 0; i < m; ++i) out[at + i] = in[at + i] ^ ks[i];
    // The counter is one 32-bit word, so overflow wraps to zero and does not carry into the nonce
    // words.
    ++s[12];
  }
  blocks::Wipe(s, sizeof s);
  blocks::Wipe(x, sizeof x);
  blocks::Wipe(ks, sizeof ks);
}

void tag(const uint8_t key[32], const uint8_t nonce[12], int rounds, const uint8_t* cipher, size_t n,
         uint8_t out[16]) {
  uint8_t polyKey[64] = {};
  // Xoring the zeroed buffer with block 0 leaves the bare key stream, whose first 32 bytes become
  // the one-time Poly1305 key. That is why the text itself is encrypted from counter 1.
  xorStream(key, nonce, 0, rounds, polyKey, 64, polyKey);
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, polyKey);
  crypto_onetimeauth_poly1305_update(&st, cipher, n);
  static const uint8_t pad[16] = {};
  // Pads the ciphertext to a 16-byte boundary before the lengths: 20 bytes get 12 zeros, and a
  // multiple of 16 gets none.
  if (n % 16) crypto_onetimeauth_poly1305_update(&st, pad, 16 - n % 16);
  uint8_t lens[16] = {};
  // The lengths count bytes here, not bits as in GCM. The first eight bytes stay zero for the
  // absent associated data.
  blocks::store64le(lens + 8, n);
  crypto_onetimeauth_poly1305_update(&st, lens, 16);
  crypto_onetimeauth_poly1305_final(&st, out);
  blocks::Wipe(polyKey, sizeof polyKey);
  blocks::Wipe(&st, sizeof st);
}

// ChaCha-Poly1305 of RFC 8439 with the round count given; an extended nonce first makes its HChaCha subkey.
class chachaPoly final : public shadowaead::AEAD {
 public:
  // Reads 32 bytes whatever the span's size, so the length must be checked beforehand, as
  // NewChachaPoly1305 does.
  chachaPoly(std::span<const uint8_t> key, int rounds, bool extended) : rounds_(rounds), extended_(extended) {
    std::memcpy(key_, key.data(), 32);
  }
  ~chachaPoly() override { blocks::Wipe(key_, sizeof key_); }
  size_t NonceSize() const override { return extended_ ? 24 : 12; }
  size_t Overhead() const override { return 16; }

  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> plain) override {
    uint8_t key[32], n12[12];
    keyAndNonce(nonce, key, n12);
    xorStream(key, n12, 1, rounds_, plain.data(), plain.size(), dst);
    // The tag covers the ciphertext, so it is computed from dst after encryption and written right
    // behind it. dst needs plain.size() + 16 bytes.
    tag(key, n12, rounds_, dst, plain.size(), dst + plain.size());
    blocks::Wipe(key, sizeof key);
  }
  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> sealed) override {
    if (sealed.size() < 16) return false;
    const size_t n = sealed.size() - 16;
    uint8_t key[32], n12[12], want[16];
    keyAndNonce(nonce, key, n12);
    tag(key, n12, rounds_, sealed.data(), n, want);
    const bool ok = CRYPTO_memcmp(want, sealed.data() + n, 16) == 0;
    // Poly1305 runs over the ciphertext, so the check can come before decryption, and dst stays
    // unwritten when the tag is wrong.
    if (ok) xorStream(key, n12, 1, rounds_, sealed.data(), n, dst);
    blocks::Wipe(key, sizeof key);
    return ok;
  }

 private:
  void keyAndNonce(const uint8_t* nonce, uint8_t key[32], uint8_t n12[12]) const {
    if (!extended_) {
      std::memcpy(key, key_, 32);
      std::memcpy(n12, nonce, 12);
      return;
    }
    // The first 16 nonce bytes go into the subkey. The last 8 become bytes 4 to 11 of the inner
    // nonce behind four zero bytes, so all 24 affect the result.
    auto sub = HChaCha(std::span<const uint8_t, 32>(key_, 32), std::span<const uint8_t, 16>(nonce, 16), rounds_);
    std::memcpy(key, sub.data(), 32);
    blocks::Wipe(sub.data(), sub.size());
    std::memset(n12, 0, 4);
    std::memcpy(n12 + 4, nonce + 16, 8);
  }

  uint8_t key_[32];
  int rounds_;
  bool extended_;
};

}  // namespace chacha_detail

void ChaChaBlock(uint32_t out[16], const uint32_t in[16], int rounds, bool feedForward) {
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  // Each pass is a column round followed by a diagonal round, so the count moves in twos. An odd
  // count is rounded up: 7 would run 8 rounds.
  for (int r = 0; r < rounds; r += 2) {
    chacha_detail::quarter(x[0], x[4], x[8], x[12]);
    chacha_detail::quarter(x[1], x[5], x[9], x[13]);
    chacha_detail::quarter(x[2], x[6], x[10], x[14]);
    chacha_detail::quarter(x[3], x[7], x[11], x[15]);
    chacha_detail::quarter(x[0], x[5], x[10], x[15]);
    chacha_detail::quarter(x[1], x[6], x[11], x[12]);
    chacha_detail::quarter(x[2], x[7], x[8], x[13]);
    chacha_detail::quarter(x[3], x[4], x[9], x[14]);
  }
  // Adding the input back keeps the permutation from being run backwards from its output. HChaCha
  // turns this off and outputs only part of the state.
  for (int i = 0; i < 16; ++i) out[i] = feedForward ? x[i] + in[i] : x[i];
}

std::array<uint8_t, 32> HChaCha(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce, int rounds) {
  uint32_t s[16], x[16];
  chacha_detail::setup(s, key.data(), blocks::load32le(nonce.data()), nonce.data() + 4);
  ChaChaBlock(x, s, rounds, false);
  std::array<uint8_t, 32> out;
  // The subkey is made of words 0 to 3 and 12 to 15, the places that held the constants and the
  // nonce. The words that started as key material are not output.
  for (int i = 0; i < 4; ++i) {
    blocks::store32le(out.data() + 4 * i, x[i]);
    blocks::store32le(out.data() + 16 + 4 * i, x[12 + i]);
  }
  blocks::Wipe(s, sizeof s);
  blocks::Wipe(x, sizeof x);
  return out;
}

Result<AEADPtr> NewChachaPoly1305(std::span<const uint8_t> key, int rounds, bool extendedNonce) {
  if (key.size() != 32) return Fail(shadowaead::KeySizeError(32));
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Fail(Error("libsodium: initialisation failed"));
  return std::make_unique<chacha_detail::chachaPoly>(key, rounds, extendedNonce);
}
Result<AEADPtr> NewChacha8Poly1305(std::span<const uint8_t> key) { return NewChachaPoly1305(key, 8, false); }
Result<AEADPtr> NewXChacha8Poly1305(std::span<const uint8_t> key) { return NewChachaPoly1305(key, 8, true); }

}  // namespace korvel::shadowsocks::ciphers
