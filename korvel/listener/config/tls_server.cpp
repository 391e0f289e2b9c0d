// g++ 12 inlines the coroutine frame's sized delete and reports it against the frame's new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "korvel/listener/config/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/component/ca/native.h"

namespace korvel::listener {
namespace {

struct serverCtx {
  TLSServerConfig cfg;
  SSL_CTX* ctx = nullptr;
  ~serverCtx() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

int exIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Presents the loader's current pair at every handshake, so a reloaded file takes effect without a restart.
int certCallback(SSL* ssl, void*) {
  auto* sc = static_cast<serverCtx*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exIndex()));
  if (!sc || !sc->cfg.Certificate) return 0;
  auto kp = sc->cfg.Certificate();
  if (!kp || !*kp) return 0;
  const auto& impl = (*kp)->impl();
  if (impl.chain.empty() || SSL_use_certificate(ssl, impl.chain[0].get()) != 1 ||
      SSL_use_PrivateKey(ssl, impl.key.get()) != 1)
    return 0;
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < impl.chain.size(); ++i) SSL_add1_chain_cert(ssl, impl.chain[i].get());
  return 1;
}

// The policies that ask for a certificate without checking it.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

class tlsServerConn final : public net::Conn {
 public:
  tlsServerConn(net::ConnPtr raw, std::shared_ptr<serverCtx> sc) : raw_(std::move(raw)), sc_(std::move(sc)), turn_(1), hs_(1) {
    hs_.TrySend(1);
  }
  ~tlsServerConn() override {
    if (ssl_) SSL_free(ssl_);
  }

  Error setup() {
    ssl_ = SSL_new(sc_->ctx);
    if (!ssl_) return Error(ca::SSLError("tls: session"));
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
    if (sc_->cfg.Time) {
      X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl_), std::chrono::system_clock::to_time_t(sc_->cfg.Time()));
    }
    return {};
  }

  std::vector<std::string> peerCertificates() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    if (X509* leaf = SSL_get0_peer_certificate(ssl_)) out.push_back(ca::DER(leaf));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
      // A server's view of the chain leaves the leaf out.
      for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(ca::DER(sk_X509_value(chain, i)));
    }
    return out;
  }

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (auto e = co_await handshakeOnce()) co_return Fail(e);
    if (buf.empty()) co_return 0;
    for (;;) {
      int n, err;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)));
        err = SSL_get_error(ssl_, n);
      }
      if (auto e = co_await flush(); e && n <= 0) co_return Fail(e);
      if (n > 0) co_return static_cast<size_t>(n);
      if (err == SSL_ERROR_ZERO_RETURN) co_return Fail(ErrEOF());
      if (err != SSL_ERROR_WANT_READ) co_return Fail(Error(ca::SSLError("tls: read failed")));
      if (auto e = co_await fill()) co_return Fail(e);
    }
  }

  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (auto e = co_await handshakeOnce()) co_return Fail(e);
    size_t done = 0;
    while (done < buf.size()) {
      int n;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        n = SSL_write(ssl_, buf.data() + done, static_cast<int>(std::min<size_t>(buf.size() - done, 1 << 20)));
      }
      if (n <= 0) co_return Fail(Error(ca::SSLError("tls: write failed")));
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
  // The first caller runs the handshake; the others wait for it and share its result.
  net::Task<Error> handshakeOnce() {
    if (done_.load()) co_return hsErr_;
    auto hs = hs_;
    (void)co_await hs.Recv();
    if (!done_.load()) {
      hsErr_ = co_await handshake();
      done_.store(true);
    }
    hs.TrySend(1);
    co_return hsErr_;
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
      if (r == 1) co_return Error();
      if (err == SSL_ERROR_WANT_READ) {
        if (auto e = co_await fill()) co_return e;
        continue;
      }
      std::lock_guard lk(mu_);
      co_return Error("tls: handshake failed: " + ca::SSLError("handshake failure"));
    }
  }

  net::Task<Error> fill() {
    auto r = co_await raw_->Read(std::span(in_, sizeof in_));
    if (!r) co_return r.error();
    std::lock_guard lk(mu_);
    BIO_write(rbio_, in_, static_cast<int>(*r));
    co_return Error();
  }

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
  std::shared_ptr<serverCtx> sc_;
  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  Chan<int> turn_;
  Chan<int> hs_;
  std::atomic<bool> done_{false};
  Error hsErr_;
  std::byte in_[16384];
};

class tlsListener final : public net::Listener {
 public:
  tlsListener(net::ListenerPtr inner, std::shared_ptr<serverCtx> sc) : inner_(std::move(inner)), sc_(std::move(sc)) {}
  net::Task<Result<net::ConnPtr>> Accept() override {
    for (;;) {
      auto c = co_await inner_->Accept();
      if (!c) co_return Fail(c.error());
      auto t = std::make_shared<tlsServerConn>(*c, sc_);
      if (auto e = t->setup()) {
        (*c)->Close();
        continue;
      }
      co_return net::ConnPtr(std::move(t));
    }
  }
  Error Close() override { return inner_->Close(); }
  HostPort Addr() const override { return inner_->Addr(); }

 private:
  net::ListenerPtr inner_;
  std::shared_ptr<serverCtx> sc_;
};

}  // namespace

Result<net::ListenerPtr> NewTLSListener(net::ListenerPtr inner, TLSServerConfig cfg) {
  auto sc = std::make_shared<serverCtx>();
  sc->cfg = std::move(cfg);
  sc->ctx = SSL_CTX_new(TLS_server_method());
  if (!sc->ctx) return Fail(Error(ca::SSLError("tls: context")));
  SSL_CTX_set_min_proto_version(sc->ctx, TLS1_2_VERSION);
  SSL_CTX_set_ex_data(sc->ctx, exIndex(), sc.get());
  SSL_CTX_set_cert_cb(sc->ctx, certCallback, nullptr);
  int mode = SSL_VERIFY_NONE;
  SSL_verify_cb cb = nullptr;
  switch (sc->cfg.ClientAuth) {
    case ClientAuthPolicy::None: break;
    case ClientAuthPolicy::Request: mode = SSL_VERIFY_PEER, cb = acceptAny; break;
    case ClientAuthPolicy::RequireAny: mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, cb = acceptAny; break;
    case ClientAuthPolicy::VerifyIfGiven: mode = SSL_VERIFY_PEER; break;
    case ClientAuthPolicy::RequireAndVerify: mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; break;
  }
  if (sc->cfg.ClientCAs && (sc->cfg.ClientAuth == ClientAuthPolicy::VerifyIfGiven ||
                            sc->cfg.ClientAuth == ClientAuthPolicy::RequireAndVerify)) {
    SSL_CTX_set1_cert_store(sc->ctx, sc->cfg.ClientCAs->impl().store);
  }
  SSL_CTX_set_verify(sc->ctx, mode, cb);
  return net::ListenerPtr(std::make_shared<tlsListener>(std::move(inner), std::move(sc)));
}

std::vector<std::string> PeerCertificates(const net::Conn& c) {
  if (auto* t = net::Cast<tlsServerConn>(&c)) return t->peerCertificates();
  return {};
}

}  // namespace korvel::listener
