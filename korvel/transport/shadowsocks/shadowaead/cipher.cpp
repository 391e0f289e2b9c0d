#include "korvel/transport/shadowsocks/shadowaead/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace korvel::shadowaead {
namespace {

constexpr size_t kTag = 16;

// AES-GCM and ChaCha20-Poly1305 keep their keyed contexts and take a new nonce per message; CCM needs the
// message length before the data, so it is set up in full each time.
class evpAEAD final : public AEAD {
 public:
  // Each direction's context is made and keyed at its first use: a datagram's AEAD only ever seals or opens.
  evpAEAD(const EVP_CIPHER* c, std::span<const uint8_t> key, bool ccm)
      : cipher_(c), key_(key.begin(), key.end()), ccm_(ccm) {}
  ~evpAEAD() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return kTag; }

  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> plain) override {
    int n = 0;
    const int len = static_cast<int>(plain.size());
    if (!enc_) {
      enc_ = EVP_CIPHER_CTX_new();
      if (!ccm_) EVP_EncryptInit_ex(enc_, cipher_, nullptr, key_.data(), nullptr);
    }
    if (ccm_) {
      EVP_EncryptInit_ex(enc_, cipher_, nullptr, nullptr, nullptr);
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_SET_TAG, kTag, nullptr);
      EVP_EncryptInit_ex(enc_, nullptr, nullptr, key_.data(), nonce);
      EVP_EncryptUpdate(enc_, nullptr, &n, nullptr, len);
      // CCM makes the tag in the update that carries the data, so it runs for an empty message too, with an input
      // that is not null (a null input is OpenSSL's final call and leaves the tag unmade).
      static const uint8_t none = 0;
      EVP_EncryptUpdate(enc_, dst, &n, len > 0 ? plain.data() : &none, len);
    } else {
      EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce);
      if (len > 0) EVP_EncryptUpdate(enc_, dst, &n, plain.data(), len);
    }
    EVP_EncryptFinal_ex(enc_, dst + len, &n);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTag, dst + len);
  }

  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> sealed) override {
    if (sealed.size() < kTag) return false;
    const int len = static_cast<int>(sealed.size() - kTag);
    uint8_t tag[kTag];
    std::memcpy(tag, sealed.data() + len, kTag);
    int n = 0;
    if (ccm_ && len == 0) {
      // OpenSSL's CCM decrypt of no data returns success without checking the tag: the tag is made afresh here
      // (on a context of its own, as a Seal may run on the other side at the same time) and compared.
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      uint8_t want[kTag];
      static const uint8_t none = 0;
      const bool made = ctx && EVP_EncryptInit_ex(ctx, cipher_, nullptr, nullptr, nullptr) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, nullptr) == 1 &&
                        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_.data(), nonce) == 1 &&
                        EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, 0) == 1 &&
                        EVP_EncryptUpdate(ctx, want, &n, &none, 0) == 1 && EVP_EncryptFinal_ex(ctx, want, &n) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, want) == 1;
      EVP_CIPHER_CTX_free(ctx);
      return made && CRYPTO_memcmp(want, tag, kTag) == 0;
    }
    if (!dec_) {
      dec_ = EVP_CIPHER_CTX_new();
      if (!ccm_) EVP_DecryptInit_ex(dec_, cipher_, nullptr, key_.data(), nullptr);
    }
    if (ccm_) {
      EVP_DecryptInit_ex(dec_, cipher_, nullptr, nullptr, nullptr);
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTag, tag);
      EVP_DecryptInit_ex(dec_, nullptr, nullptr, key_.data(), nonce);
      if (EVP_DecryptUpdate(dec_, nullptr, &n, nullptr, len) != 1) return false;
      // CCM checks the tag in the update that carries the data, also for an empty message.
      return EVP_DecryptUpdate(dec_, dst, &n, sealed.data(), len) == 1;
    }
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce);
    if (len > 0 && EVP_DecryptUpdate(dec_, dst, &n, sealed.data(), len) != 1) return false;
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTag, tag);
    return EVP_DecryptFinal_ex(dec_, dst + len, &n) == 1;
  }

 private:
  const EVP_CIPHER* cipher_;
  std::vector<uint8_t> key_;
  bool ccm_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

class xchachaAEAD final : public AEAD {
 public:
  explicit xchachaAEAD(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), sizeof key_); }
  ~xchachaAEAD() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }
  size_t Overhead() const override { return kTag; }
  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> plain) override {
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(dst, &n, plain.data(), plain.size(), nullptr, 0, nullptr, nonce, key_);
  }
  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> sealed) override {
    if (sealed.size() < kTag) return false;
    unsigned long long n = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(dst, &n, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                      nonce, key_) == 0;
  }

 private:
  uint8_t key_[32];
};

// The algorithms fetched once: an init with a built-in (unfetched) one looks its implementation up again each time.
const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* builtin) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c ? c : builtin;
}

const EVP_CIPHER* aesCipher(size_t n, bool ccm) {
  static const EVP_CIPHER* const gcm[3] = {fetched("AES-128-GCM", EVP_aes_128_gcm()),
                                           fetched("AES-192-GCM", EVP_aes_192_gcm()),
                                           fetched("AES-256-GCM", EVP_aes_256_gcm())};
  static const EVP_CIPHER* const ccms[3] = {fetched("AES-128-CCM", EVP_aes_128_ccm()),
                                            fetched("AES-192-CCM", EVP_aes_192_ccm()),
                                            fetched("AES-256-CCM", EVP_aes_256_ccm())};
  switch (n) {
    case 16: return ccm ? ccms[0] : gcm[0];
    case 24: return ccm ? ccms[1] : gcm[1];
    case 32: return ccm ? ccms[2] : gcm[2];
    default: return nullptr;
  }
}

Error aesKeySizeError(size_t n) { return Error("crypto/aes: invalid key size " + std::to_string(n)); }

class subkeyCipher final : public Cipher {
 public:
  subkeyCipher(std::vector<uint8_t> psk, AEADMaker make) : psk_(std::move(psk)), make_(make) {}
  size_t KeySize() const override { return psk_.size(); }
  size_t SaltSize() const override { return psk_.size() < 16 ? 16 : psk_.size(); }
  Result<AEADPtr> Encrypter(std::span<const uint8_t> salt) const override {
    static constexpr uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    auto sub = HKDFSHA1(psk_, salt, info, psk_.size());
    auto a = make_(sub);
    OPENSSL_cleanse(sub.data(), sub.size());
    return a;
  }
  Result<AEADPtr> Decrypter(std::span<const uint8_t> salt) const override { return Encrypter(salt); }

 private:
  std::vector<uint8_t> psk_;
  AEADMaker make_;
};

}  // namespace

Result<CipherPtr> Subkey(std::vector<uint8_t> psk, AEADMaker make) {
  // The constructor's own key check, once, before any salt.
  if (auto a = make(psk); !a) return Fail(a.error());
  return std::make_shared<subkeyCipher>(std::move(psk), make);
}

Error KeySizeError(size_t need) { return Error("key size error: need " + std::to_string(need) + " bytes"); }

const Error& ErrOpen() {
  static const Error e("cipher: message authentication failed");
  return e;
}

Result<AEADPtr> NewAESGCM(std::span<const uint8_t> key) {
  auto* c = aesCipher(key.size(), false);
  if (!c) return Fail(aesKeySizeError(key.size()));
  return std::make_unique<evpAEAD>(c, key, false);
}

Result<AEADPtr> NewAESCCM(std::span<const uint8_t> key) {
  auto* c = aesCipher(key.size(), true);
  if (!c) return Fail(aesKeySizeError(key.size()));
  return std::make_unique<evpAEAD>(c, key, true);
}

Result<AEADPtr> NewChacha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  static const EVP_CIPHER* const chacha = fetched("ChaCha20-Poly1305", EVP_chacha20_poly1305());
  return std::make_unique<evpAEAD>(chacha, key, false);
}

Result<AEADPtr> NewXChacha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  if (sodium_init() < 0) return Fail(Error("libsodium: initialisation failed"));
  return std::make_unique<xchachaAEAD>(key);
}

namespace {

// HMAC-SHA1 on one MAC context per thread, keyed afresh for each use: a datagram derives a subkey, and the one-shot
// HMAC() (like the KDF object) fetches the algorithms and builds its contexts anew on every call.
class hmacSHA1 {
 public:
  hmacSHA1() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)), ctx_(mac_ ? EVP_MAC_CTX_new(mac_) : nullptr) {
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (ctx_ && EVP_MAC_CTX_set_params(ctx_, params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~hmacSHA1() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  void Sum(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts, uint8_t out[20]) {
    size_t n = 0;
    bool ok = ctx_ && EVP_MAC_init(ctx_, key.data(), key.size(), nullptr) == 1;
    for (auto p : parts) ok = ok && EVP_MAC_update(ctx_, p.data(), p.size()) == 1;
    if (ok && EVP_MAC_final(ctx_, out, &n, 20) == 1 && n == 20) return;
    // Without the context (no provider at hand) the one-shot form still gives the right answer.
    std::vector<uint8_t> m;
    for (auto p : parts) m.insert(m.end(), p.begin(), p.end());
    unsigned len = 0;
    ::HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), m.data(), m.size(), out, &len);
  }

 private:
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_;
};

}  // namespace

// RFC 5869.
std::vector<uint8_t> HKDFSHA1(std::span<const uint8_t> key, std::span<const uint8_t> salt,
                              std::span<const uint8_t> info, size_t n) {
  constexpr size_t kHash = 20;
  thread_local hmacSHA1 hmac;
  uint8_t zeros[kHash] = {};
  uint8_t prk[kHash];
  hmac.Sum(salt.empty() ? std::span<const uint8_t>(zeros) : salt, {key}, prk);
  std::vector<uint8_t> out;
  out.reserve(n + kHash);
  uint8_t t[kHash];
  size_t tLen = 0;
  for (uint8_t counter = 1; out.size() < n; ++counter) {
    // T(i) = HMAC(PRK, T(i-1) || info || i)
    hmac.Sum(prk, {std::span<const uint8_t>(t, tLen), info, std::span<const uint8_t>(&counter, 1)}, t);
    tLen = kHash;
    out.insert(out.end(), t, t + kHash);
  }
  out.resize(n);
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
  return out;
}

Result<CipherPtr> AESGCM(std::vector<uint8_t> psk) { return Subkey(std::move(psk), &NewAESGCM); }
Result<CipherPtr> AESCCM(std::vector<uint8_t> psk) { return Subkey(std::move(psk), &NewAESCCM); }
Result<CipherPtr> Chacha20Poly1305(std::vector<uint8_t> psk) { return Subkey(std::move(psk), &NewChacha20Poly1305); }
Result<CipherPtr> XChacha20Poly1305(std::vector<uint8_t> psk) {
  return Subkey(std::move(psk), &NewXChacha20Poly1305);
}
Result<CipherPtr> XChacha8Poly1305(std::vector<uint8_t> psk) { return XChacha20Poly1305(std::move(psk)); }

}  // namespace korvel::shadowaead
