// Hybrid public key encryption (RFC 9180), base mode, as Encrypted Client Hello uses it: the X25519 KEM with
// HKDF-SHA256, and the AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305 AEADs. Byte strings are std::string.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::hpke {

constexpr uint16_t kDHKEMX25519 = 0x0020;
constexpr uint16_t kHKDFSHA256 = 0x0001;
constexpr uint16_t kAES128GCM = 0x0001, kAES256GCM = 0x0002, kChaCha20Poly1305 = 0x0003;

bool KEMSupported(uint16_t kem);
bool SuiteSupported(uint16_t kdf, uint16_t aead);

struct KeyPair {
  std::string privateKey;  // 32 raw bytes
  std::string publicKey;   // 32 raw bytes
};
KeyPair GenerateX25519();
// The public key of a raw X25519 private key.
Result<std::string> X25519Public(std::string_view privateKey);
// The X25519 shared secret of a raw private key and a peer's public key; an all-zero result fails.
Result<std::string> X25519(std::string_view privateKey, std::string_view peerPublic);

// One direction's encryption context; each Seal or Open takes the next nonce.
class Context {
 public:
  ~Context();
  Result<std::string> Seal(std::string_view aad, std::string_view plain);
  Result<std::string> Open(std::string_view aad, std::string_view sealed);
  static constexpr size_t kTagLen = 16;

  struct Impl;
  explicit Context(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct Sender {
  std::string enc;  // the encapsulated key, sent to the recipient
  std::unique_ptr<Context> ctx;
};

// SetupBaseS: encapsulates to the recipient's public key.
Result<Sender> SetupBaseS(uint16_t kem, uint16_t kdf, uint16_t aead, std::string_view recipientPublic,
                          std::string_view info);
// SetupBaseR: the recipient's side from the sender's enc.
Result<std::unique_ptr<Context>> SetupBaseR(uint16_t kem, uint16_t kdf, uint16_t aead, std::string_view enc,
                                            std::string_view recipientPrivate, std::string_view info);

}  // namespace korvel::hpke
