// The stream ciphers of Shadowsocks: AES in CTR and full-block CFB, the three ChaCha20 forms and RC4 keyed per
// IV with MD5(key || IV); each makes a keystream from a key and an IV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::shadowstream {

// XORs a keystream into bytes, continuing where the last call stopped.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual size_t IVSize() const = 0;
  virtual Result<StreamPtr> Encrypter(std::span<const uint8_t> iv) const = 0;
  virtual Result<StreamPtr> Decrypter(std::span<const uint8_t> iv) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Error KeySizeError(size_t need);  // "key size error: need <n> bytes"

Result<CipherPtr> AESCTR(std::vector<uint8_t> key);
Result<CipherPtr> AESCFB(std::vector<uint8_t> key);
Result<CipherPtr> ChaCha20(std::vector<uint8_t> key);      // 8-byte nonce, 64-bit counter
Result<CipherPtr> Chacha20IETF(std::vector<uint8_t> key);  // 12-byte nonce
Result<CipherPtr> Xchacha20(std::vector<uint8_t> key);     // 24-byte nonce
Result<CipherPtr> RC4MD5(std::vector<uint8_t> key);        // any length

// The RC4 keystream (tests use it with the published vectors).
class RC4 final : public Stream {
 public:
  explicit RC4(std::span<const uint8_t> key);
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override;

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

}  // namespace korvel::shadowstream
