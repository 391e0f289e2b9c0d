// Handshake signatures (TLS 1.3 CertificateVerify, TLS 1.2 ServerKeyExchange), shared by the client and the
// server (engine sources only: OpenSSL types).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::tls {

// 64 spaces, the context string, a zero byte and the transcript hash.
std::string SignedContent(std::string_view context, std::string_view transcriptHash);
bool VerifySignature(EVP_PKEY* key, uint16_t scheme, std::string_view content, std::string_view sig);
// A TLS 1.2 ServerKeyExchange signature: PKCS#1 v1.5, RSA-PSS, ECDSA on any curve, Ed25519; never SHA-1.
bool VerifySignatureTLS12(EVP_PKEY* key, uint16_t scheme, std::string_view content, std::string_view sig);
// Signs with the first scheme of the key's kind that accepted lists; scheme is set to it.
Result<std::string> Sign(EVP_PKEY* key, const std::vector<uint16_t>& accepted, std::string_view content,
                         uint16_t& scheme);

}  // namespace korvel::tls
