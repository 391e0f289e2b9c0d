// MiB/s of one echo stream over each proxy transport to the own server side on loopback: TLS (own engine,
// browser hello), WebSocket, WebSocket over TLS, HTTP/2, the HTTP/1.1 disguise, gRPC in clear text and over
// TLS; next to loopback TCP and OpenSSL's TLS 1.3 measured the same way. TLS is ended by an OpenSSL server
// thread in front of the own server.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <cerrno>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "../../tests/korvel/transport/vmess/ws_support.h"
#include "../../tests/support/test_certs.h"
#include "korvel/component/ca/ca.h"
#include "korvel/transport/gun/gun.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/vmess/h2.h"
#include "korvel/transport/vmess/websocket.h"

namespace korvel {
namespace {

using namespace transporttest;

constexpr size_t kChunk = 32 * 1024;
constexpr size_t kPerIteration = 16 * 1024 * 1024;

void echoBench(benchmark::State& state, const net::ConnPtr& c) {
  std::string data(kPerIteration, 'a');
  for (auto _ : state) {
    auto got = echoThrough(c, data, kChunk);
    if (got.size() != data.size()) return state.SkipWithError("echo failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

// Every request is an echo: upgrades, gRPC calls, HTTP/2 PUTs and the disguise's raw stream.
http::Handler echoHandler() {
  auto grpc = gun::NewServerHandler("bench", [](net::ConnPtr c) -> net::Task<void> { co_await echoLoop(c); });
  return [grpc](http::ResponseWriter& w, http::ServerRequest& r) -> net::Task<void> {
    if (r.Path == "/ws") {
      if (auto c = co_await vmess::StreamUpgradedWebsocketConn(w, r)) co_await echoLoop(*c);
      co_return;
    }
    if (r.Path == "/bench/Tun") co_return co_await grpc(w, r);
    if (r.Proto == "HTTP/2.0") {
      w.WriteHeader(200);
      co_await w.Flush();
      std::vector<std::byte> b(kChunk);
      for (;;) {
        auto n = co_await r.Body->Read(b);
        if (!n || !co_await w.Write(std::span(b).first(*n))) break;
      }
      co_return;
    }
    // The disguise: answer with a head, echo the first write's body, then echo raw.
    std::vector<std::byte> body(static_cast<size_t>(r.ContentLength));
    size_t got = 0;
    while (got < body.size()) {
      auto n = co_await r.Body->Read(std::span(body).subspan(got));
      if (!n) co_return;
      got += *n;
    }
    auto hj = w.Hijack();
    if (!hj) co_return;
    auto c = net::WarpConnWithBioReader(hj->Conn, std::move(hj->Reader));
    co_await net::WriteFull(*c, bytesOf("HTTP/1.1 200 OK\r\n\r\n"));
    co_await net::WriteFull(*c, body);
    co_await echoLoop(c);
  };
}

OwnServer& server() {
  static auto* s = new OwnServer(echoHandler());
  return *s;
}

// An OpenSSL TLS 1.3 server on 127.0.0.1 that relays each session in clear text to `to` (or echoes when `to`
// is 0), one pair of threads per session.
struct TLSFront {
  testsupport::TestCert cert = testsupport::MakeCert("bench.test", nullptr, false, -1, 2, "DNS:bench.test");
  SSL_CTX* ctx = nullptr;
  int fd = -1;
  uint16_t port = 0;
  std::vector<std::string> alpn;
  explicit TLSFront(uint16_t to, std::vector<std::string> protos) : alpn(std::move(protos)) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx, cert.cert);
    SSL_CTX_use_PrivateKey(ctx, cert.key);
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void* arg) -> int {
          auto* self = static_cast<TLSFront*>(arg);
          for (const auto& p : self->alpn) {
            for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
              if (in[i] == p.size() && std::memcmp(in + i + 1, p.data(), p.size()) == 0) {
                *out = in + i + 1;
                *outlen = in[i];
                return SSL_TLSEXT_ERR_OK;
              }
            }
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    std::thread([this, to] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c, to] { session(c, to); }).detach();
      }
    }).detach();
  }
  void session(int c, uint16_t to) {
    // Small frames (window updates, pings) go out at once, as the kernel's own sockets send them.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, c);
    if (SSL_accept(s) != 1) return;
    std::vector<char> b(kChunk);
    if (!to) {
      for (;;) {
        int n = SSL_read(s, b.data(), static_cast<int>(b.size()));
        if (n <= 0 || SSL_write(s, b.data(), n) <= 0) break;
      }
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One thread moves both ways, as an OpenSSL session is not for two threads at once. Both sockets are
    // non-blocking: bytes a side cannot take yet wait, and reads towards that side pause meanwhile.
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    ::fcntl(up, F_SETFL, ::fcntl(up, F_GETFL) | O_NONBLOCK);
    auto retry = [s](int r) {
      int e = SSL_get_error(s, r);
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    };
    std::string toUp, toTLS;
    for (;;) {
      if (toUp.empty()) {
        int n = SSL_read(s, b.data(), static_cast<int>(b.size()));
        if (n > 0) toUp.assign(b.data(), static_cast<size_t>(n));
        else if (!retry(n)) break;
      }
      if (!toUp.empty()) {
        ssize_t w = ::write(up, toUp.data(), toUp.size());
        if (w > 0) toUp.erase(0, static_cast<size_t>(w));
        else if (errno != EAGAIN) break;
      }
      if (toTLS.empty()) {
        ssize_t n = ::read(up, b.data(), b.size());
        if (n > 0) toTLS.assign(b.data(), static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN) break;
      }
      if (!toTLS.empty()) {
        int w = SSL_write(s, toTLS.data(), static_cast<int>(toTLS.size()));
        if (w > 0) toTLS.erase(0, static_cast<size_t>(w));
        else if (!retry(w)) break;
      }
      if (toUp.empty() && SSL_pending(s) > 0) continue;
      pollfd fds[2] = {{c, static_cast<short>((toUp.empty() ? POLLIN : 0) | (toTLS.empty() ? 0 : POLLOUT)), 0},
                       {up, static_cast<short>((toTLS.empty() ? POLLIN : 0) | (toUp.empty() ? 0 : POLLOUT)), 0}};
      if (::poll(fds, 2, -1) < 0) break;
    }
    ::close(up);
  }
  tls::TLSConfig client(const std::string& fingerprint) const {
    tls::TLSConfig t;
    t.Host = "bench.test";
    t.FingerPrint = ca::CalculateFingerprint(cert.DER());
    t.ClientFingerprint = fingerprint;
    return t;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

net::ConnPtr tlsDial(const TLSFront& f, const std::string& fp, std::vector<std::string> alpn = {}) {
  auto cfg = f.client(fp);
  cfg.NextProtos = std::move(alpn);
  auto c = await(tls::StreamTLSConn(Context::Background(), dialTCP(f.addr()), cfg));
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

void BM_LoopbackTCP(benchmark::State& state) {
  auto lp = loopPair();
  runtime::Spawn(echoLoop(lp.second));
  echoBench(state, lp.first);
}
BENCHMARK(BM_LoopbackTCP)->Unit(benchmark::kMillisecond)->UseRealTime();

// A plain TCP echo for the TLS fronts to relay to.
uint16_t tcpEcho() {
  static uint16_t port = [] {
    auto l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    runtime::Spawn([](net::ListenerPtr l) -> net::Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        runtime::Spawn(echoLoop(*c));
      }
    }(l));
    return l->Addr().Port();
  }();
  return port;
}

// Both TLS clients meet the same relaying front: the own engine's client cannot read while its own write waits,
// so a front that stops reading while it writes would stall it.
void BM_OpenSSLTLS13(benchmark::State& state) {
  static TLSFront f(tcpEcho(), {});
  echoBench(state, tlsDial(f, ""));
}
BENCHMARK(BM_OpenSSLTLS13)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TLSBrowserHello(benchmark::State& state) {
  static TLSFront f(tcpEcho(), {});
  echoBench(state, tlsDial(f, "chrome"));
}
BENCHMARK(BM_TLSBrowserHello)->Unit(benchmark::kMillisecond)->UseRealTime();

vmess::WebsocketConfig wsConfig(const std::string& host, uint16_t port) {
  vmess::WebsocketConfig cfg;
  cfg.Host = host;
  cfg.Port = std::to_string(port);
  cfg.Path = "/ws";
  return cfg;
}

void BM_WebSocket(benchmark::State& state) {
  auto cfg = wsConfig("127.0.0.1", server().Port());
  auto c = await(vmess::StreamWebsocketConn(Context::Background(), dialTCP(server().Addr()), cfg));
  if (!c) return state.SkipWithError(c.error().Text().c_str());
  echoBench(state, *c);
}
BENCHMARK(BM_WebSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebSocketTLS(benchmark::State& state) {
  static TLSFront f(server().Port(), {"http/1.1"});
  auto cfg = wsConfig("bench.test", f.port);
  cfg.TLS = true;
  cfg.TLSConfig = *f.client("chrome").ToStdConfig();
  cfg.ClientFingerprint = "chrome";
  auto c = await(vmess::StreamWebsocketConn(Context::Background(), dialTCP(f.addr()), cfg));
  if (!c) return state.SkipWithError(c.error().Text().c_str());
  echoBench(state, *c);
}
BENCHMARK(BM_WebSocketTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_H2(benchmark::State& state) {
  auto c = await(vmess::StreamH2Conn(Context::Background(), dialTCP(server().Addr()), {{"bench.test"}, "/h2"}));
  if (!c) return state.SkipWithError(c.error().Text().c_str());
  echoBench(state, *c);
}
BENCHMARK(BM_H2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HTTPDisguise(benchmark::State& state) {
  vmess::HTTPConfig cfg;
  cfg.Host = "bench.test";
  echoBench(state, vmess::StreamHTTPConn(dialTCP(server().Addr()), cfg));
}
BENCHMARK(BM_HTTPDisguise)->Unit(benchmark::kMillisecond)->UseRealTime();

gun::DialFn benchDial() {
  return [](ContextPtr, const std::string&, const std::string& addr) -> net::Task<Result<net::ConnPtr>> {
    co_return co_await net::DialTCP(*HostPort::Parse(addr));
  };
}

void BM_GRPC(benchmark::State& state) {
  gun::Config cfg;
  cfg.ServiceName = "bench";
  cfg.Host = server().Addr();
  auto t = gun::NewTransport(benchDial(), std::nullopt, cfg);
  echoBench(state, await(t->Dial()));
  t->Close();
}
BENCHMARK(BM_GRPC)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GRPCTLS(benchmark::State& state) {
  static TLSFront f(server().Port(), {"h2"});
  gun::Config cfg;
  cfg.ServiceName = "bench";
  cfg.Host = f.addr();
  auto t = gun::NewTransport(benchDial(), f.client("chrome"), cfg);
  echoBench(state, await(t->Dial()));
  t->Close();
}
BENCHMARK(BM_GRPCTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
