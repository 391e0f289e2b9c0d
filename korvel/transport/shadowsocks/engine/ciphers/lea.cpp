// LEA (KS X 3246), the 128-bit block cipher of 128, 192 or 256-bit keys, and the GCM AEAD over it.
#include <string>

#include "korvel/transport/shadowsocks/engine/ciphers/blocks.h"
#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"

namespace korvel::shadowsocks::ciphers {
namespace lea_detail {

using blocks::load32le;
using blocks::rol32;
using blocks::ror32;
using blocks::store32le;

constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};
constexpr int kShift[6] = {1, 3, 6, 11, 13, 17};

struct leaKey {
  uint32_t rk[32][6];
  int rounds;

  explicit leaKey(std::span<const uint8_t> key) {
    uint32_t t[8];
    // 16, 24 or 32 key bytes make 4, 6 or 8 words. Other sizes have to be refused by the caller,
    // since whatever is not 4 or 6 words is handled as 8.
    const int words = static_cast<int>(key.size() / 4);
    for (int i = 0; i < words; ++i) t[i] = load32le(key.data() + 4 * i);
    rounds = words == 4 ? 24 : words == 6 ? 28 : 32;
    for (int i = 0; i < rounds; ++i) {
      const uint32_t d = kDelta[i % words];
      if (words == 4) {
        // Each word is updated in place, so a round key depends on all rounds before it.
        for (int j = 0; j < 4; ++j) t[j] = rol32(t[j] + rol32(d, (i + j) & 31), kShift[j]);
        // A 128-bit key has four state words for six round key words, so t[1] is used three times.
        rk[i][0] = t[0], rk[i][1] = t[1], rk[i][2] = t[2], rk[i][3] = t[1], rk[i][4] = t[3], rk[i][5] = t[1];
      } else if (words == 6) {
        for (int j = 0; j < 6; ++j) t[j] = rol32(t[j] + rol32(d, (i + j) & 31), kShift[j]);
        for (int j = 0; j < 6; ++j) rk[i][j] = t[j];
      } else {
        for (int j = 0; j < 6; ++j) {
          // Six of the eight words are used per round, going round the array: round 0 takes words
          // 0 to 5, round 1 takes 6, 7, 0, 1, 2, 3. The reference writes the new value back for
          // later rounds.
          uint32_t& w = t[(6 * i + j) % 8];
          // i + j reaches 36 in the last round, so the mask keeps the rotation below 32.
          w = rol32(w + rol32(d, (i + j) & 31), kShift[j]);
          rk[i][j] = w;
        }
      }
    }
    blocks::Wipe(t, sizeof t);
  }
  ~leaKey() { blocks::Wipe(rk, sizeof rk); }

  void Encrypt(const uint8_t in[16], uint8_t out[16]) const {
    uint32_t x[4];
    for (int i = 0; i < 4; ++i) x[i] = load32le(in + 4 * i);
    for (int i = 0; i < rounds; ++i) {
      const uint32_t* k = rk[i];
      // The three new words are computed from the old x before any of it is overwritten; x[3] must
      // then take the old x[0] before x[0] is replaced.
      const uint32_t x0 = rol32((x[0] ^ k[0]) + (x[1] ^ k[1]), 9);
      const uint32_t x1 = ror32((x[1] ^ k[2]) + (x[2] ^ k[3]), 5);
      const uint32_t x2 = ror32((x[2] ^ k[4]) + (x[3] ^ k[5]), 3);
      x[3] = x[0], x[0] = x0, x[1] = x1, x[2] = x2;
    }
    for (int i = 0; i < 4; ++i) store32le(out + 4 * i, x[i]);
  }
};

class leaGCM final : public shadowaead::AEAD {
 public:
  // fn_ captures this, so the object must stay where it was built; a copied or moved one would
  // carry a function bound to the old object.
  explicit leaGCM(std::span<const uint8_t> key) : key_(key), fn_([this](const uint8_t* in, uint8_t* out) { key_.Encrypt(in, out); }) {}
  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return 16; }
  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> plain) override {
    blocks::GCMSeal(fn_, nonce, plain.data(), plain.size(), dst);
  }
  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> sealed) override {
    // Anything shorter than a tag is refused first, as the subtraction below would wrap.
    if (sealed.size() < 16) return false;
    return blocks::GCMOpen(fn_, nonce, sealed.data(), sealed.size() - 16, dst);
  }

 private:
  leaKey key_;
  blocks::BlockFn fn_;
};

}  // namespace lea_detail

std::array<uint8_t, 16> LEAEncrypt(std::span<const uint8_t> key, std::span<const uint8_t, 16> block) {
  std::array<uint8_t, 16> out{};
  // A wrong key size is not reported: the caller gets a block of zeros.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return out;
  lea_detail::leaKey(key).Encrypt(block.data(), out.data());
  return out;
}

Result<AEADPtr> NewLEAGCM(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Fail(Error("lea: invalid key size " + std::to_string(key.size())));
  return std::make_unique<lea_detail::leaGCM>(key);
}

}  // namespace korvel::shadowsocks::ciphers
