// The primitives of the WireGuard handshake and data path: BLAKE2s hashing, its keyed MAC and HMAC, the KDF chain,
// ChaCha20-Poly1305, XChaCha20-Poly1305 (cookies) and X25519.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel::wireguard {

using Key = std::array<uint8_t, 32>;
using Hash = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Bytes = std::span<const uint8_t>;

constexpr size_t kTagSize = 16;

Hash Blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (key up to 32 bytes).
Mac Blake2sMac(Bytes key, Bytes data);
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);
// KDF_n of the protocol: n outputs chained from HMAC(key, input).
void Kdf(const Hash& key, Bytes input, Hash* t1, Hash* t2 = nullptr, Hash* t3 = nullptr);

// Seals src into dst (src.size() + 16 bytes) with a 64-bit little-endian counter nonce.
void Seal(const Key& key, uint64_t counter, Bytes src, Bytes ad, uint8_t* dst);
// Opens src (ciphertext and tag) into dst (src.size() - 16 bytes); false when the tag does not match.
bool Open(const Key& key, uint64_t counter, Bytes src, Bytes ad, uint8_t* dst);
void XSeal(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes src, Bytes ad, uint8_t* dst);
bool XOpen(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes src, Bytes ad, uint8_t* dst);

// X25519: a fresh clamped private key, its public key, and the shared secret (false for an all-zero result).
Key NewPrivateKey();
Key PublicKey(const Key& priv);
bool SharedSecret(const Key& priv, const Key& pub, Key* out);
void RandomBytes(std::span<uint8_t> out);
bool ConstantTimeEqual(Bytes a, Bytes b);

}  // namespace korvel::wireguard
