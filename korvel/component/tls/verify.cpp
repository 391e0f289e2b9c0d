/*
 * Runs OpenSSL's verifier over a peer's chain and turns the outcome into an Error: empty on
 * success, else the verifier's code with its text. The first certificate is the one being checked,
 * so the chain must not be empty; the rest are only offered as untrusted links for building a
 * path.
 */
#include "korvel/component/tls/verify.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "korvel/common/base/addr.h"
#include "korvel/component/dialer/entry.h"

namespace korvel::tls {

Error VerifyPeerChain(const std::vector<ca::X509Ptr>& chain, const ca::CertPoolPtr& roots, const std::string& host,
                      bool serverCert, const ca::TimeSource& time) {
  X509_STORE* store = nullptr;
  // A pool's store is borrowed and outlives the call; only a store made here is freed at the end.
  bool own = false;
  if (roots) {
    store = roots->impl().store;
  } else {
    store = X509_STORE_new();
    X509_STORE_set_default_paths(store);
    own = true;
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, chain[0].get(), untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, serverCert ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
  if (!host.empty()) {
    // OpenSSL matches IP addresses and host names against different certificate entries, so a
    // literal address needs its own setter.
    if (IP::Parse(host)) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (time) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(time()));
  int ok = X509_verify_cert(ctx);
  // Read before the context that holds it is freed.
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  // Frees the stack alone; the certificates still belong to chain.
  sk_X509_free(untrusted);
  if (own) X509_STORE_free(store);
  if (ok == 1) return {};
  return dialer::CertificateVerifyError(
      err, std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(err));
}

}  // namespace korvel::tls
