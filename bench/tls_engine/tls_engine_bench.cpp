// The own TLS 1.3 engine beside OpenSSL's, in memory: full handshakes per second (own client to an OpenSSL
// server, OpenSSL's client to the same server, each also against the server held to TLS 1.2; own client and
// OpenSSL's client to the own server), resumed handshakes of the own pair, and record sealing and opening per
// AEAD (own record layer, and OpenSSL's SSL_write/SSL_read of the same suite); and the own client and server as
// connections over 127.0.0.1, data both ways at once through an echo.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/tls/client.h"
#include "korvel/component/tls/fingerprint.h"
#include "korvel/component/tls/record.h"
#include "korvel/component/tls/server.h"
#include "korvel/component/tls/server_conn.h"
#include "korvel/component/tls/uconn.h"
#include "korvel/component/ca/ca.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/test_certs.h"

namespace {

using namespace korvel::tls;

// Runs both ends of each TLS connection in one process and times them together. For the handshake
// and record runs, bytes are carried by hand: one side's output is taken and fed to the other in
// bounded rounds, so no socket or scheduler takes part. One lazily built certificate and its two
// OpenSSL server contexts are shared by the benchmarks, and the clients that verify trust that
// certificate directly. The last benchmark uses real sockets instead, with an echo coroutine as
// the peer.
struct Server {
  testsupport::TestCert leaf = testsupport::MakeCert("localhost", nullptr, false, -1, 1, "DNS:localhost");
  SSL_CTX* ctx = nullptr;
  SSL_CTX* ctx12 = nullptr;  // the same, held to TLS 1.2
  Server() {
    for (SSL_CTX** c : {&ctx, &ctx12}) {
      *c = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(*c, leaf.cert);
      SSL_CTX_use_PrivateKey(*c, leaf.key);
      // No TLS 1.3 session tickets are sent, so a handshake does not include the cost of issuing
      // them.
      SSL_CTX_set_num_tickets(*c, 0);
    }
    SSL_CTX_set_max_proto_version(ctx12, TLS1_2_VERSION);
    // Without this the server would store a session for each TLS 1.2 handshake, and the cache
    // would grow during the run.
    SSL_CTX_set_session_cache_mode(ctx12, SSL_SESS_CACHE_OFF);
  }
  ~Server() {
    SSL_CTX_free(ctx);
    SSL_CTX_free(ctx12);
  }
};

// An OpenSSL endpoint without a socket: put fills r, which the SSL reads from, and take empties w,
// which it writes to. When r runs dry, SSL_do_handshake returns instead of blocking, so the caller
// can move bytes and call it again.
struct MemSSL {
  SSL* ssl;
  BIO *r, *w;
  MemSSL(SSL_CTX* ctx, bool server) {
    ssl = SSL_new(ctx);
    r = BIO_new(BIO_s_mem());
    w = BIO_new(BIO_s_mem());
    // The SSL takes ownership of both BIOs here, so the destructor frees the SSL alone. r and w
    // are usable only as long as it lives.
    SSL_set_bio(ssl, r, w);
    server ? SSL_set_accept_state(ssl) : SSL_set_connect_state(ssl);
  }
  ~MemSSL() { SSL_free(ssl); }
  void put(const std::string& b) { BIO_write(r, b.data(), static_cast<int>(b.size())); }
  // Reads until the BIO is empty, so output longer than the 16384-byte buffer still comes out
  // whole. With nothing waiting, the result is an empty string.
  std::string take() {
    std::string out;
    char buf[16384];
    int n;
    while ((n = BIO_read(w, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

Server& server() {
  static Server s;
  return s;
}

// The server's own certificate goes into the root pool, so no separate authority is needed.
// ServerName matches the DNS name in that certificate.
korvel::ca::TLSConfigPtr clientConfig() {
  static auto cfg = [] {
    auto c = std::make_shared<korvel::ca::TLSConfig>();
    c->RootCAs = std::make_shared<korvel::ca::CertPool>();
    (void)c->RootCAs->AddDER(server().leaf.DER());
    c->ServerName = "localhost";
    return c;
  }();
  return cfg;
}

void ownClientHandshakes(benchmark::State& state, const char* fp, SSL_CTX* serverCtx) {
  auto [id, found] = GetFingerprint(fp);
  for (auto _ : state) {
    // The session consumes the hello, so a new one is built each time and its cost counts as part
    // of the handshake.
    auto h = BuildHello(id, {"localhost", {}, {}});
    ClientSession c({clientConfig(), "localhost", {}}, std::move(*h));
    MemSSL s(serverCtx, true);
    (void)c.Start();
    // Each round carries the client's bytes over and the server's answer back. A TLS 1.3 handshake
    // without a retry needs one round and a TLS 1.2 one needs two. The bound stops a stalled
    // handshake from looping forever, and the check below reports it.
    for (int i = 0; i < 6 && !c.HandshakeDone(); ++i) {
      s.put(c.TakeOutput());
      SSL_do_handshake(s.ssl);
      if (auto e = c.Feed(s.take())) {
        state.SkipWithError(e.Text().c_str());
        return;
      }
    }
    if (!c.HandshakeDone()) {
      state.SkipWithError("handshake did not complete");
      return;
    }
    // In TLS 1.3 the client is done once it has the server's flight, but its own Finished is still
    // waiting. Carrying it over lets the server complete too, so the time covers both halves.
    s.put(c.TakeOutput());
    SSL_do_handshake(s.ssl);
    // OpenSSL keeps errors in a queue per thread, and entries left there could confuse the result
    // of a later call.
    ERR_clear_error();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HandshakeOwnClientToOpenSSL(benchmark::State& state) {
  ownClientHandshakes(state, state.range(0) ? "firefox" : "chrome", server().ctx);
}
// The label firefox:0 stands for the chrome hello and firefox:1 for the firefox one.
BENCHMARK(BM_HandshakeOwnClientToOpenSSL)->Arg(0)->Arg(1)->ArgName("firefox");

// Own client to own server; the argument picks the group: 0 X25519, 1 X25519MLKEM768.
void BM_HandshakeOwnToOwn(benchmark::State& state) {
  auto kp = korvel::ca::X509KeyPair(server().leaf.CertPEM(), server().leaf.KeyPEM());
  ServerSession::Options so;
  so.certificate = *kp;
  // The server is given a single group, so the argument decides the key exchange and not the order
  // of preference in the hello.
  so.groups = {state.range(0) ? kX25519MLKEM768 : kX25519};
  auto [id, found] = GetFingerprint("chrome");
  for (auto _ : state) {
    auto h = BuildHello(id, {"localhost", {}, {}});
    ClientSession c({clientConfig(), "localhost", {}}, std::move(*h));
    ServerSession s(so);
    (void)c.Start();
    for (int i = 0; i < 4 && !c.HandshakeDone(); ++i) {
      (void)s.Feed(c.TakeOutput());
      if (auto e = c.Feed(s.TakeOutput())) {
        state.SkipWithError(e.Text().c_str());
        return;
      }
    }
    (void)s.Feed(c.TakeOutput());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeOwnToOwn)->Arg(0)->Arg(1)->ArgName("mlkem");

// OpenSSL's client to the own server (X25519, ECDSA P-256 certificate).
void BM_HandshakeOpenSSLClientToOwn(benchmark::State& state) {
  auto kp = korvel::ca::X509KeyPair(server().leaf.CertPEM(), server().leaf.KeyPEM());
  ServerSession::Options so;
  so.certificate = *kp;
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), server().leaf.cert);
  // The client context's store holds just the server's certificate. With peer verification on, the
  // handshake fails unless the presented certificate checks out against it.
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  for (auto _ : state) {
    MemSSL c(cctx, false);
    ServerSession s(so);
    // These are two separate settings: the first sends the name to the server, the second makes
    // verification compare the certificate with it.
    SSL_set_tlsext_host_name(c.ssl, "localhost");
    SSL_set1_host(c.ssl, "localhost");
    for (int i = 0; i < 6 && !SSL_is_init_finished(c.ssl); ++i) {
      SSL_do_handshake(c.ssl);
      if (auto e = s.Feed(c.take())) {
        state.SkipWithError(e.Text().c_str());
        break;
      }
      c.put(s.TakeOutput());
    }
    (void)s.Feed(c.take());
    ERR_clear_error();
  }
  SSL_CTX_free(cctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeOpenSSLClientToOwn);

// Own client to own server resuming one ticket each time (psk_dhe_ke with X25519, no certificate sent).
void BM_ResumeOwnToOwn(benchmark::State& state) {
  auto kp = korvel::ca::X509KeyPair(server().leaf.CertPEM(), server().leaf.KeyPEM());
  ServerSession::Options so;
  so.certificate = *kp;
  so.groups = {kX25519};
  // The keys are shared through the options by every server session of this benchmark, since a
  // ticket issued by one session has to be opened by a later one.
  so.tickets = std::make_shared<TicketKeys>();
  const ClientHelloID id = GetFingerprint("chrome").first;
  SessionTicketPtr ticket;
  // Makes one complete connection. With a null ticket it is a full handshake, used once to obtain
  // a ticket; with a ticket it must resume, or an error is returned.
  auto run = [&](SessionTicketPtr in) -> korvel::Error {
    ClientSession::Options co;
    co.config = clientConfig();
    co.session = std::move(in);
    // The outer variable is overwritten whenever a ticket arrives, during resumed connections as
    // well.
    co.onTicket = [&ticket](SessionTicketPtr t) { ticket = std::move(t); };
    ClientSession c(co, *BuildHello(id, {"localhost", {}, {}}));
    ServerSession s(so);
    (void)c.Start();
    // All four rounds run even when the handshake is done earlier, because a ticket comes after
    // the handshake and would be missed if the loop stopped at completion.
    for (int i = 0; i < 4; ++i) {
      if (auto e = s.Feed(c.TakeOutput())) return e;
      if (auto e = c.Feed(s.TakeOutput())) return e;
    }
    // The test uses co.session because the parameter was moved from. A server that fell back to a
    // full handshake gives "not resumed", so such a run is not counted as a resumption.
    return c.State().resumed || !co.session ? korvel::Error() : korvel::Error("not resumed");
  };
  if (auto e = run(nullptr); e || !ticket) {
    state.SkipWithError("no ticket");
    return;
  }
  // Keeps the first ticket, since run replaces the outer one when the server issues another.
  SessionTicketPtr first = ticket;
  for (auto _ : state)
    if (auto e = run(first)) {
      state.SkipWithError(e.Text().c_str());
      break;
    }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResumeOwnToOwn);

void opensslClientHandshakes(benchmark::State& state, SSL_CTX* serverCtx) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), server().leaf.cert);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  for (auto _ : state) {
    MemSSL c(cctx, false), s(serverCtx, true);
    SSL_set_tlsext_host_name(c.ssl, "localhost");
    SSL_set1_host(c.ssl, "localhost");
    // The client completes at the top of a round, after the previous round brought the server's
    // answer. TLS 1.3 without a retry ends in the second round, where the client's Finished is
    // also carried over. TLS 1.2 ends in the third, as the server's Finished arrives at the end of
    // the second.
    for (int i = 0; i < 6 && !SSL_is_init_finished(c.ssl); ++i) {
      SSL_do_handshake(c.ssl);
      s.put(c.take());
      SSL_do_handshake(s.ssl);
      c.put(s.take());
    }
    // Carries over whatever the client still has to send. After a normal finish there is nothing
    // left and these calls do little.
    SSL_do_handshake(c.ssl);
    s.put(c.take());
    SSL_do_handshake(s.ssl);
    ERR_clear_error();
  }
  SSL_CTX_free(cctx);
  state.SetItemsProcessed(state.iterations());
}

void BM_HandshakeOpenSSLClientToOpenSSL(benchmark::State& state) { opensslClientHandshakes(state, server().ctx); }
BENCHMARK(BM_HandshakeOpenSSLClientToOpenSSL);

// A TLS 1.2 answer: own client with the chrome hello, then OpenSSL's client.
void BM_HandshakeTLS12(benchmark::State& state) {
  // The version limit sits on the server's context, so the clients need no setting of their own
  // and TLS 1.2 is the server's choice.
  if (state.range(0)) opensslClientHandshakes(state, server().ctx12);
  else ownClientHandshakes(state, "chrome", server().ctx12);
}
BENCHMARK(BM_HandshakeTLS12)->Arg(0)->Arg(1)->ArgName("openssl");

const uint16_t kSuites[] = {kAES128GCM, kAES256GCM, kChaCha20Poly1305};

void BM_RecordSealOpen(benchmark::State& state) {
  uint16_t suite = kSuites[state.range(0)];
  // The traffic secret is as long as the suite's hash output: 32 bytes for SHA-256, otherwise 48
  // for SHA-384.
  std::string secret(TLS13Suite(suite)->hash == Hash::SHA256 ? 32 : 48, 's');
  // Both ciphers start from the same secret. TLS 1.3 derives each nonce from a record counter, so
  // every sealed record must be opened once and in order, or the two fall out of step.
  auto seal = RecordCipher::New(suite, secret), open = RecordCipher::New(suite, secret);
  std::string plain(kMaxPlaintext, 'p');
  for (auto _ : state) {
    std::string rec = (*seal)->Seal(kApplicationData, plain);
    auto o = (*open)->Open(rec);
    benchmark::DoNotOptimize(o);
  }
  state.SetLabel(TLS13Suite(suite)->name);
  // Each plaintext byte is sealed and opened but counted once, so the rate is for the pair of
  // operations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_RecordSealOpen)->DenseRange(0, 2);

void BM_OpenSSLRecordWriteRead(benchmark::State& state) {
  // The order must match kSuites, so that the same argument means the same suite in both record
  // benchmarks.
  static const char* names[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // Only the client is limited to one suite. The server has to pick it, and the shared server
  // context stays unchanged for the other benchmarks.
  SSL_CTX_set_ciphersuites(cctx, names[state.range(0)]);
  MemSSL c(cctx, false), s(server().ctx, true);
  for (int i = 0; i < 6 && !SSL_is_init_finished(c.ssl); ++i) {
    SSL_do_handshake(c.ssl);
    s.put(c.take());
    SSL_do_handshake(s.ssl);
    c.put(s.take());
  }
  std::string plain(kMaxPlaintext, 'p'), got(kMaxPlaintext, '\0');
  for (auto _ : state) {
    SSL_write(c.ssl, plain.data(), static_cast<int>(plain.size()));
    // The record has to be carried over before SSL_read, which would otherwise find its BIO empty.
    s.put(c.take());
    SSL_read(s.ssl, got.data(), static_cast<int>(got.size()));
  }
  state.SetLabel(names[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
  SSL_CTX_free(cctx);
}
BENCHMARK(BM_OpenSSLRecordWriteRead)->DenseRange(0, 2);

// Serves a single connection. Each block is written back in full before the next read, so the echo
// holds at most 64 KiB and stops reading when its peer stops taking data.
korvel::net::Task<void> echo(korvel::net::ListenerPtr l, ServerOptions opt) {
  auto raw = co_await l->Accept();
  if (!raw) co_return;
  auto c = korvel::tls::Server(*raw, std::move(opt));
  if (co_await c->Handshake()) co_return;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    if (auto w = co_await c->Write(std::span(buf.data(), *r)); !w) break;
  }
  c->Close();
}

// 1 MiB out and the same 1 MiB back per iteration, the writer beside the reader; bytes counted one way.
void BM_ConnBothWaysLoopback(benchmark::State& state) {
  using namespace korvel;
  uint16_t suite = kSuites[state.range(0)];
  auto kp = ca::X509KeyPair(server().leaf.CertPEM(), server().leaf.KeyPEM());
  ServerOptions so;
  so.certificate = *kp;
  // Limiting the server to one suite makes the argument decide, whatever else the client's hello
  // offers.
  so.suites = {suite};
  // Port 0 lets the system choose a free port, and the client dials the address the listener
  // reports.
  auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  boost::asio::co_spawn(runtime::Executor(), echo(*l, so), boost::asio::detached);
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->RootCAs = std::make_shared<ca::CertPool>();
  (void)cfg->RootCAs->AddDER(server().leaf.DER());
  cfg->ServerName = "localhost";
  // Capturing by reference works because Sync waits for the coroutine to finish. A failed dial,
  // client setup or handshake gives a null connection.
  auto conn = testing::Sync([&]() -> net::Task<UConnPtr> {
    auto raw = co_await net::DialTCP((*l)->Addr());
    if (!raw) co_return nullptr;
    auto u = UClient(*raw, cfg, GetFingerprint("chrome").first);
    if (!u || co_await (*u)->Handshake()) co_return nullptr;
    co_return *u;
  }());
  if (!conn) {
    state.SkipWithError("no connection");
    return;
  }
  constexpr size_t kPer = 1 << 20;
  for (auto _ : state) {
    bool ok = testing::Sync([conn]() -> net::Task<bool> {
      // Room for one value lets the writer post its result and finish before the reader gets round
      // to receiving it.
      auto done = std::make_shared<Chan<bool>>(1);
      // Writing has to go on beside reading. If 1 MiB were sent first, the echo could block on its
      // own writes once the socket buffers filled, and then both sides would wait. The lambda is
      // passed uncalled, so co_spawn keeps it and its captures alive while it runs.
      boost::asio::co_spawn(
          runtime::Executor(),
          [conn, done]() -> net::Task<void> {
            std::vector<std::byte> chunk(65536, std::byte{'x'});
            bool ok = true;
            // 16 chunks of 65536 bytes make exactly 1 MiB, so a good iteration leaves no bytes
            // behind for the next one.
            for (size_t sent = 0; sent < kPer && ok; sent += chunk.size()) ok = bool(co_await conn->Write(chunk));
            (void)co_await done->Send(ok);
          },
          boost::asio::detached);
      std::vector<std::byte> buf(65536);
      size_t got = 0;
      while (got < kPer) {
        auto r = co_await conn->Read(buf);
        if (!r) break;
        got += *r;
      }
      // The writer's result is awaited even after a failed read, so no write from this iteration
      // runs on into the next.
      auto wrote = co_await done->Recv();
      co_return got == kPer && wrote.value_or(false);
    }());
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  // Closing the connection ends the echo's read loop, which then closes its own side.
  conn->Close();
  (*l)->Close();
  state.SetLabel(TLS13Suite(suite)->name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPer));
}
BENCHMARK(BM_ConnBothWaysLoopback)->DenseRange(0, 2)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
