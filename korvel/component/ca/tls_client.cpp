/*
 * Builds an OpenSSL client session from a TLSConfig and hands it out as a connection layered over
 * the raw one. Client has unread roots loaded, creates an opensslConn, runs setup and then
 * handshake, and returns the connection only when both succeed. Reads, writes and the handshake
 * pass through the SslSession, while Close, deadlines and addresses go straight to the raw
 * connection. The configuration is reached from OpenSSL's certificate callback by a bare pointer
 * stored in the SSL, so the connection holds it by shared pointer for its whole life.
 */
#include "korvel/component/ca/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/blocking.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/secure_layer.h"
#include "korvel/component/ca/native.h"
#include "korvel/component/ca/ssl_session.h"
#include "korvel/component/dialer/entry.h"

namespace korvel::ca {
namespace {

// Reserves the slot once, on first use, so that setup and the certificate callback share one
// index.
int exIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Presents the configured client certificate whatever the server asks for.
int clientCertCallback(SSL* ssl, void*) {
  auto* cfg = static_cast<const TLSConfig*>(SSL_get_ex_data(ssl, exIndex()));
  // Returning 1 with nothing set lets the handshake go on without a client certificate; returning
  // 0 aborts it.
  if (!cfg || !cfg->GetClientCertificate) return 1;
  auto kp = cfg->GetClientCertificate();
  if (!kp || !*kp) return 1;
  const auto& impl = (*kp)->impl();
  if (SSL_use_certificate(ssl, impl.chain[0].get()) != 1 || SSL_use_PrivateKey(ssl, impl.key.get()) != 1) return 0;
  // Entry 0 was set above as the leaf; the rest are sent along as its chain. add1 takes its own
  // reference, so the key pair may be released once the callback returns.
  for (size_t i = 1; i < impl.chain.size(); ++i) SSL_add1_chain_cert(ssl, impl.chain[i].get());
  return 1;
}

class opensslConn final : public TLSConn, public net::SecureLayer {
 public:
  opensslConn(net::ConnPtr raw, TLSConfigPtr cfg) : s_(std::move(raw)), cfg_(std::move(cfg)) {}
  ~opensslConn() override {
    // The SSL holds its own reference to the context, so this drops only ours; s_ is destroyed
    // after this body and can still use it.
    if (ctx_) SSL_CTX_free(ctx_);
  }

  // Runs once, before handshake. A failure part way needs no cleanup here, since the destructor
  // frees the context.
  Error setup(const std::string& serverName) {
    name_ = serverName;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Error(SSLError("tls: context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (cfg_->RootCAs) {
      // set1 adds a reference, so the store is shared with the pool rather than taken from it.
      SSL_CTX_set1_cert_store(ctx_, cfg_->RootCAs->impl().store);
    } else {
      SSL_CTX_set_default_verify_paths(ctx_);
    }
    SSL_CTX_set_verify(ctx_, cfg_->InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    if (cfg_->GetClientCertificate) SSL_CTX_set_cert_cb(ctx_, clientCertCallback, nullptr);
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) return Error(SSLError("tls: session"));
    SSL_set_ex_data(ssl, exIndex(), cfg_.get());
    s_.Attach(ssl);
    SSL_set_connect_state(ssl);
    bool isIP = IP::Parse(name_).has_value();
    if (!name_.empty() && !isIP) SSL_set_tlsext_host_name(ssl, name_.c_str());
    if (!cfg_->InsecureSkipVerify) {
      // Without a name there is nothing to match the certificate against, so setup stops here
      // instead of accepting any certificate with a good chain.
      if (name_.empty()) return Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (isIP) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name_.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name_.c_str(), name_.size());
      }
      // Lets a certificate in the store end the chain even when it is not self-signed, such as a
      // configured intermediate.
      X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
      if (cfg_->Time) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(cfg_->Time()));
    }
    if (!cfg_->NextProtos.empty()) {
      // ALPN's wire form puts a length byte before each name: "h2" becomes 02 'h' '2', and "h2"
      // with "http/1.1" makes 3 + 9 = 12 bytes. One byte holds the length, hence the limit of 255.
      std::string wire;
      for (const auto& p : cfg_->NextProtos) {
        if (p.empty() || p.size() > 255) return Error("tls: invalid NextProtos value");
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
      }
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    return {};
  }

  net::Task<Error> handshake() {
    // Handshake takes this by reference, so it lives in this coroutine's frame until the await
    // ends. It runs under the session's lock, which handshakeError therefore must not take. State
    // does take it, and is called only after Handshake has returned.
    const std::function<Error()> failure = [this] { return handshakeError(); };
    auto hs = s_.Handshake(failure);
    if (auto e = co_await std::move(hs)) co_return e;
    if (cfg_->VerifyConnection) {
      if (auto e = cfg_->VerifyConnection(State())) co_return e;
    }
    co_return Error();
  }

  // TLSConn
  ConnectionState State() const override {
    std::lock_guard lk(s_.mutex());
    ConnectionState st;
    st.ServerName = name_;
    // On the client side this chain starts with the peer's leaf. The SSL owns it, so the
    // certificates are copied out as DER while the lock is held.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s_.ssl())) {
      for (int i = 0; i < sk_X509_num(chain); ++i) st.PeerCertificates.push_back(DER(sk_X509_value(chain, i)));
    }
    const unsigned char* alpn = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(s_.ssl(), &alpn, &n);
    if (alpn) st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), n);
    return st;
  }

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override { return s_.Read(buf); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return s_.Write(buf); }
  Error Close() override { return s_.raw()->Close(); }
  // The close_notify is a write: it leaves in a task of its own, after the writes already made.
  Error CloseWrite() override {
    if (!s_.HandshakeComplete()) return net::ErrCloseWriteUnsupported();
    // The lambda captures nothing and takes self as a parameter: parameters are copied into the
    // coroutine's frame, while captures would die with the temporary lambda. The caller gets
    // success before the close_notify is sent, and its error is dropped.
    runtime::Spawn([](std::shared_ptr<opensslConn> self) -> net::Task<void> {
      (void)co_await self->s_.CloseWrite();
    }(std::static_pointer_cast<opensslConn>(shared_from_this())));
    return {};
  }
  HostPort LocalAddr() const override { return s_.raw()->LocalAddr(); }
  HostPort RemoteAddr() const override { return s_.raw()->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return s_.raw()->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return s_.raw()->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return s_.raw()->SetDeadline(t); }
  net::Wrapper* Upstream() const override { return s_.raw().get(); }

  // net::SecureLayer
  bool HandshakeComplete() const override { return s_.HandshakeComplete(); }
  uint16_t Version() const override { return s_.Version(); }
  net::ConnPtr NetConn() const override { return s_.raw(); }
  std::vector<std::byte> TakeInput() override { return s_.TakeInput(); }
  std::vector<std::byte> TakeRawInput() override { return s_.TakeRawInput(); }

 private:
  Error handshakeError() {
    long vr = SSL_get_verify_result(s_.ssl());
    if (!cfg_->InsecureSkipVerify && vr != X509_V_OK) {
      // OpenSSL's error queue belongs to the thread, so entries left here could surface in the
      // next session's error.
      ERR_clear_error();
      // Of the verification's kind, so that retrying layers stop at it.
      return dialer::CertificateVerifyError(
          vr, std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(vr));
    }
    return Error("tls: handshake failed: " + SSLError("handshake failure"));
  }

  SslSession s_;
  TLSConfigPtr cfg_;
  std::string name_;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace

net::Task<Result<TLSConnPtr>> Client(net::ConnPtr raw, TLSConfigPtr cfg, std::string serverName) {
  if (!cfg) cfg = std::make_shared<TLSConfig>();
  if (cfg->RootCAs && !cfg->RootCAs->Loaded()) {
    // Roots still unread are read on the blocking pool, not on this io thread.
    auto job = [roots = cfg->RootCAs] { roots->LoadDeferred(); };
    (void)co_await runtime::Blocking(std::move(job));
  }
  // CloseWrite uses shared_from_this, so the object has to be owned by a shared_ptr. raw is
  // copied, not moved, because the failure path below still closes it.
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
