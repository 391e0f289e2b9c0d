// Datagram obfuscation: the identity, and XPlus (a fresh 16-byte salt per datagram, the payload XORed with
// SHA-256(key || salt) repeated).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvel::hysteria::obfs {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Bytes written to out; 0: in is no valid datagram and is dropped.
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
};
using ObfuscatorPtr = std::shared_ptr<Obfuscator>;

class DummyObfuscator final : public Obfuscator {
 public:
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
};

class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltLen = 16;
  explicit XPlusObfuscator(std::vector<uint8_t> key);
  ~XPlusObfuscator() override;
  // 0 for 16 bytes or fewer, or an output shorter than the payload.
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  // Writes salt and payload: out must hold in.size() + 16 bytes.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;

 private:
  void keyStream(const uint8_t* salt, uint8_t digest[32]) const;
  std::vector<uint8_t> Key;
  void* keyed_;  // a digest context that has absorbed the key
};

}  // namespace korvel::hysteria::obfs
