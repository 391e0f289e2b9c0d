/*
 * Turns a SHA-256 certificate fingerprint written as hex into a check on a peer's chain, and
 * produces the same text form from a certificate. The pin is decoded once, when the verifier is
 * made; each call then hashes the presented certificates in order and the first match decides. A
 * match on the leaf is accepted at once, while a match higher up makes that certificate the sole
 * trust anchor for an OpenSSL check of what lies below it. The verifier keeps its own copies of
 * the pin and the time source, so it can outlive the call that made it.
 */
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>

#include "korvel/common/base/addr.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/native.h"
#include "korvel/component/dialer/entry.h"

namespace korvel::ca {
namespace {

std::array<unsigned char, 32> sha256(std::string_view b) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d.data());
  return d;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex decoding with the standard library's error texts.
Result<std::string> decodeHex(std::string_view s) {
  std::string out;
  size_t i = 0;
  // Testing i + 1 keeps an empty string from wrapping around. For "abc" the loop takes "ab" and
  // leaves i at 2, so the tail below sees "c": a bad character there is reported before the odd
  // length is.
  for (; i + 1 < s.size(); i += 2) {
    int a = hexVal(s[i]), b = hexVal(s[i + 1]);
    if (a < 0 || b < 0) {
      char bad = a < 0 ? s[i] : s[i + 1];
      char buf[64];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X %s", static_cast<unsigned char>(bad),
                    ("'" + std::string(1, bad) + "'").c_str());
      return Fail(std::string(buf));
    }
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79.
    out.push_back(static_cast<char>(a << 4 | b));
  }
  if (i < s.size()) {
    if (hexVal(s[i]) < 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", static_cast<unsigned char>(s[i]),
                    s[i]);
      return Fail(std::string(buf));
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

struct storeFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct ctxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Drops one reference per element along with the stack, so each certificate pushed must bring a
// reference of its own.
struct stackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Verifies chain[0] up to the anchor chain[anchor], with chain[1..anchor] as intermediates.
Error verifyBelow(const std::vector<std::string>& chain, size_t anchor, const std::string& serverName,
                  const TimeSource& time) {
  std::vector<X509Ptr> certs;
  // Certificates above the anchor are not parsed, so a malformed one there cannot fail the check.
  for (size_t i = 0; i <= anchor; ++i) {
    auto x = ParseDER(chain[i]);
    if (!x) return dialer::CertificateVerifyError(X509_V_ERR_UNSPECIFIED, "x509: malformed certificate");
    certs.push_back(std::move(x));
  }
  std::unique_ptr<X509_STORE, storeFree> store(X509_STORE_new());
  // The store holds nothing but the pinned certificate, so no system root can complete the chain
  // in its place.
  X509_STORE_add_cert(store.get(), certs[anchor].get());
  std::unique_ptr<STACK_OF(X509), stackFree> inter(sk_X509_new_null());
  for (size_t i = 1; i <= anchor; ++i) {
    X509_up_ref(certs[i].get());
    sk_X509_push(inter.get(), certs[i].get());
  }
  std::unique_ptr<X509_STORE_CTX, ctxFree> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), inter.get());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Lets the path end at the pinned certificate even when it is an intermediate and not
  // self-signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // An address is matched against the certificate's IP entries and a host name against its DNS
  // names, so the two need different setters.
  if (IP::Parse(serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
  }
  if (time) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(time()));
  int ok = X509_verify_cert(ctx.get());
  // The error queue belongs to the thread and would mislead a later SSL_get_error; the
  // verification code read below lives in the context and survives this.
  ERR_clear_error();
  if (ok == 1) return {};
  int code = X509_STORE_CTX_get_error(ctx.get());
  return dialer::CertificateVerifyError(code, std::string("x509: ") + X509_verify_cert_error_string(code));
}

}  // namespace

std::string CalculateFingerprint(std::string_view der) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto d = sha256(der);
  std::string out;
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Result<Verifier> NewFingerprintVerifier(std::string_view fingerprint, TimeSource time) {
  // Browser names are caught before decoding, which would only report a bad hex character for
  // them.
  for (auto name : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"}) {
    if (fingerprint == name)
      return Fail(
          "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
          "`client-fingerprint`");
  }
  std::string noColons;
  for (char c : fingerprint)
    if (c != ':') noColons.push_back(c);
  auto bytes = decodeHex(trimSpace(noColons));
  if (!bytes) return Fail(Error::Wrap("fingerprint string decode error: " + bytes.error().Text(), {bytes.error()}));
  // 32 bytes means 64 hex digits once the colons are gone.
  if (bytes->size() != 32) return Fail("fingerprint string length error,need sha256 fingerprint");
  std::array<unsigned char, 32> pin{};
  std::memcpy(pin.data(), bytes->data(), pin.size());
  return Verifier([pin, time](const std::vector<std::string>& chain, const std::string& serverName) -> Error {
    for (size_t i = 0; i < chain.size(); ++i) {
      auto d = sha256(chain[i]);
      if (d != pin) continue;
      if (i == 0) return {};  // a pinned leaf needs no further check
      return verifyBelow(chain, i, serverName, time);
    }
    return Error("certificate fingerprints do not match");
  });
}

}  // namespace korvel::ca
