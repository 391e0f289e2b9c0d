// The kernel's trust store and the completion of TLS client configurations: system roots, the build-time
// bundle and custom certificates; certificate pinning by SHA-256; client and server key pairs, inline or from
// files that are reloaded when they change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvel/component/ca/config.h"

namespace korvel::ca {

// The argument of GetTLSConfig.
struct Option {
  TLSConfigPtr TLSConfig;     // completed in place; none: a new one
  std::string Fingerprint;    // SHA-256 pin, or empty
  bool ZeroTrust = false;     // trust the build-time bundle only
  std::string Certificate;    // client certificate: inline PEM or path, or empty
  std::string PrivateKey;
};

// Start-up flags DISABLE_EMBED_CA and DISABLE_SYSTEM_CA, read from the environment on first use of the pool.
// The read is repeated by this call (with `getenv` standing in for the environment); the next build of the
// pool sees the result.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
void LoadFlags(const EnvLookup& getenv);

CertPoolPtr GetCertPool();
Error AddCertificate(std::string_view certificate);
void ResetCertificate();
Result<TLSConfigPtr> GetTLSConfig(Option opt);

// Verifies a received chain (DER, leaf first) against a pin.
using Verifier = std::function<Error(const std::vector<std::string>& chain, const std::string& serverName)>;
Result<Verifier> NewFingerprintVerifier(std::string_view fingerprint, TimeSource time);
// 64 lowercase hex digits of SHA-256 over der.
std::string CalculateFingerprint(std::string_view der);

// Returns the current pair; a file-based loader reloads it when either file changes.
using KeyPairLoader = std::function<Result<KeyPairPtr>()>;
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey);

struct RandomKeyPair {
  std::string Certificate;  // PEM
  std::string PrivateKey;   // PKCS #8 PEM
  std::string Fingerprint;
};
// keyType "rsa", "ed25519", "p256" or "p384"; any other text gives RSA.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType);

Result<CertPoolPtr> LoadCertificates(std::string_view certificate);

// Parses an inline PEM chain and key (no paths).
Result<KeyPairPtr> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

}  // namespace korvel::ca
