/*
 * Turns a key and an IV into running keystream objects for the Shadowsocks stream ciphers. The
 * factories check the key where the cipher demands a length and return a shared, immutable
 * streamCipher that holds only the key and a kind. Asking that object for an encrypter or
 * decrypter checks the IV length and builds a fresh stream on OpenSSL, libsodium or the RC4 table
 * here. All position state lives in the stream, so one cipher can serve many connections, while a
 * stream must see the bytes of one direction in order.
 */
#include "korvel/transport/shadowsocks/shadowstream/cipher.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace korvel::shadowstream {
namespace {

class evpStream final : public Stream {
 public:
  // The direction matters only for CFB, which feeds ciphertext back and so must know which side of
  // the XOR is ciphertext; CTR and ChaCha20 give the same result either way.
  evpStream(const EVP_CIPHER* c, std::span<const uint8_t> key, const uint8_t* iv, bool enc)
      : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_, c, nullptr, key.data(), iv, enc ? 1 : 0);
  }
  ~evpStream() override { EVP_CIPHER_CTX_free(ctx_); }
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    int out = 0;
    if (n > 0) EVP_CipherUpdate(ctx_, dst, &out, src, static_cast<int>(n));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// ChaCha20 with an 8-byte or 24-byte nonce from libsodium, which works in whole 64-byte blocks.
class sodiumStream final : public Stream {
 public:
  sodiumStream(std::span<const uint8_t> key, std::span<const uint8_t> iv, bool extended) : extended_(extended) {
    std::memcpy(key_, key.data(), 32);
    std::memcpy(nonce_, iv.data(), iv.size());
  }
  ~sodiumStream() override { sodium_memzero(key_, sizeof key_); }
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    while (n > 0) {
      // Whole blocks straight through while nothing is buffered.
      if (used_ == 64 && n >= 64) {
        // Rounds down to whole blocks: for n = 200 this takes 192 bytes, and the 8 left over go
        // through block_ on the next turn.
        const size_t whole = n & ~size_t{63};
        gen(dst, src, whole);
        dst += whole;
        src += whole;
        n -= whole;
        continue;
      }
      if (used_ == 64) {
        // XORing zeros with the keystream leaves the keystream itself, which is kept so that a
        // later call can use the rest of the block.
        std::memset(block_, 0, 64);
        gen(block_, block_, 64);
        used_ = 0;
      }
      const size_t take = std::min<size_t>(n, 64 - used_);
      for (size_t i = 0; i < take; ++i) dst[i] = src[i] ^ block_[used_ + i];
      used_ += take;
      dst += take;
      src += take;
      n -= take;
    }
  }

 private:
  // n must be a multiple of 64: the counter moves by whole blocks, 3 for 192 bytes, and the
  // keystream of a partial block would be given out again by the next call.
  void gen(uint8_t* dst, const uint8_t* src, size_t n) {
    if (extended_) crypto_stream_xchacha20_xor_ic(dst, src, n, nonce_, counter_, key_);
    else crypto_stream_chacha20_xor_ic(dst, src, n, nonce_, counter_, key_);
    counter_ += n / 64;
  }
  bool extended_;
  uint8_t key_[32];
  uint8_t nonce_[24] = {};
  uint64_t counter_ = 0;
  uint8_t block_[64] = {};
  // Bytes of block_ already spent; 64 means nothing is buffered, which is why a new stream starts
  // there.
  size_t used_ = 64;
};

enum class kind { ctr, cfb, chacha, ietf, xchacha, rc4md5 };

class streamCipher final : public Cipher {
 public:
  streamCipher(std::vector<uint8_t> key, kind k) : key_(std::move(key)), k_(k) {}
  size_t IVSize() const override {
    switch (k_) {
      case kind::chacha: return 8;
      case kind::ietf: return 12;
      case kind::xchacha: return 24;
      default: return 16;
    }
  }
  Result<StreamPtr> Encrypter(std::span<const uint8_t> iv) const override { return make(iv, true); }
  Result<StreamPtr> Decrypter(std::span<const uint8_t> iv) const override { return make(iv, false); }

 private:
  Result<StreamPtr> make(std::span<const uint8_t> iv, bool enc) const {
    if (iv.size() != IVSize()) return Fail(Error("invalid IV length " + std::to_string(iv.size())));
    switch (k_) {
      case kind::ctr: return std::make_unique<evpStream>(aes(true), key_, iv.data(), enc);
      case kind::cfb: return std::make_unique<evpStream>(aes(false), key_, iv.data(), enc);
      case kind::ietf: {
        // OpenSSL's ChaCha20 IV is the 32-bit block counter (little-endian) and then the 12-byte nonce.
        uint8_t full[16] = {};
        std::memcpy(full + 4, iv.data(), 12);
        return std::make_unique<evpStream>(EVP_chacha20(), key_, full, enc);
      }
      case kind::chacha: return std::make_unique<sodiumStream>(key_, iv, false);
      case kind::xchacha: return std::make_unique<sodiumStream>(key_, iv, true);
      case kind::rc4md5: {
        // The digest can be a local because the RC4 constructor only mixes it into its table.
        // Encrypting and decrypting are the same XOR, so enc plays no part.
        uint8_t digest[16];
        unsigned int n = 0;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_md5(), nullptr);
        EVP_DigestUpdate(md, key_.data(), key_.size());
        EVP_DigestUpdate(md, iv.data(), iv.size());
        EVP_DigestFinal_ex(md, digest, &n);
        EVP_MD_CTX_free(md);
        return std::make_unique<RC4>(std::span<const uint8_t>(digest, 16));
      }
    }
    return Fail(Error("cipher not supported"));
  }
  // The default stands for 32-byte keys, since aesKind lets through only 16, 24 and 32.
  const EVP_CIPHER* aes(bool ctr) const {
    switch (key_.size()) {
      case 16: return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cfb128();
      case 24: return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cfb128();
      default: return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cfb128();
    }
  }
  std::vector<uint8_t> key_;
  kind k_;
};

Result<CipherPtr> aesKind(std::vector<uint8_t> key, kind k) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Fail(Error("crypto/aes: invalid key size " + std::to_string(key.size())));
  return std::make_shared<streamCipher>(std::move(key), k);
}

Result<CipherPtr> chachaKind(std::vector<uint8_t> key, kind k) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  if (sodium_init() < 0) return Fail(Error("libsodium: initialisation failed"));
  return std::make_shared<streamCipher>(std::move(key), k);
}

}  // namespace

Error KeySizeError(size_t need) { return Error("key size error: need " + std::to_string(need) + " bytes"); }

Result<CipherPtr> AESCTR(std::vector<uint8_t> key) { return aesKind(std::move(key), kind::ctr); }
Result<CipherPtr> AESCFB(std::vector<uint8_t> key) { return aesKind(std::move(key), kind::cfb); }
Result<CipherPtr> ChaCha20(std::vector<uint8_t> key) { return chachaKind(std::move(key), kind::chacha); }
Result<CipherPtr> Chacha20IETF(std::vector<uint8_t> key) { return chachaKind(std::move(key), kind::ietf); }
Result<CipherPtr> Xchacha20(std::vector<uint8_t> key) { return chachaKind(std::move(key), kind::xchacha); }
Result<CipherPtr> RC4MD5(std::vector<uint8_t> key) { return std::make_shared<streamCipher>(std::move(key), kind::rc4md5); }

RC4::RC4(std::span<const uint8_t> key) {
  for (int i = 0; i < 256; ++i) s_[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    // Sums wrap modulo 256, so 250 + 10 + 5 gives 9. A short key repeats, and an empty one counts
    // as zeros instead of dividing by zero.
    j = static_cast<uint8_t>(j + s_[i] + (key.empty() ? 0 : key[i % key.size()]));
    std::swap(s_[i], s_[j]);
  }
}

// The table and both indices carry over between calls, so splitting the data differently gives the
// same output. dst may equal src, as each byte is read before it is written.
void RC4::XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    dst[k] = src[k] ^ s_[static_cast<uint8_t>(s_[i_] + s_[j_])];
  }
}

}  // namespace korvel::shadowstream
