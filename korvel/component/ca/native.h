// OpenSSL forms of the neutral records (this module's own sources only).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/component/ca/config.h"

namespace korvel::ca {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct CertPool::Impl {
  X509_STORE* store = nullptr;  // own reference
  std::atomic<size_t> count{0};
  std::atomic<bool> deferred{false};  // system roots still to read
  std::mutex loadMu;
};

struct KeyPair::Impl {
  std::vector<X509Ptr> chain;  // leaf first
  PKeyPtr key;
  std::vector<std::string> der;
};

std::string DER(X509* x);
X509Ptr ParseDER(std::string_view der);
// The last OpenSSL error's text, or `fallback` when the queue is empty; empties the queue.
std::string SSLError(std::string_view fallback);

}  // namespace korvel::ca
