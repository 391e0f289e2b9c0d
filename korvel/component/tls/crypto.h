// The TLS 1.3 primitives the engine is built from: transcript hashes, HKDF with the TLS labels, the three AEADs
// and the (EC)DHE key shares. Byte strings are std::string; no OpenSSL type leaks out of here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::tls {

enum class Hash { SHA256, SHA384 };
size_t HashSize(Hash h);
std::string Digest(Hash h, std::string_view data);
std::string HMAC(Hash h, std::string_view key, std::string_view data);
std::string HKDFExtract(Hash h, std::string_view salt, std::string_view ikm);
std::string HKDFExpand(Hash h, std::string_view prk, std::string_view info, size_t len);
// HKDF-Expand-Label of RFC 8446 7.1 ("tls13 " is prefixed to label).
std::string HKDFExpandLabel(Hash h, std::string_view secret, std::string_view label, std::string_view context,
                            size_t len);
// Key schedule steps both sides take (RFC 8446 7.1, 4.4.4, 7.5): the early secret from a resumption PSK, the
// handshake secret from it and the (EC)DHE secret, the master secret after it, Finished's verify_data under a
// handshake traffic secret, and an exporter value from the exporter master secret.
std::string EarlySecret(Hash h, std::string_view psk);  // psk empty: no PSK
// Derive-Secret of RFC 8446 7.1 over an already hashed transcript.
std::string DeriveSecret(Hash h, std::string_view secret, std::string_view label, std::string_view transcriptHash);
// earlySecret empty: the early secret without a PSK.
std::string HandshakeSecret(Hash h, std::string_view shared, std::string_view earlySecret = {});
std::string MasterSecret(Hash h, std::string_view handshakeSecret);
std::string FinishedMAC(Hash h, std::string_view trafficSecret, std::string_view transcriptHash);
std::string ExporterValue(Hash h, std::string_view exporterSecret, std::string_view label, std::string_view context,
                          size_t len);

// TLS 1.3 cipher suites.
constexpr uint16_t kAES128GCM = 0x1301, kAES256GCM = 0x1302, kChaCha20Poly1305 = 0x1303;
struct SuiteInfo {
  uint16_t id;
  Hash hash;
  size_t keyLen;
  const char* name;
};
// The TLS 1.3 suite, or none for any other code point.
const SuiteInfo* TLS13Suite(uint16_t id);

// One direction's AEAD with its key; the nonce is the caller's.
class AEAD {
 public:
  static Result<std::unique_ptr<AEAD>> New(uint16_t suite, std::string_view key);
  ~AEAD();
  std::string Seal(std::string_view nonce, std::string_view aad, std::string_view plain);
  // None when the tag does not match.
  std::optional<std::string> Open(std::string_view nonce, std::string_view aad, std::string_view sealed);
  static constexpr size_t kTagLen = 16;

  struct Impl;

 private:
  explicit AEAD(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Named groups.
constexpr uint16_t kSecp256r1 = 0x0017, kSecp384r1 = 0x0018, kSecp521r1 = 0x0019, kX25519 = 0x001d,
                   kX25519MLKEM768 = 0x11ec;
bool GroupSupported(uint16_t group);

// An ephemeral key-share private key of one group.
class KeyShare {
 public:
  static Result<std::unique_ptr<KeyShare>> Generate(uint16_t group);
  ~KeyShare();
  uint16_t Group() const { return group_; }
  // The key_share entry's key_exchange bytes.
  const std::string& Public() const { return pub_; }
  // The raw private key (X25519: 32 bytes; NIST curves: the scalar; the hybrid: its X25519 half), for the hooks
  // that need it.
  std::string Private() const;
  Result<std::string> Shared(std::string_view peerPublic) const;

  struct Impl;

 private:
  KeyShare(uint16_t group, std::unique_ptr<Impl> impl, std::string pub);
  uint16_t group_;
  std::unique_ptr<Impl> impl_;
  std::string pub_;
};

// The server's half of a key exchange: its key_share bytes for the client's, and the shared secret.
struct ServerShare {
  std::string share, secret;
};
Result<ServerShare> ServerKeyExchange(uint16_t group, std::string_view clientShare);

std::string RandomBytes(size_t n);

}  // namespace korvel::tls
