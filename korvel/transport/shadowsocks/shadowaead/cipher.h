// The AEAD ciphers of Shadowsocks: per-salt subkeys (HKDF-SHA1 "ss-subkey") keying AES-GCM, AES-CCM,
// ChaCha20-Poly1305 and XChaCha20-Poly1305, and the single-key AEADs they are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::shadowaead {

// One authenticated cipher under one key. Not safe for concurrent use: each direction owns its own.
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;
  // Seals plain into dst (plain.size() + Overhead() bytes; dst may be plain's own storage).
  virtual void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> plain) = 0;
  // Opens sealed into dst (sealed.size() - Overhead() bytes, in place allowed); false when it does not
  // authenticate or is shorter than the tag.
  virtual bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> sealed) = 0;
};
using AEADPtr = std::unique_ptr<AEAD>;

// A method: sizes and the AEAD of one salt.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
  virtual Result<AEADPtr> Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual Result<AEADPtr> Decrypter(std::span<const uint8_t> salt) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// "key size error: need <n> bytes"
Error KeySizeError(size_t need);
// The authentication failure of a chunk or datagram.
const Error& ErrOpen();  // "cipher: message authentication failed"

// Single-key AEADs (16-byte tags).
Result<AEADPtr> NewAESGCM(std::span<const uint8_t> key);  // 16, 24 or 32 bytes, 12-byte nonce
Result<AEADPtr> NewAESCCM(std::span<const uint8_t> key);  // 16, 24 or 32 bytes, 12-byte nonce
Result<AEADPtr> NewChacha20Poly1305(std::span<const uint8_t> key);   // 32 bytes, 12-byte nonce
Result<AEADPtr> NewXChacha20Poly1305(std::span<const uint8_t> key);  // 32 bytes, 24-byte nonce
using AEADMaker = Result<AEADPtr> (*)(std::span<const uint8_t>);

// HKDF (RFC 5869) with SHA-1.
std::vector<uint8_t> HKDFSHA1(std::span<const uint8_t> key, std::span<const uint8_t> salt,
                              std::span<const uint8_t> info, size_t n);

// A subkey method over any AEAD: the maker's key check runs once here on the master key.
Result<CipherPtr> Subkey(std::vector<uint8_t> psk, AEADMaker make);
// The subkey methods; the key sizes are checked here.
Result<CipherPtr> AESGCM(std::vector<uint8_t> psk);
Result<CipherPtr> AESCCM(std::vector<uint8_t> psk);
Result<CipherPtr> Chacha20Poly1305(std::vector<uint8_t> psk);
Result<CipherPtr> XChacha20Poly1305(std::vector<uint8_t> psk);
// The 20-round cipher under its 8-round name: both sides of a pair interoperate with the 20-round one.
Result<CipherPtr> XChacha8Poly1305(std::vector<uint8_t> psk);

}  // namespace korvel::shadowaead
