#include "korvel/component/ca/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/chan.h"
#include "korvel/component/ca/native.h"
#include "korvel/component/dialer/entry.h"

namespace korvel::ca {
namespace {

int exIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Presents the configured client certificate whatever the server asks for.
int clientCertCallback(SSL* ssl, void*) {
  auto* cfg = static_cast<const TLSConfig*>(SSL_get_ex_data(ssl, exIndex()));
  if (!cfg || !cfg->GetClientCertificate) return 1;
  auto kp = cfg->GetClientCertificate();
  if (!kp || !*kp) return 1;
  const auto& impl = (*kp)->impl();
  if (SSL_use_certificate(ssl, impl.chain[0].get()) != 1 || SSL_use_PrivateKey(ssl, impl.key.get()) != 1) return 0;
  for (size_t i = 1; i < impl.chain.size(); ++i) SSL_add1_chain_cert(ssl, impl.chain[i].get());
  return 1;
}

class opensslConn final : public TLSConn {
 public:
  opensslConn(net::ConnPtr raw, TLSConfigPtr cfg) : raw_(std::move(raw)), cfg_(std::move(cfg)), turn_(1) {}
  ~opensslConn() override {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  Error setup(const std::string& serverName) {
    name_ = serverName;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Error(SSLError("tls: context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (cfg_->RootCAs) {
      SSL_CTX_set1_cert_store(ctx_, cfg_->RootCAs->impl().store);
    } else {
      SSL_CTX_set_default_verify_paths(ctx_);
    }
    SSL_CTX_set_verify(ctx_, cfg_->InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    if (cfg_->GetClientCertificate) SSL_CTX_set_cert_cb(ctx_, clientCertCallback, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return Error(SSLError("tls: session"));
    SSL_set_ex_data(ssl_, exIndex(), cfg_.get());
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
    bool isIP = IP::Parse(name_).has_value();
    if (!name_.empty() && !isIP) SSL_set_tlsext_host_name(ssl_, name_.c_str());
    if (!cfg_->InsecureSkipVerify) {
      if (name_.empty()) return Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      if (isIP) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name_.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name_.c_str(), name_.size());
      }
      X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
      if (cfg_->Time) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(cfg_->Time()));
    }
    if (!cfg_->NextProtos.empty()) {
      std::string wire;
      for (const auto& p : cfg_->NextProtos) {
        if (p.empty() || p.size() > 255) return Error("tls: invalid NextProtos value");
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
      }
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    return {};
  }

  net::Task<Error> handshake() {
    for (;;) {
      int r, err;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, r);
      }
      if (auto e = co_await flush()) co_return e;
      if (r == 1) break;
      if (err == SSL_ERROR_WANT_READ) {
        if (auto e = co_await fill()) co_return e;
        continue;
      }
      co_return handshakeError();
    }
    if (cfg_->VerifyConnection) {
      if (auto e = cfg_->VerifyConnection(State())) co_return e;
    }
    co_return Error();
  }

  // TLSConn
  ConnectionState State() const override {
    std::lock_guard lk(mu_);
    ConnectionState st;
    st.ServerName = name_;
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) st.PeerCertificates.push_back(DER(sk_X509_value(chain, i)));
    }
    const unsigned char* alpn = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &n);
    if (alpn) st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), n);
    return st;
  }

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    for (;;) {
      int n, err;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)));
        err = SSL_get_error(ssl_, n);
      }
      // Reading may answer the peer (a key update): send that in order with the writes.
      if (auto e = co_await flush(); e && n <= 0) co_return Fail(e);
      if (n > 0) co_return static_cast<size_t>(n);
      if (err == SSL_ERROR_ZERO_RETURN) co_return Fail(ErrEOF());
      if (err != SSL_ERROR_WANT_READ) co_return Fail(Error(SSLError("tls: read failed")));
      if (auto e = co_await fill()) co_return Fail(e);
    }
  }

  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      int n;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        // A memory sink never pushes back, so each call takes the whole chunk or fails.
        n = SSL_write(ssl_, buf.data() + done, static_cast<int>(std::min<size_t>(buf.size() - done, 1 << 20)));
      }
      if (n <= 0) co_return Fail(Error(SSLError("tls: write failed")));
      done += static_cast<size_t>(n);
      if (auto e = co_await flush()) co_return Fail(e);
    }
    co_return done;
  }

  Error Close() override { return raw_->Close(); }
  HostPort LocalAddr() const override { return raw_->LocalAddr(); }
  HostPort RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return raw_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return raw_->SetDeadline(t); }
  net::Wrapper* Upstream() const override { return raw_.get(); }

 private:
  Error handshakeError() {
    long vr = SSL_get_verify_result(ssl_);
    if (!cfg_->InsecureSkipVerify && vr != X509_V_OK) {
      ERR_clear_error();
      // Of the verification's kind, so that retrying layers stop at it.
      return dialer::CertificateVerifyError(
          vr, std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(vr));
    }
    return Error("tls: handshake failed: " + SSLError("handshake failure"));
  }

  // Reads once from the raw connection into the session.
  net::Task<Error> fill() {
    auto r = co_await raw_->Read(std::span(in_, sizeof in_));
    if (!r) co_return r.error();
    std::lock_guard lk(mu_);
    BIO_write(rbio_, in_, static_cast<int>(*r));
    co_return Error();
  }

  // Sends what the session produced. Whoever holds the turn takes everything produced so far, so records leave
  // in the order they were made whichever task made them.
  net::Task<Error> flush() {
    size_t pending;
    {
      std::lock_guard lk(mu_);
      pending = BIO_ctrl_pending(wbio_);
    }
    if (pending == 0) co_return Error();
    if (auto r = co_await turn_.Send(0); !r) co_return r.error();
    std::string out;
    {
      std::lock_guard lk(mu_);
      size_t n = BIO_ctrl_pending(wbio_);
      out.resize(n);
      if (n) BIO_read(wbio_, out.data(), static_cast<int>(n));
    }
    Error e;
    if (!out.empty()) {
      auto w = co_await raw_->Write(std::as_bytes(std::span(out.data(), out.size())));
      if (!w) e = w.error();
    }
    turn_.TryRecv();
    co_return e;
  }

  net::ConnPtr raw_;
  TLSConfigPtr cfg_;
  std::string name_;
  mutable std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  Chan<int> turn_;
  std::byte in_[16384];
};

}  // namespace

net::Task<Result<TLSConnPtr>> Client(net::ConnPtr raw, TLSConfigPtr cfg, std::string serverName) {
  if (!cfg) cfg = std::make_shared<TLSConfig>();
  auto c = std::make_shared<opensslConn>(raw, cfg);
  Error e = c->setup(cfg->ServerName.empty() ? serverName : cfg->ServerName);
  if (!e) e = co_await c->handshake();
  if (e) {
    raw->Close();
    co_return Fail(e);
  }
  co_return TLSConnPtr(std::move(c));
}

}  // namespace korvel::ca
