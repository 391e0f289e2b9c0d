// AES-GCM-SIV (RFC 8452): per-nonce keys from the key-generating key, POLYVAL over the plaintext, the tag as
// the synthetic IV of AES-CTR with a 32-bit little-endian counter. AES itself is OpenSSL's, one block at a time.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "korvel/transport/shadowsocks/engine/ciphers/blocks.h"
#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"

namespace korvel::shadowsocks::ciphers {
namespace siv_detail {

const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* builtin) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c ? c : builtin;
}

class aesECB {
 public:
  aesECB() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~aesECB() { EVP_CIPHER_CTX_free(ctx_); }
  // Keyed per message (the encryption key is the nonce's): with the algorithm fetched once, a new key is only
  // a key schedule.
  void Key(const uint8_t* key, size_t n) {
    static const EVP_CIPHER* const ecb128 = fetched("AES-128-ECB", EVP_aes_128_ecb());
    static const EVP_CIPHER* const ecb256 = fetched("AES-256-ECB", EVP_aes_256_ecb());
    EVP_EncryptInit_ex(ctx_, n == 16 ? ecb128 : ecb256, nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  // Whole blocks only.
  void Encrypt(const uint8_t* in, uint8_t* out, size_t n) {
    int len = 0;
    EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// POLYVAL(H, X...) = ByteReverse(GHASH(mulX_GHASH(ByteReverse(H)), ByteReverse(X)...)) (RFC 8452 appendix A).
class polyval {
 public:
  explicit polyval(const uint8_t h[16]) : g_(ghashKey(h)) {}
  void Update(const uint8_t* data, size_t n) {
    uint8_t block[16];
    for (size_t at = 0; at < n; at += 16) {
      const size_t m = n - at < 16 ? n - at : 16;
      uint8_t padded[16] = {};
      std::memcpy(padded, data + at, m);
      for (int i = 0; i < 16; ++i) block[i] = padded[15 - i];
      g_.UpdateBlock(block);
    }
  }
  void UpdateBlock(const uint8_t b[16]) { Update(b, 16); }
  void Sum(uint8_t out[16]) const {
    uint8_t s[16];
    g_.Sum(s);
    for (int i = 0; i < 16; ++i) out[i] = s[15 - i];
  }

 private:
  static blocks::GHash ghashKey(const uint8_t h[16]) {
    uint8_t r[16];
    for (int i = 0; i < 16; ++i) r[i] = h[15 - i];
    // mulX in GHASH's bit order: a right shift, reduced by 0xe1 when a bit falls off the end.
    const bool carry = r[15] & 1;
    for (int i = 15; i > 0; --i) r[i] = static_cast<uint8_t>(r[i] >> 1 | r[i - 1] << 7);
    r[0] >>= 1;
    if (carry) r[0] ^= 0xe1;
    blocks::GHash g(r);
    blocks::Wipe(r, sizeof r);
    return g;
  }
  blocks::GHash g_;
};

class gcmSIV final : public shadowaead::AEAD {
 public:
  explicit gcmSIV(std::span<const uint8_t> key) : keyLen_(key.size()) {
    std::memcpy(key_, key.data(), keyLen_);
    kgk_.Key(key_, keyLen_);
  }
  ~gcmSIV() override { blocks::Wipe(key_, sizeof key_); }
  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return 16; }

  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> plain) override {
    uint8_t auth[16], enc[32], tag[16];
    derive(nonce, auth, enc);
    makeTag(auth, nonce, plain.data(), plain.size(), tag);
    ctr(tag, plain.data(), plain.size(), dst);
    std::memcpy(dst + plain.size(), tag, 16);
    blocks::Wipe(auth, sizeof auth);
  }
  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> sealed) override {
    if (sealed.size() < 16) return false;
    const size_t n = sealed.size() - 16;
    uint8_t auth[16], enc[32], tag[16], want[16];
    std::memcpy(tag, sealed.data() + n, 16);
    derive(nonce, auth, enc);
    ctr(tag, sealed.data(), n, dst);
    makeTag(auth, nonce, dst, n, want);
    blocks::Wipe(auth, sizeof auth);
    if (CRYPTO_memcmp(want, tag, 16) == 0) return true;
    blocks::Wipe(dst, n);
    return false;
  }

 private:
  // The message keys of one nonce; the encryption key is left set in enc_.
  void derive(const uint8_t* nonce, uint8_t auth[16], uint8_t enc[32]) {
    uint8_t in[6 * 16] = {}, out[6 * 16];
    const int blocksNeeded = keyLen_ == 32 ? 6 : 4;
    for (int i = 0; i < blocksNeeded; ++i) {
      blocks::store32le(in + 16 * i, static_cast<uint32_t>(i));
      std::memcpy(in + 16 * i + 4, nonce, 12);
    }
    kgk_.Encrypt(in, out, 16 * static_cast<size_t>(blocksNeeded));
    for (int i = 0; i < 2; ++i) std::memcpy(auth + 8 * i, out + 16 * i, 8);
    for (int i = 2; i < blocksNeeded; ++i) std::memcpy(enc + 8 * (i - 2), out + 16 * i, 8);
    enc_.Key(enc, keyLen_);
    blocks::Wipe(out, sizeof out);
    blocks::Wipe(enc, 32);
  }
  void makeTag(const uint8_t auth[16], const uint8_t* nonce, const uint8_t* plain, size_t n, uint8_t tag[16]) {
    polyval p(auth);
    p.Update(plain, n);
    uint8_t lens[16] = {};
    blocks::store64le(lens + 8, uint64_t{n} * 8);
    p.UpdateBlock(lens);
    uint8_t s[16];
    p.Sum(s);
    for (int i = 0; i < 12; ++i) s[i] ^= nonce[i];
    s[15] &= 0x7f;
    enc_.Encrypt(s, tag, 16);
  }
  // Counter blocks are made and encrypted 32 at a time: one OpenSSL call per batch, not per block.
  void ctr(const uint8_t tag[16], const uint8_t* in, size_t n, uint8_t* out) {
    constexpr size_t kBatch = 32;
    uint8_t blocksIn[16 * kBatch], ks[16 * kBatch];
    uint8_t block[16];
    std::memcpy(block, tag, 16);
    block[15] |= 0x80;
    for (size_t at = 0; at < n; at += sizeof ks) {
      const size_t m = n - at < sizeof ks ? n - at : sizeof ks;
      const size_t count = (m + 15) / 16;
      for (size_t i = 0; i < count; ++i) {
        std::memcpy(blocksIn + 16 * i, block, 16);
        blocks::store32le(block, blocks::load32le(block) + 1);
      }
      enc_.Encrypt(blocksIn, ks, 16 * count);
      for (size_t i = 0; i < m; ++i) out[at + i] = in[at + i] ^ ks[i];
    }
    blocks::Wipe(ks, sizeof ks);
  }

  uint8_t key_[32];
  size_t keyLen_;
  aesECB kgk_, enc_;
};

}  // namespace siv_detail

Result<AEADPtr> NewAESGCMSIV(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 32)
    return Fail(Error("crypto/aes: invalid key size " + std::to_string(key.size())));
  return std::make_unique<siv_detail::gcmSIV>(key);
}

}  // namespace korvel::shadowsocks::ciphers
