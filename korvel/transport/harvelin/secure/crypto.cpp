/*
 * Puts libsodium behind a few functions and an AEAD class that owns its key. HKDF is built on the
 * hmac helper, and a new key pair comes from RandomBytes followed by X25519Public. Library set-up
 * happens on demand through ensureSodium, which the random, HKDF and X25519 functions and the
 * keyed AEAD constructor call before their work. Intermediate secrets are wiped, and an AEAD wipes
 * its key when it is destroyed or moved from.
 */
#include "korvel/transport/harvelin/secure/crypto.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace korvel::harvelin::secure {
namespace {

void ensureSodium() {
  // The static makes this run once, even with several threads. sodium_init returns 1 when the
  // library was already set up, hence the test for >= 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

void hmac(const uint8_t* key, size_t keyLen, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, keyLen);
  // Feeding the parts in turn gives the same result as one call over their concatenation.
  for (auto p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  ensureSodium();
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomBelow(uint32_t bound) {
  ensureSodium();
  return randombytes_uniform(bound);
}

Key32 Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  if (!b.empty()) crypto_hash_sha256_update(&st, b.data(), b.size());
  Key32 out;
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

void HKDF(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
          std::span<uint8_t> out) {
  ensureSodium();
  // An absent salt is a block of zeros (RFC 5869, 2.2).
  Key32 zero{};
  Key32 prk;
  if (salt.empty())
    hmac(zero.data(), zero.size(), {ikm}, prk.data());
  else
    hmac(salt.data(), salt.size(), {ikm}, prk.data());
  Key32 t{};
  size_t tLen = 0, done = 0;
  // Each block is the HMAC of the previous block, info and the counter; tLen is 0 in the first
  // round, so that one has no previous block. For 40 bytes of output, the first round copies 32
  // and the second 8. The one-byte counter is what limits the output to 255 blocks.
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    uint8_t c = counter;
    // t is both input and output here, which works because hmac writes its result after it has
    // absorbed the parts.
    hmac(prk.data(), prk.size(), {std::span<const uint8_t>(t.data(), tLen), info, std::span<const uint8_t>(&c, 1)},
         t.data());
    tLen = t.size();
    size_t n = std::min(t.size(), out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  ClearBytes(prk);
  ClearBytes(t);
}

Key32 X25519Public(const Key32& priv) {
  ensureSodium();
  Key32 pub;
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

X25519KeyPair NewX25519KeyPair() {
  X25519KeyPair kp;
  // Any 32 random bytes will do as a private key, since the scalar multiplication clamps the bits
  // itself.
  RandomBytes(kp.Private);
  kp.Public = X25519Public(kp.Private);
  return kp;
}

Result<Key32> ParseX25519PublicKey(std::span<const uint8_t> key) {
  // Just the length is tested here; a low-order key is caught later, in X25519.
  if (key.size() != 32) return Fail("x25519: invalid public key length");
  Key32 k;
  std::memcpy(k.data(), key.data(), 32);
  return k;
}

Result<Key32> X25519(const Key32& priv, const Key32& peer) {
  ensureSodium();
  Key32 out;
  // libsodium returns nonzero when the shared secret comes out as all zeros, which a low-order
  // peer key causes whatever the private key is.
  if (crypto_scalarmult(out.data(), priv.data(), peer.data()) != 0) {
    ClearBytes(out);
    return Fail("x25519: low-order public key");
  }
  return out;
}

void ClearBytes(std::span<uint8_t> b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
}

AEAD::AEAD(std::span<const uint8_t, 32> key) {
  ensureSodium();
  std::memcpy(key_.data(), key.data(), 32);
}
AEAD::AEAD(AEAD&& o) noexcept : key_(o.key_) { ClearBytes(o.key_); }
AEAD& AEAD::operator=(AEAD&& o) noexcept {
  // Without this test, a self-move would wipe the key it is meant to keep.
  if (this != &o) {
    key_ = o.key_;
    ClearBytes(o.key_);
  }
  return *this;
}
AEAD::~AEAD() { ClearBytes(key_); }

void AEAD::Seal(uint8_t* out, std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> plaintext,
                std::span<const uint8_t> ad) const {
  unsigned long long n = 0;
  // The tag follows the ciphertext in out. A nonce must not be used twice with the same key, and
  // keeping to that is up to the caller.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key_.data());
}

bool AEAD::Open(uint8_t* out, std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> ciphertext,
                std::span<const uint8_t> ad) const {
  // Shorter input cannot hold a tag. Exactly TagSize bytes is still valid and opens to an empty
  // plaintext.
  if (ciphertext.size() < TagSize) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, ciphertext.data(), ciphertext.size(),
                                                    ad.data(), ad.size(), nonce.data(), key_.data()) == 0;
}

}  // namespace korvel::harvelin::secure
