/*
 * Turns alert codes into text and decides whether a peer's certificate chain holds.
 * VerifyServerChain applies the config's skip switch and insists on a name, then hands the chain
 * to VerifyPeerChain, which runs OpenSSL's verifier, and turns a failure into the alert to send.
 * Nothing is kept between calls: a pool's store is only borrowed, while a store of system roots is
 * built and freed within the call.
 */
#include "korvel/component/tls/common.h"

#include <openssl/x509v3.h>

#include <chrono>

#include "korvel/common/base/addr.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/component/tls/record.h"

namespace korvel::tls {

// The result is a string literal, so it is not null and must not be freed. For example, 40 gives
// "handshake failure", while 41 has no case and gives "alert".
const char* AlertText(uint8_t a) {
  switch (a) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 45: return "certificate expired";
    case 46: return "certificate unknown";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return "alert";
  }
}

// The chain must hold at least the leaf, since chain[0] is the certificate being verified.
Error VerifyPeerChain(const std::vector<ca::X509Ptr>& chain, const ca::CertPoolPtr& roots, const std::string& host,
                      bool serverCert, const ca::TimeSource& time, long* code) {
  X509_STORE* store = nullptr;
  bool own = false;
  if (roots) {
    store = roots->impl().store;
  } else {
    store = X509_STORE_new();
    X509_STORE_set_default_paths(store);
    own = true;
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Starts at 1 because the later certificates only help to build a path. The stack borrows the
  // pointers, so sk_X509_free below drops the stack alone and chain keeps its certificates.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, chain[0].get(), untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // Lets a path end at an intermediate that is in the store; otherwise OpenSSL wants it to reach a
  // self-signed root.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, serverCert ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
  if (!host.empty()) {
    // IP literals are matched against the certificate's IP entries, other hosts against its DNS
    // names.
    if (IP::Parse(host)) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (time) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(time()));
  int ok = X509_verify_cert(ctx);
  // Must be read before the context is freed; the context in turn goes before the store it points
  // to.
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  if (own) X509_STORE_free(store);
  if (code) *code = err;
  if (ok == 1) return {};
  return dialer::CertificateVerifyError(
      err, std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(err));
}

Error VerifyServerChain(const ca::TLSConfig& cfg, const std::string& host, const std::vector<ca::X509Ptr>& chain,
                        uint8_t& alert) {
  if (cfg.InsecureSkipVerify) return {};
  // VerifyPeerChain skips the name check for an empty host, so that case is refused here before it
  // can pass unnoticed.
  if (host.empty()) {
    alert = kInternalError;
    return Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  long code = 0;
  Error e = VerifyPeerChain(chain, cfg.RootCAs, host, true, cfg.Time, &code);
  // An expired certificate gets its own alert; other failures, such as a wrong name or an unknown
  // issuer, share kBadCertificate. On success alert is left as it was.
  if (e) alert = code == X509_V_ERR_CERT_HAS_EXPIRED ? kCertificateExpired : kBadCertificate;
  return e;
}

}  // namespace korvel::tls
