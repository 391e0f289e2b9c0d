// An OpenSSL TLS server in memory for the engine's tests: certificates of the three key kinds, the server's key
// log, and a pump that runs a ClientSession against it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <string>
#include <vector>

#include "korvel/component/tls/client.h"
#include "korvel/component/tls/fingerprint.h"
#include "tests/support/test_certs.h"

namespace korvel::tls::testing {

using Cert = testsupport::TestCert;

// A self-signed leaf for "localhost" with the given key ("RSA", "EC", "ED25519"), valid from..to days from now.
inline std::unique_ptr<Cert> SelfSigned(const char* kind, long fromDays = -1, long toDays = 30,
                                        const char* san = "DNS:localhost,IP:127.0.0.1") {
  auto c = std::make_unique<Cert>();
  std::string k = kind;
  if (k == "RSA") c->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  else if (k == "EC") c->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  else c->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  c->cert = X509_new();
  X509_set_version(c->cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c->cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(c->cert), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c->cert), toDays * 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c->cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(c->cert, X509_get_subject_name(c->cert));
  X509_set_pubkey(c->cert, c->key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, c->cert, c->cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
  X509_add_ext(c->cert, e, -1);
  X509_EXTENSION_free(e);
  X509_sign(c->cert, c->key, k == "ED25519" ? nullptr : EVP_sha256());
  return c;
}

inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

class OpenSSLServer {
 public:
  struct Options {
    const Cert* cert = nullptr;
    std::string groups;      // e.g. "P-384"; empty: OpenSSL's default
    std::string suites;      // TLS 1.3 suites; empty: default; "none": TLS 1.3 off by its suites
    int maxVersion = TLS1_3_VERSION;
    std::string alpn;        // selected when the client offers it
    uint32_t maxEarlyData = 0;  // tickets allow 0-RTT data, read by Step
  };
  explicit OpenSSLServer(const Options& o) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
    SSL_CTX_use_certificate(ctx_, o.cert->cert);
    SSL_CTX_use_PrivateKey(ctx_, o.cert->key);
    if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx_, o.groups.c_str());
    if (!o.suites.empty()) SSL_CTX_set_ciphersuites(ctx_, o.suites == "none" ? "" : o.suites.c_str());
    SSL_CTX_set_keylog_callback(ctx_, [](const SSL* s, const char* line) {
      auto* self = static_cast<OpenSSLServer*>(SSL_get_app_data(s));
      std::string l(line);
      self->keylogLines.push_back(l);
      auto sp = l.find(' '), sp2 = l.find(' ', sp + 1);
      self->keylog[l.substr(0, sp)] = l.substr(sp2 + 1);
    });
    if (!o.alpn.empty()) {
      alpn_ = o.alpn;
      SSL_CTX_set_alpn_select_cb(
          ctx_,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void* arg) {
            auto* want = static_cast<std::string*>(arg);
            for (unsigned i = 0; i < inlen; i += 1 + in[i])
              if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == *want) {
                *out = in + i + 1;
                *outlen = in[i];
                return SSL_TLSEXT_ERR_OK;
              }
            return SSL_TLSEXT_ERR_NOACK;
          },
          &alpn_);
    }
    SSL_CTX_set_info_callback(ctx_, [](const SSL* s, int where, int ret) {
      if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ))
        static_cast<OpenSSLServer*>(SSL_get_app_data(s))->alertRead = ret & 0xff;
    });
    if (o.maxEarlyData) SSL_CTX_set_max_early_data(ctx_, o.maxEarlyData);
    early_ = o.maxEarlyData > 0;
    NewConnection();
  }
  // A fresh connection on the same context (its tickets and anti-replay cache stay); the key log restarts.
  void NewConnection() {
    // Freed without a shutdown, OpenSSL would drop the session from its cache as bad.
    if (ssl_) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl_);
    keylog.clear();
    keylogLines.clear();
    earlyData.clear();
    alertRead = -1;
    earlyDone_ = !early_;
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
  }
  ~OpenSSLServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  void Put(const std::string& b) { BIO_write(rbio_, b.data(), static_cast<int>(b.size())); }
  std::string Take() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Steps the handshake, or reads application data after it; returns what the server read.
  std::string Step() {
    while (!earlyDone_) {
      char buf[4096];
      size_t n = 0;
      int r = SSL_read_early_data(ssl_, buf, sizeof buf, &n);
      earlyData.append(buf, n);
      if (r == SSL_READ_EARLY_DATA_FINISH) earlyDone_ = true;
      if (r != SSL_READ_EARLY_DATA_SUCCESS) break;
    }
    ERR_clear_error();
    if (!earlyDone_) return {};
    if (!SSL_is_init_finished(ssl_)) {
      if (SSL_do_handshake(ssl_) != 1 && getenv("TLS_DEBUG")) ERR_print_errors_fp(stderr);
      ERR_clear_error();
    }
    std::string got;
    if (SSL_is_init_finished(ssl_)) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      ERR_clear_error();
    }
    return got;
  }
  SSL* ssl() { return ssl_; }
  std::map<std::string, std::string> keylog;  // by label: the secret's hex
  std::vector<std::string> keylogLines;
  std::string earlyData;  // 0-RTT data read
  int alertRead = -1;     // the last alert the client sent, as the server read it

 private:
  bool early_ = false, earlyDone_ = true;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::string alpn_;
};

// Exchanges flights until neither side has anything to say; returns the client's last error.
inline Error Pump(ClientSession& c, OpenSSLServer& s, std::string* serverGot = nullptr) {
  Error last;
  for (int i = 0; i < 20; ++i) {
    std::string out = c.TakeOutput();
    if (!out.empty()) s.Put(out);
    std::string got = s.Step();
    if (serverGot) *serverGot += got;
    std::string back = s.Take();
    if (out.empty() && back.empty()) break;
    if (!back.empty())
      if (auto e = c.Feed(back)) last = e;
  }
  return last;
}

}  // namespace korvel::tls::testing
