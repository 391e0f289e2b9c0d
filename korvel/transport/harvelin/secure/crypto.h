// The primitives of the harvelin protocol: X25519, SHA-256, HKDF-SHA-256 (RFC 5869), XChaCha20-Poly1305 and
// the random source. Key material passes through fixed-size arrays that the callers wipe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::harvelin::secure {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;

void RandomBytes(std::span<uint8_t> out);
// A uniform integer in [0, bound); bound must be at least 1.
uint32_t RandomBelow(uint32_t bound);

Key32 Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {});

// HKDF with SHA-256: extract with salt, expand with info into out (at most 255 * 32 bytes).
void HKDF(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
          std::span<uint8_t> out);

struct X25519KeyPair {
  Key32 Private;
  Key32 Public;
};
X25519KeyPair NewX25519KeyPair();
// The public key of a private scalar.
Key32 X25519Public(const Key32& priv);
// A public key must be 32 bytes.
Result<Key32> ParseX25519PublicKey(std::span<const uint8_t> key);
// The shared secret; a low-order peer key (all-zero result) is refused.
Result<Key32> X25519(const Key32& priv, const Key32& peer);

// Overwrites with zeros in a way the compiler keeps.
void ClearBytes(std::span<uint8_t> b);

// XChaCha20-Poly1305 with one key: 24-byte nonces, 16-byte tags.
class AEAD {
 public:
  static constexpr size_t NonceSize = 24;
  static constexpr size_t TagSize = 16;

  AEAD() = default;
  explicit AEAD(std::span<const uint8_t, 32> key);
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;
  AEAD(AEAD&& o) noexcept;
  AEAD& operator=(AEAD&& o) noexcept;
  ~AEAD();

  // out receives plaintext.size() + TagSize bytes.
  void Seal(uint8_t* out, std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> plaintext,
            std::span<const uint8_t> ad) const;
  // out receives ciphertext.size() - TagSize bytes; false when the tag does not match.
  bool Open(uint8_t* out, std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> ciphertext,
            std::span<const uint8_t> ad) const;

 private:
  Key32 key_{};
};

}  // namespace korvel::harvelin::secure
