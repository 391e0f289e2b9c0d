// AEGIS-128L and AEGIS-256 (the CFRG draft), 128-bit tags, no associated data: a state of eight or six AES
// blocks updated by AES rounds, the key stream taken from it block by block.
#include <openssl/crypto.h>

#include <algorithm>

#include "korvel/transport/shadowsocks/engine/ciphers/blocks.h"
#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"

namespace korvel::shadowsocks::ciphers {
namespace aegis_detail {

using blocks::AESRound;
using blocks::Block;
using blocks::blockOf;

const Block kC0 = {{0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d, 0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62}};
const Block kC1 = {{0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1, 0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd}};

// With no associated data the first eight bytes stay zero, and the message length in bits goes
// little-endian into the last eight. A 5-byte message gives 40, so byte 8 is 0x28 and the rest are
// zero.
Block lengths(size_t msgLen) {
  Block b = {};
  blocks::store64le(b.b + 8, uint64_t{msgLen} * 8);
  return b;
}

// AEGIS-128L: 32-byte rate.
struct state128L {
  Block s[8];
  void update(const Block& m0, const Block& m1) {
    // The loop runs from the top down so that s[i - 1] still holds its old value when s[i] is
    // computed. s[7] is overwritten first, yet s[0] needs its old value at the end, hence the
    // copy.
    const Block t7 = s[7];
    for (int i = 7; i > 0; --i) s[i] = AESRound(s[i - 1], s[i]);
    s[0] = AESRound(t7, s[0]);
    s[0] = s[0] ^ m0;
    s[4] = s[4] ^ m1;
  }
  void init(const uint8_t* key, const uint8_t* nonce) {
    const Block k = blockOf(key), n = blockOf(nonce);
    s[0] = k ^ n, s[1] = kC1, s[2] = kC0, s[3] = kC1, s[4] = k ^ n, s[5] = k ^ kC0, s[6] = k ^ kC1, s[7] = k ^ kC0;
    // Ten updates mix key and nonce through all eight blocks before any key stream is taken; the
    // nonce goes in at s[0] and the key at s[4].
    for (int i = 0; i < 10; ++i) update(n, k);
  }
  void keystream(Block& z0, Block& z1) const {
    z0 = s[6] ^ s[1] ^ (s[2] & s[3]);
    z1 = s[2] ^ s[5] ^ (s[6] & s[7]);
  }
  // Encrypts (enc) or decrypts n <= 32 bytes, absorbing the plaintext.
  void step(const uint8_t* in, uint8_t* out, size_t n, bool enc) {
    Block z0, z1;
    keystream(z0, z1);
    // p starts at zero, so a short final step absorbs its plaintext padded with zeros. For n = 8,
    // bytes 8 to 31 of p remain zero.
    uint8_t z[32], p[32] = {};
    std::memcpy(z, z0.b, 16);
    std::memcpy(z + 16, z1.b, 16);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t o = in[i] ^ z[i];
      // Both directions must absorb the plaintext, or sealing and opening would end in different
      // states and the tags would not match. in[i] is read before out[i] is written, so the two
      // buffers may be the same.
      p[i] = enc ? in[i] : o;
      out[i] = o;
    }
    update(blockOf(p), blockOf(p + 16));
    blocks::Wipe(z, sizeof z);
    blocks::Wipe(p, sizeof p);
  }
  static constexpr size_t kRate = 32;
  void finish(size_t msgLen, uint8_t tag[16]) {
    // The length block enters through s[2], and the same value feeds both message inputs for seven
    // rounds. The tag then folds s[0] to s[6]; s[7] is left out.
    const Block t = s[2] ^ lengths(msgLen);
    for (int i = 0; i < 7; ++i) update(t, t);
    Block r = s[0];
    for (int i = 1; i < 7; ++i) r = r ^ s[i];
    std::memcpy(tag, r.b, 16);
  }
};

// AEGIS-256: 16-byte rate.
struct state256 {
  Block s[6];
  void update(const Block& m) {
    const Block t5 = s[5];
    for (int i = 5; i > 0; --i) s[i] = AESRound(s[i - 1], s[i]);
    s[0] = AESRound(t5, s[0]) ^ m;
  }
  void init(const uint8_t* key, const uint8_t* nonce) {
    const Block k0 = blockOf(key), k1 = blockOf(key + 16), n0 = blockOf(nonce), n1 = blockOf(nonce + 16);
    s[0] = k0 ^ n0, s[1] = k1 ^ n1, s[2] = kC1, s[3] = kC0, s[4] = k0 ^ kC0, s[5] = k1 ^ kC1;
    // Four passes of four updates make sixteen, taking in each key half both alone and mixed with
    // its nonce half.
    for (int i = 0; i < 4; ++i) {
      update(k0);
      update(k1);
      update(k0 ^ n0);
      update(k1 ^ n1);
    }
  }
  void step(const uint8_t* in, uint8_t* out, size_t n, bool enc) {
    const Block z = s[1] ^ s[4] ^ s[5] ^ (s[2] & s[3]);
    uint8_t p[16] = {};
    for (size_t i = 0; i < n; ++i) {
      const uint8_t o = in[i] ^ z.b[i];
      p[i] = enc ? in[i] : o;
      out[i] = o;
    }
    update(blockOf(p));
    blocks::Wipe(p, sizeof p);
  }
  static constexpr size_t kRate = 16;
  void finish(size_t msgLen, uint8_t tag[16]) {
    const Block t = s[3] ^ lengths(msgLen);
    for (int i = 0; i < 7; ++i) update(t);
    // Unlike the 128L form, the length went in through s[3] and all six blocks are folded into the
    // tag.
    Block r = s[0];
    for (int i = 1; i < 6; ++i) r = r ^ s[i];
    std::memcpy(tag, r.b, 16);
  }
};

template <class State, size_t KeyLen>
class aegis final : public shadowaead::AEAD {
 public:
  // Copies KeyLen bytes without looking at the span's size, so callers must check it first, as the
  // two factories do. KeyLen also serves as the nonce length.
  explicit aegis(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), KeyLen); }
  ~aegis() override { blocks::Wipe(key_, sizeof key_); }
  size_t NonceSize() const override { return KeyLen; }
  size_t Overhead() const override { return 16; }

  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> plain) override {
    State st;
    st.init(key_, nonce);
    run(st, plain.data(), dst, plain.size(), true);
    // The tag depends on the state after the whole text is absorbed, so it comes last. dst needs
    // room for plain.size() + 16 bytes.
    st.finish(plain.size(), dst + plain.size());
    blocks::Wipe(&st, sizeof st);
  }
  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> sealed) override {
    if (sealed.size() < 16) return false;
    // Exactly 16 bytes is a valid sealed empty message: n is 0, run does nothing and only the tag
    // is checked.
    const size_t n = sealed.size() - 16;
    uint8_t tag[16], want[16];
    std::memcpy(tag, sealed.data() + n, 16);
    State st;
    st.init(key_, nonce);
    // The tag depends on the recovered plaintext, so decryption has to come before the check. dst
    // therefore holds unverified text until the comparison, and is wiped if that fails.
    run(st, sealed.data(), dst, n, false);
    st.finish(n, want);
    blocks::Wipe(&st, sizeof st);
    if (CRYPTO_memcmp(tag, want, 16) == 0) return true;
    blocks::Wipe(dst, n);
    return false;
  }

 private:
  static void run(State& st, const uint8_t* in, uint8_t* out, size_t n, bool enc) {
    // Only the last step can be short, which the zero padding in step relies on. With a rate of
    // 32, n = 40 gives steps of 32 and 8 bytes.
    for (size_t at = 0; at < n; at += State::kRate) st.step(in + at, out + at, std::min(State::kRate, n - at), enc);
  }
  uint8_t key_[KeyLen];
};

}  // namespace aegis_detail

Result<AEADPtr> NewAEGIS128L(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail(shadowaead::KeySizeError(16));
  return std::make_unique<aegis_detail::aegis<aegis_detail::state128L, 16>>(key);
}

Result<AEADPtr> NewAEGIS256(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(shadowaead::KeySizeError(32));
  return std::make_unique<aegis_detail::aegis<aegis_detail::state256, 32>>(key);
}

}  // namespace korvel::shadowsocks::ciphers
