/*
 * Wraps OpenSSL and libsodium into the hashing, key derivation, packet encryption and X25519 steps
 * used by the transport. The hash, MAC and cipher functions take their algorithm objects from
 * algs(), which fetches them once and also initialises libsodium. Kdf builds on HmacBlake2s, which
 * builds on the same digest as Blake2s. Seal and Open share one cipher context per thread and set
 * key and nonce anew on each call.
 */
#include "korvel/transport/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace korvel::wireguard {
namespace {

// Fetched once: each fetch walks the provider tables.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  Algorithms() {
    if (!blake2s || !blake2smac || !chacha || sodium_init() < 0)
      throw std::runtime_error("wireguard: crypto primitives unavailable");
  }
};
// The static is built on first use, under the language's thread-safe initialisation. If the
// constructor throws, the next call tries again.
const Algorithms& algs() {
  static const Algorithms a;
  return a;
}

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};
// Sharing per thread works because Seal and Open are plain functions that finish with the context
// before returning; it must not be kept across a coroutine suspension.
EVP_CIPHER_CTX* cipherCtx() {
  thread_local CipherCtx ctx;
  return ctx.c;
}

// Four zero bytes, then the counter in little-endian order: counter 0x0102 gives out[4] = 2,
// out[5] = 1 and zeros elsewhere.
void nonce12(uint64_t counter, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = uint8_t(counter >> (8 * i));
}

}  // namespace

Hash Blake2s(std::initializer_list<Bytes> parts) {
  Hash out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, algs().blake2s, nullptr);
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

Mac Blake2sMac(Bytes key, Bytes data) {
  Mac out{};
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(algs().blake2smac);
  size_t size = out.size();
  // The output size is an input to BLAKE2s itself, so a short MAC is not a prefix of a longer one.
  // It has to be set at init.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_init(c, key.data(), key.size(), params);
  EVP_MAC_update(c, data.data(), data.size());
  size_t n = 0;
  EVP_MAC_final(c, out.data(), &n, out.size());
  EVP_MAC_CTX_free(c);
  return out;
}

// HMAC spelled out over the cached digest: the EVP_MAC form looks the digest up by name on every call, which
// cost more than the handshake's X25519 operations.
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  // A key longer than the 64-byte block is replaced by its hash; a shorter one keeps the zero
  // padding, so a 32-byte key is followed by 32 zeros.
  if (key.size() > kBlock) {
    Hash h = Blake2s({key});
    std::memcpy(k, h.data(), h.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) ipad[i] = k[i] ^ 0x36, opad[i] = k[i] ^ 0x5c;
  Hash inner{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, algs().blake2s, nullptr);
  EVP_DigestUpdate(c, ipad, kBlock);
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(c, inner.data(), &n);
  EVP_MD_CTX_free(c);
  // The outer pass hashes the opad block followed by the inner digest, which completes the HMAC.
  Hash out = Blake2s({Bytes(opad, kBlock), inner});
  OPENSSL_cleanse(k, kBlock);
  OPENSSL_cleanse(ipad, kBlock);
  OPENSSL_cleanse(opad, kBlock);
  return out;
}

// Extracts t0 from key and input, then expands it in a chain: each output is an HMAC under t0 of
// the previous output plus a counter byte. t1 is required, while t2 and t3 may be null. Results
// are stored only after key and input have been read, so t1 may point to the same object as key.
void Kdf(const Hash& key, Bytes input, Hash* t1, Hash* t2, Hash* t3) {
  Hash t0 = HmacBlake2s(key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Hash a = HmacBlake2s(t0, {Bytes(&one, 1)});
  if (t2 || t3) {
    Hash b = HmacBlake2s(t0, {a, Bytes(&two, 1)});
    if (t3) *t3 = HmacBlake2s(t0, {b, Bytes(&three, 1)});
    if (t2) *t2 = b;
  }
  *t1 = a;
  OPENSSL_cleanse(t0.data(), t0.size());
}

// Writes the ciphertext and then the tag, so dst needs src.size() + kTagSize bytes. An empty src
// yields just the tag. A counter must not repeat under the same key, since it is the whole nonce.
void Seal(const Key& key, uint64_t counter, Bytes src, Bytes ad, uint8_t* dst) {
  uint8_t nonce[12];
  nonce12(counter, nonce);
  EVP_CIPHER_CTX* c = cipherCtx();
  EVP_EncryptInit_ex2(c, algs().chacha, key.data(), nonce, nullptr);
  int n = 0;
  // A null output pointer tells OpenSSL that these bytes are associated data: authenticated but
  // not encrypted.
  if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, ad.data(), int(ad.size()));
  if (!src.empty()) EVP_EncryptUpdate(c, dst, &n, src.data(), int(src.size()));
  // Adds no ciphertext here, but the tag can be read only after it.
  EVP_EncryptFinal_ex(c, dst + src.size(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + src.size());
}

// Expects the tag in the last kTagSize bytes of src. The plaintext reaches dst before the final
// step verifies the tag, so dst may be used only when this returns true.
bool Open(const Key& key, uint64_t counter, Bytes src, Bytes ad, uint8_t* dst) {
  if (src.size() < kTagSize) return false;
  const size_t len = src.size() - kTagSize;
  uint8_t nonce[12];
  nonce12(counter, nonce);
  EVP_CIPHER_CTX* c = cipherCtx();
  EVP_DecryptInit_ex2(c, algs().chacha, key.data(), nonce, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(src.data() + len));
  int n = 0;
  if (!ad.empty()) EVP_DecryptUpdate(c, nullptr, &n, ad.data(), int(ad.size()));
  if (len) EVP_DecryptUpdate(c, dst, &n, src.data(), int(len));
  return EVP_DecryptFinal_ex(c, dst + len, &n) == 1;
}

void XSeal(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes src, Bytes ad, uint8_t* dst) {
  // Called for its side effect: sodium_init() has to run before other libsodium functions.
  algs();
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(dst, &n, src.data(), src.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), key.data());
}

bool XOpen(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes src, Bytes ad, uint8_t* dst) {
  algs();
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(dst, &n, nullptr, src.data(), src.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

Key NewPrivateKey() {
  Key k;
  RandomBytes(k);
  // X25519 clamping: clears the low three bits, then clears the top bit and sets the one below it.
  // A first byte of 255 becomes 248, and a last byte of 0 becomes 64.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKey(const Key& priv) {
  Key out{};
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t n = out.size();
  // If the key object can't be created, out stays all zeros.
  if (p) EVP_PKEY_get_raw_public_key(p, out.data(), &n);
  EVP_PKEY_free(p);
  return out;
}

// out holds a usable secret only when this returns true.
bool SharedSecret(const Key& priv, const Key& pub, Key* out) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  bool ok = false;
  if (a && b) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(a, nullptr);
    size_t n = out->size();
    // OpenSSL refuses an all-zero result (a low-order point), as the protocol requires.
    ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
         EVP_PKEY_derive(c, out->data(), &n) == 1 && n == 32;
    EVP_PKEY_CTX_free(c);
  }
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return ok;
}

void RandomBytes(std::span<uint8_t> out) { RAND_bytes(out.data(), int(out.size())); }

// The size check comes first so that the comparison never reads past the shorter input; for equal
// sizes, the time taken doesn't depend on where the bytes differ.
bool ConstantTimeEqual(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace korvel::wireguard
