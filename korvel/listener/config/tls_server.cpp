/*
 * Serves TLS through OpenSSL on top of an existing listener. NewTLSListener builds one SSL_CTX
 * from the config, and the callbacks find that config again through a pointer stored in the
 * context. Accept only wraps the raw connection and prepares a session; the first Read or Write
 * runs the handshake, so a slow client does not hold up the accept loop. The listener and its
 * connections share the serverCtx, which lives until the last of them is gone. SetClientAuth has
 * to run before NewTLSListener, which takes over the config.
 */
#include "korvel/listener/config/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/secure_layer.h"
#include "korvel/component/ca/native.h"
#include "korvel/component/ca/ssl_session.h"

namespace korvel::listener {
namespace {

struct serverCtx {
  TLSServerConfig cfg;
  // Owned here. The context's extra data points back to this struct without owning it, so each
  // connection holds a shared_ptr to the struct while its session may still run callbacks.
  SSL_CTX* ctx = nullptr;
  ~serverCtx() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

int exIndex() {
  // A function-local static, so the index is allocated once per process, even when several threads
  // arrive first together.
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Presents the loader's current pair at every handshake, so a reloaded file takes effect without a restart.
int certCallback(SSL* ssl, void*) {
  auto* sc = static_cast<serverCtx*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exIndex()));
  // Returning 0 from this callback makes OpenSSL abort the handshake, so a missing loader or a
  // failed load costs this connection only.
  if (!sc || !sc->cfg.Certificate) return 0;
  auto kp = sc->cfg.Certificate();
  if (!kp || !*kp) return 0;
  const auto& impl = (*kp)->impl();
  if (impl.chain.empty() || SSL_use_certificate(ssl, impl.chain[0].get()) != 1 ||
      SSL_use_PrivateKey(ssl, impl.key.get()) != 1)
    return 0;
  // Drops issuers that the session may already hold, so the new pair does not go out with a stale
  // chain. chain[0] is the leaf set above; the rest are added with references of their own and
  // outlive kp.
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < impl.chain.size(); ++i) SSL_add1_chain_cert(ssl, impl.chain[i].get());
  return 1;
}

// The server's first protocol that the client offers.
int alpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  auto* sc = static_cast<serverCtx*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exIndex()));
  if (!sc) return SSL_TLSEXT_ERR_NOACK;
  bool http11 = false;
  for (const auto& s : sc->cfg.NextProtos) {
    // The client's list is a run of length-prefixed names. For "h2" and "http/1.1" i goes 0, 3,
    // 12: a length byte 2 with two letters, then a length byte 8 with eight. A length that runs
    // past the end stops the scan.
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      std::string_view c(reinterpret_cast<const char*>(in + i + 1), n);
      if (c == s) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      // Remembers a client that offers http/1.1 to a server that lists h2. If nothing matches, the
      // handshake then goes on without ALPN instead of ending in a fatal alert.
      if (s == "h2" && c == "http/1.1") http11 = true;
      i += 1 + n;
    }
  }
  return http11 ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The policies that ask for a certificate without checking it.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

class tlsServerConn final : public net::Conn, public net::SecureLayer {
 public:
  // hs_ has room for one token, put in at once; whoever holds the token may run the handshake.
  tlsServerConn(net::ConnPtr raw, std::shared_ptr<serverCtx> sc) : s_(std::move(raw)), sc_(std::move(sc)), hs_(1) {
    hs_.TrySend(1);
  }

  Error setup() {
    SSL* ssl = SSL_new(sc_->ctx);
    if (!ssl) return Error(ca::SSLError("tls: session"));
    s_.Attach(ssl);
    SSL_set_accept_state(ssl);
    if (sc_->cfg.Time) {
      // Makes certificate dates count against the config's clock. The time is read once, when the
      // session is set up.
      X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl), std::chrono::system_clock::to_time_t(sc_->cfg.Time()));
    }
    return {};
  }

  std::vector<std::string> peerCertificates() const {
    // OpenSSL lends these certificates without giving references, so they are copied out as DER
    // while the lock is held.
    std::lock_guard lk(s_.mutex());
    std::vector<std::string> out;
    if (X509* leaf = SSL_get0_peer_certificate(s_.ssl())) out.push_back(ca::DER(leaf));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s_.ssl())) {
      // A server's view of the chain leaves the leaf out.
      for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(ca::DER(sk_X509_value(chain, i)));
    }
    return out;
  }

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (auto e = co_await handshakeOnce()) co_return Fail(e);
    auto read = s_.Read(buf);
    co_return co_await std::move(read);
  }

  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (auto e = co_await handshakeOnce()) co_return Fail(e);
    auto write = s_.Write(buf);
    co_return co_await std::move(write);
  }

  Error Close() override { return s_.raw()->Close(); }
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
  // The first caller runs the handshake; the others wait for it and share its result.
  net::Task<Error> handshakeOnce() {
    // Fast path once the handshake is over. A failure is kept, so later reads and writes return
    // the same error without a new attempt.
    if (done_.load()) co_return hsErr_;
    auto hs = hs_;
    (void)co_await hs.Recv();
    // Looked at again with the token in hand: a caller that waited for the first one finds the
    // work done and skips it.
    if (!done_.load()) {
      const std::function<Error()> failure = [] {
        return Error("tls: handshake failed: " + ca::SSLError("handshake failure"));
      };
      auto run = s_.Handshake(failure);
      hsErr_ = co_await std::move(run);
      // Set after hsErr_ is written, because the fast path reads hsErr_ without the token as soon
      // as it sees true.
      done_.store(true);
    }
    // Puts the token back on success and failure alike; without it the next waiter would never
    // wake.
    hs.TrySend(1);
    co_return hsErr_;
  }

  ca::SslSession s_;
  std::shared_ptr<serverCtx> sc_;
  Chan<int> hs_;
  std::atomic<bool> done_{false};
  Error hsErr_;
};

class tlsListener final : public net::Listener {
 public:
  tlsListener(net::ListenerPtr inner, std::shared_ptr<serverCtx> sc) : inner_(std::move(inner)), sc_(std::move(sc)) {}
  net::Task<Result<net::ConnPtr>> Accept() override {
    for (;;) {
      auto c = co_await inner_->Accept();
      if (!c) co_return Fail(c.error());
      auto t = std::make_shared<tlsServerConn>(*c, sc_);
      // A session that cannot be set up costs only its own connection; just an error of the inner
      // listener ends Accept.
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

ClientAuthPolicy ClientAuthTypeFromString(std::string_view t) {
  if (t == "request") return ClientAuthPolicy::Request;
  if (t == "require-any") return ClientAuthPolicy::RequireAny;
  if (t == "verify-if-given") return ClientAuthPolicy::VerifyIfGiven;
  if (t == "require-and-verify") return ClientAuthPolicy::RequireAndVerify;
  return ClientAuthPolicy::None;
}

Error SetClientAuth(TLSServerConfig& tls, std::string_view type, std::string_view caCerts) {
  tls.ClientAuth = ClientAuthTypeFromString(type);
  // CA certificates without a usable policy word mean full checking: "" with a CA text becomes
  // RequireAndVerify. "request" stays as it is, and its CA text is then not loaded.
  if (!caCerts.empty() && tls.ClientAuth == ClientAuthPolicy::None) tls.ClientAuth = ClientAuthPolicy::RequireAndVerify;
  if (tls.ClientAuth == ClientAuthPolicy::VerifyIfGiven || tls.ClientAuth == ClientAuthPolicy::RequireAndVerify) {
    auto pool = ca::LoadCertificates(caCerts);
    if (!pool) return pool.error();
    tls.ClientCAs = std::move(*pool);
  }
  return {};
}

Result<net::ListenerPtr> NewTLSListener(net::ListenerPtr inner, TLSServerConfig cfg) {
  auto sc = std::make_shared<serverCtx>();
  sc->cfg = std::move(cfg);
  sc->ctx = SSL_CTX_new(TLS_server_method());
  if (!sc->ctx) return Fail(Error(ca::SSLError("tls: context")));
  SSL_CTX_set_min_proto_version(sc->ctx, TLS1_2_VERSION);
  SSL_CTX_set_ex_data(sc->ctx, exIndex(), sc.get());
  SSL_CTX_set_cert_cb(sc->ctx, certCallback, nullptr);
  // With no protocols configured the callback stays unset, and OpenSSL ignores the client's ALPN
  // offer.
  if (!sc->cfg.NextProtos.empty()) SSL_CTX_set_alpn_select_cb(sc->ctx, alpnSelect, nullptr);
  int mode = SSL_VERIFY_NONE;
  SSL_verify_cb cb = nullptr;
  // SSL_VERIFY_PEER asks for a certificate, and the FAIL_IF_NO_PEER_CERT flag makes it a must. A
  // null callback keeps OpenSSL's own verdict on the chain, while acceptAny overrides it.
  switch (sc->cfg.ClientAuth) {
    case ClientAuthPolicy::None: break;
    case ClientAuthPolicy::Request: mode = SSL_VERIFY_PEER, cb = acceptAny; break;
    case ClientAuthPolicy::RequireAny: mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, cb = acceptAny; break;
    case ClientAuthPolicy::VerifyIfGiven: mode = SSL_VERIFY_PEER; break;
    case ClientAuthPolicy::RequireAndVerify: mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; break;
  }
  if (sc->cfg.ClientCAs && (sc->cfg.ClientAuth == ClientAuthPolicy::VerifyIfGiven ||
                            sc->cfg.ClientAuth == ClientAuthPolicy::RequireAndVerify)) {
    // The set1 form takes its own reference, so the context and the pool can be freed in either
    // order.
    SSL_CTX_set1_cert_store(sc->ctx, sc->cfg.ClientCAs->impl().store);
  }
  SSL_CTX_set_verify(sc->ctx, mode, cb);
  return net::ListenerPtr(std::make_shared<tlsListener>(std::move(inner), std::move(sc)));
}

std::vector<std::string> PeerCertificates(const net::Conn& c) {
  // An empty result means either another kind of connection or a client that has sent no
  // certificate; otherwise the leaf comes first.
  if (auto* t = net::Cast<tlsServerConn>(&c)) return t->peerCertificates();
  return {};
}

}  // namespace korvel::listener
