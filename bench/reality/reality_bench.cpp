// Handshakes per second over 127.0.0.1, each a fresh TCP connection with a Chrome hello from the own client: to
// the own TLS 1.3 server (P-256 certificate), the same with Encrypted Client Hello accepted (one key, each
// AEAD), and REALITY (the own client authenticated by the REALITY listener, its Ed25519 certificate made per
// connection). The servers accept on the same kind of handshaking listener and close what they accept.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "korvel/common/base/base64.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ech/hpke/hpke.h"
#include "korvel/component/tls/reality.h"
#include "korvel/component/tls/server_conn.h"
#include "korvel/component/tls/uconn.h"
#include "korvel/listener/reality/reality.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/korvel/component/ech/ech_keys.h"
#include "tests/support/test_certs.h"

namespace {

using namespace korvel;

// Each accepted connection has already been through the handshake, so closing it at once leaves
// the handshake as the work measured. The listener is held by value, which keeps it alive while
// the coroutine runs. The loop ends when Accept fails.
net::Task<void> closeAll(net::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    (*c)->Close();
  }
}

int serve(net::ListenerPtr handshaking) {
  // The kernel picks the port (rawListener binds port 0), so it has to be read back from the
  // listener for the client to dial.
  int port = handshaking->Addr().Port();
  boost::asio::co_spawn(runtime::Executor(), closeAll(handshaking), boost::asio::detached);
  return port;
}

net::ListenerPtr rawListener() { return *net::ListenTCP(*HostPort::Parse("127.0.0.1:0")); }

// The own server, with ECH keys when given.
int ownServer(std::vector<tls::ECHKey> keys) {
  // Static, so the certificate is made once and shared by the servers of all benchmarks; its name
  // is the one ownClient sends.
  static testsupport::TestCert leaf = testsupport::MakeCert("secret.example", nullptr, false, -1, 1, "DNS:secret.example");
  auto opt = std::make_shared<tls::ServerOptions>();
  opt->certificate = *ca::X509KeyPair(leaf.CertPEM(), leaf.KeyPEM());
  // With no keys the callback stays unset, which gives BM_PlainTLS13 a server without ECH. The
  // lambda holds its own copy of the keys, since the parameter is gone once ownServer returns.
  if (!keys.empty()) opt->echKeys = [keys] { return keys; };
  net::HandshakeFn fn = [opt](ContextPtr, net::ConnPtr c) -> net::Task<Result<net::ConnPtr>> {
    auto s = tls::Server(c, *opt);
    // The handshake is awaited before the connection is handed on, so Accept yields finished TLS
    // connections; a failure goes back as the error of this connection.
    if (auto e = co_await s->Handshake()) co_return Fail(e);
    co_return net::ConnPtr(s);
  };
  return serve(net::NewHandleContextListener(Context::Background(), rawListener(), fn, [](const std::string&) {}));
}

net::Task<Error> ownClient(int port, ca::TLSConfigPtr cfg) {
  auto raw = co_await net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(port)));
  if (!raw) co_return raw.error();
  auto u = tls::UClient(*raw, cfg, tls::GetFingerprint("chrome").first, "secret.example");
  if (!u) co_return u.error();
  // The result is kept until the raw connection is closed, so both a good and a failed handshake
  // release the socket.
  Error e = co_await (*u)->Handshake();
  (*raw)->Close();
  co_return e;
}

void runClient(benchmark::State& state, int port, ca::TLSConfigPtr cfg) {
  for (auto _ : state) {
    // Sync blocks until one whole dial, handshake and close is done, so one iteration is one
    // handshake. SkipWithError does not leave a range-based loop by itself, hence the break.
    if (Error e = korvel::testing::Sync(ownClient(port, cfg))) {
      state.SkipWithError(e.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainTLS13(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static keeps one server for all the calls.
  static int port = ownServer({});
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->InsecureSkipVerify = true;
  runClient(state, port, cfg);
}
// Real time is used because the benchmark thread mostly waits for the coroutine, so its own
// processor time would give a false rate.
BENCHMARK(BM_PlainTLS13)->UseRealTime();

void BM_ECH(benchmark::State& state) {
  uint16_t aead = static_cast<uint16_t>(state.range(0));
  auto key = ech::testing::MakeKey(1, "public.example", {{hpke::kHKDFSHA256, aead}});
  // Not static, unlike in BM_PlainTLS13: the key depends on the AEAD argument, and a server kept
  // from the first argument would hold the wrong key for the second.
  int port = ownServer({key.Key()});
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->InsecureSkipVerify = true;
  // The client's config list comes from the same key object the server was given, so both ends
  // agree on key and AEAD.
  cfg->EncryptedClientHelloConfigList.assign(key.list.begin(), key.list.end());
  state.SetLabel(aead == hpke::kAES128GCM ? "AES-128-GCM" : "ChaCha20-Poly1305");
  runClient(state, port, cfg);
}
BENCHMARK(BM_ECH)->Arg(hpke::kAES128GCM)->Arg(hpke::kChaCha20Poly1305)->UseRealTime();

net::Task<Error> realityClient(int port, tls::RealityConfig rc) {
  auto raw = co_await net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(port)));
  if (!raw) co_return raw.error();
  auto u = co_await tls::GetRealityConn(Context::Background(), *raw, tls::GetFingerprint("chrome").first,
                                        "reality.test", rc);
  (*raw)->Close();
  // The connection itself is not needed afterwards; an empty Error means that the handshake
  // succeeded.
  co_return u ? Error() : u.error();
}

void BM_Reality(benchmark::State& state) {
  // Static, because the listener is built once with the private half while rc is filled with the
  // public half on every call; a new key per call would no longer match the running listener.
  static auto key = hpke::GenerateX25519();
  static int port = [] {
    listener::reality::Config cfg;
    cfg.Dest = "127.0.0.1:9";
    cfg.PrivateKey = EncodeBase64(key.privateKey, Base64::RawURL);
    cfg.ShortID = {"01020304"};
    cfg.ServerNames = {"reality.test"};
    cfg.MaxTimeDifference = 60000000;
    auto b = cfg.Build(nullptr);
    return serve((*b)->NewListener(rawListener()));
  }();
  tls::RealityConfig rc;
  std::copy(key.publicKey.begin(), key.publicKey.end(), rc.PublicKey.begin());
  // The same short ID as the listener's "01020304": the hex text gives the bytes 1, 2, 3, 4, and
  // the rest of the 8-byte field is zero.
  rc.ShortID = {1, 2, 3, 4, 0, 0, 0, 0};
  rc.SupportX25519MLKEM768 = true;
  for (auto _ : state) {
    if (Error e = korvel::testing::Sync(realityClient(port, rc))) {
      state.SkipWithError(e.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reality)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
