/*
 * Checks and makes the signatures that tie a TLS handshake to a certificate's key, through
 * OpenSSL's EVP calls. The two verifiers turn the scheme number into a hash and padding, refuse a
 * key of another kind, and leave the arithmetic to verifyDigest. Sign works the other way, from
 * the kind of key to the schemes it can use and then to one the peer accepts. Nothing is kept
 * between calls.
 */
#include "korvel/component/tls/sig.h"

#include <openssl/rsa.h>

#include <algorithm>

namespace korvel::tls {
namespace {

// md is null for Ed25519 and Ed448, which hash internally and work only through the one-shot
// EVP_DigestVerify used here. OpenSSL may report failure as 0 or a negative number, so just 1
// counts as success. pctx belongs to ctx and is not freed on its own.
bool verifyDigest(EVP_PKEY* key, const EVP_MD* md, bool pss, std::string_view content, std::string_view sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  // TLS fixes the PSS salt at the digest's length, 32 bytes for SHA-256, so a signature with
  // another salt length is refused.
  if (ok && pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(content.data()), content.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

// With the 33-character server context of TLS 1.3 and a SHA-256 hash the result is 64 + 33 + 1 +
// 32 = 130 bytes.
std::string SignedContent(std::string_view context, std::string_view transcriptHash) {
  std::string s(64, ' ');
  s.append(context);
  s.push_back('\0');
  s.append(transcriptHash);
  return s;
}

bool VerifySignature(EVP_PKEY* key, uint16_t scheme, std::string_view content, std::string_view sig) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  int keyType = EVP_PKEY_get_base_id(key);
  switch (scheme) {
    case 0x0403: md = EVP_sha256(); if (keyType != EVP_PKEY_EC) return false; break;
    case 0x0503: md = EVP_sha384(); if (keyType != EVP_PKEY_EC) return false; break;
    case 0x0603: md = EVP_sha512(); if (keyType != EVP_PKEY_EC) return false; break;
    // Each PSS pair shares a hash and differs in the kind of key, which is checked after the
    // switch.
    case 0x0804: case 0x0809: md = EVP_sha256(); pss = true; break;
    case 0x0805: case 0x080a: md = EVP_sha384(); pss = true; break;
    case 0x0806: case 0x080b: md = EVP_sha512(); pss = true; break;
    case 0x0807: if (keyType != EVP_PKEY_ED25519) return false; break;
    case 0x0808: if (keyType != EVP_PKEY_ED448) return false; break;
    default: return false;  // PKCS#1 v1.5 and SHA-1 are not allowed in TLS 1.3 signatures
  }
  if (pss) {
    // Schemes up to 0x0806 need an ordinary RSA key, 0x0809 to 0x080b one restricted to PSS. So
    // 0x0809 with an ordinary RSA key is refused although the hash is the same as for 0x0804.
    bool rsae = scheme <= 0x0806;
    if (keyType != (rsae ? EVP_PKEY_RSA : EVP_PKEY_RSA_PSS)) return false;
  }
  if (keyType == EVP_PKEY_EC) {
    // The curve is part of the scheme in TLS 1.3.
    char name[64] = {};
    // If OpenSSL gives no group name, n stays 0 and the empty name matches none of the curves
    // below, so the signature is refused. prime256v1 is OpenSSL's name for secp256r1.
    size_t n = 0;
    EVP_PKEY_get_group_name(key, name, sizeof name, &n);
    std::string_view g(name, n);
    if ((scheme == 0x0403 && g != "prime256v1") || (scheme == 0x0503 && g != "secp384r1") ||
        (scheme == 0x0603 && g != "secp521r1"))
      return false;
  }
  return verifyDigest(key, md, pss, content, sig);
}

// Unlike VerifySignature, a P-384 key may sign with 0x0403 here.
bool VerifySignatureTLS12(EVP_PKEY* key, uint16_t scheme, std::string_view content, std::string_view sig) {
  int keyType = EVP_PKEY_get_base_id(key);
  const EVP_MD* md = nullptr;
  bool pss = false, rsa = false;
  switch (scheme) {
    case 0x0401: md = EVP_sha256(); rsa = true; break;
    case 0x0501: md = EVP_sha384(); rsa = true; break;
    case 0x0601: md = EVP_sha512(); rsa = true; break;
    // ECDSA: the hash is not bound to the curve before TLS 1.3.
    case 0x0403: md = EVP_sha256(); break;
    case 0x0503: md = EVP_sha384(); break;
    case 0x0603: md = EVP_sha512(); break;
    case 0x0804: md = EVP_sha256(); pss = rsa = true; break;
    case 0x0805: md = EVP_sha384(); pss = rsa = true; break;
    case 0x0806: md = EVP_sha512(); pss = rsa = true; break;
    case 0x0807: if (keyType != EVP_PKEY_ED25519) return false; break;
    default: return false;  // SHA-1 and the rest
  }
  // Ed25519 was matched to its key in the switch and must be left out, as rsa is false for it and
  // the test would demand an EC key.
  if (scheme != 0x0807 && keyType != (rsa ? EVP_PKEY_RSA : EVP_PKEY_EC)) return false;
  return verifyDigest(key, md, pss, content, sig);
}

// The order of mine decides, not the peer's: an RSA key facing a peer that lists 0x0806 before
// 0x0804 signs with 0x0804. When nothing matches, scheme is left at 0.
Result<std::string> Sign(EVP_PKEY* key, const std::vector<uint16_t>& accepted, std::string_view content,
                         uint16_t& scheme) {
  int t = EVP_PKEY_get_base_id(key);
  std::vector<uint16_t> mine;
  if (t == EVP_PKEY_ED25519) mine = {0x0807};
  else if (t == EVP_PKEY_RSA) mine = {0x0804, 0x0805, 0x0806};
  else if (t == EVP_PKEY_RSA_PSS) mine = {0x0809, 0x080a, 0x080b};
  else if (t == EVP_PKEY_EC) {
    // An EC key has one candidate, since TLS 1.3 ties hash to curve: 384 bits give 0x0503 and the
    // 521 bits of P-521 give 0x0603.
    int bits = EVP_PKEY_get_bits(key);
    mine = {static_cast<uint16_t>(bits <= 256 ? 0x0403 : bits <= 384 ? 0x0503 : 0x0603)};
  }
  scheme = 0;
  for (uint16_t m : mine)
    if (std::find(accepted.begin(), accepted.end(), m) != accepted.end()) {
      scheme = m;
      break;
    }
  if (!scheme) return Fail(Error("tls: the certificate's key fits no signature algorithm the peer accepts"));
  // Stays null for Ed25519, as in verification.
  const EVP_MD* md = nullptr;
  if (scheme == 0x0403 || scheme == 0x0804 || scheme == 0x0809) md = EVP_sha256();
  if (scheme == 0x0503 || scheme == 0x0805 || scheme == 0x080a) md = EVP_sha384();
  if (scheme == 0x0603 || scheme == 0x0806 || scheme == 0x080b) md = EVP_sha512();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1;
  // The RSA schemes all have 0x08 as their high byte, which they share with Ed25519; that one
  // takes no padding.
  if (ok && (scheme & 0xff00) == 0x0800 && scheme != 0x0807)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  size_t n = 0;
  auto in = reinterpret_cast<const unsigned char*>(content.data());
  // The first call asks for the largest possible size, the second signs and sets n to the real
  // one. A DER-coded ECDSA signature is often shorter than the maximum, hence the final resize.
  ok = ok && EVP_DigestSign(ctx, nullptr, &n, in, content.size()) == 1;
  std::string sig(n, '\0');
  ok = ok && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n, in, content.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(Error("tls: signing the CertificateVerify failed"));
  sig.resize(n);
  return sig;
}

}  // namespace korvel::tls
