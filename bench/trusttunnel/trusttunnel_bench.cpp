// One download on loopback, measured alike in one process: a TrustTunnel TCP tunnel from our client to our
// service over HTTP/2 and over HTTP/3, beside the HTTP/2 stream transport (one stream as the body of one HTTP/2
// request, on the same HTTP/2 layers and TLS engine) and a raw QUIC stream of the same QUIC layer. Then
// datagrams per second echoed through a "_udp2" tunnel on both transports, beside loopback UDP: 512-byte
// datagrams, 32 in flight. A core carries no raw QUIC or bare HTTP/2 stream, hence one process for all.
// Run on idle cores: taskset -c 2-14 ./korvel_trusttunnel_bench; TT_BENCH_MIB sets the size (default 128),
// TT_BENCH_UDP_SECONDS the datagram run (default 3).
//
// Figures, g++ 12 Release (-O2), cores 2-14 of a machine shared with other builds (load 17-20), 128 MiB, three
// downloads each, mean (best) MiB/s over two runs: trusttunnel HTTP/2 12.8-21.4 (13.2-25.9), HTTP/3 25.6-34.7
// (26.7-40.3); the HTTP/2 stream transport 14.0-24.1 (14.6-28.6); raw QUIC stream 52.2-59.5 (59.6-64.6). Both ends
// share one process here, so these sit below the figures through two cores in run.sh.
// Datagrams/s, 5 s each: "_udp2" over HTTP/2 2683-4117, over HTTP/3 905-2795, loopback UDP 6072-8709; before
// the client queued its frames (each write waited for the request body's pump) 650-1899 and 669-1960.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/http/server.h"
#include "korvel/component/tls/server_conn.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/trusttunnel/client.h"
#include "korvel/transport/trusttunnel/service.h"
#include "korvel/transport/vmess/h2.h"
#include "tests/support/await.h"
#include "tests/support/test_certs.h"

namespace {

using namespace korvel;
using namespace std::chrono_literals;
using testsupport::await;

uint64_t envOr(const char* name, uint64_t def) {
  const char* e = std::getenv(name);
  uint64_t v = e ? std::strtoull(e, nullptr, 10) : 0;
  return v ? v : def;
}
const uint64_t kSize = envOr("TT_BENCH_MIB", 128) << 20;
const auto kUDPTime = std::chrono::seconds(envOr("TT_BENCH_UDP_SECONDS", 3));
constexpr size_t kDatagram = 512;
constexpr uint64_t kInFlight = 32;

ca::KeyPairPtr keyPair() {
  static auto kp = [] {
    auto leaf = testsupport::MakeCert("tt.test", nullptr, false, -1, 2, "DNS:tt.test");
    return *ca::X509KeyPair(leaf.CertPEM(), leaf.KeyPEM());
  }();
  return kp;
}

tls::ServerOptions serverTLS(std::vector<std::string> alpn) {
  tls::ServerOptions o;
  o.certificate = keyPair();
  o.alpn = std::move(alpn);
  return o;
}

// Hands out connections after our TLS engine's server handshake.
class tlsListener final : public net::Listener {
 public:
  tlsListener(net::ListenerPtr l, tls::ServerOptions o) : l_(std::move(l)), o_(std::move(o)) {}
  net::Task<Result<net::ConnPtr>> Accept() override {
    auto l = l_;
    for (;;) {
      auto raw = co_await l->Accept();
      if (!raw) co_return Fail(raw.error());
      auto c = tls::Server(*raw, o_);
      if (co_await c->Handshake()) continue;
      co_return net::ConnPtr(c);
    }
  }
  Error Close() override { return l_->Close(); }
  HostPort Addr() const override { return l_->Addr(); }

 private:
  net::ListenerPtr l_;
  tls::ServerOptions o_;
};

class loopbackDialer final : public constant::Dialer {
 public:
  net::Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string address) override {
    auto a = HostPort::Parse(address);
    if (!a) co_return Fail(a.error());
    co_return co_await net::DialTCP(*a);
  }
  net::Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    auto pc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(*pc);
  }
};

net::Task<void> writeN(net::Conn& c, uint64_t n) {
  std::vector<std::byte> buf(64 * 1024, std::byte{0x5a});
  while (n > 0) {
    size_t k = size_t(std::min<uint64_t>(n, buf.size()));
    if (!co_await c.Write(std::span(buf).first(k))) break;
    n -= k;
  }
}

net::Task<uint64_t> readAll(net::ConnPtr c) {
  std::vector<std::byte> buf(64 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return got;
    got += *r;
  }
}

// One download's time; the counters give the best and the mean rate of the iterations so far.
void report(benchmark::State& state, std::chrono::steady_clock::time_point t0, uint64_t got) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (got != kSize) state.SkipWithError("short download");
  state.SetIterationTime(seconds);
  const double rate = double(kSize) / (1 << 20) / seconds;
  auto& best = state.counters["best_MiB_per_s"];
  best = std::max(double(best), rate);
  auto& total = state.counters["seconds"];
  total = double(total) + seconds;
  auto& n = state.counters["downloads"];
  n = double(n) + 1;
  state.counters["MiB_per_s"] = double(kSize) / (1 << 20) * double(n) / double(total);
}

// Sends kDatagram-byte datagrams to `to` with at most kInFlight unanswered, and counts the answers; datagrams
// unanswered for 300 ms count as lost.
struct udpRun {
  std::atomic<uint64_t> sent{0}, got{0};
  Chan<int> answered{1};
};

net::Task<void> udpReceive(net::PacketConnPtr pc, std::shared_ptr<udpRun> run) {
  std::vector<std::byte> b(4096);
  for (;;) {
    auto r = co_await pc->ReadFrom(b);
    if (!r) co_return;
    ++run->got;
    run->answered.TrySend(0);
  }
}

net::Task<void> udpSend(net::PacketConnPtr pc, HostPort to, std::shared_ptr<udpRun> run,
                        std::chrono::steady_clock::time_point end) {
  std::vector<std::byte> b(kDatagram, std::byte{0x33});
  while (std::chrono::steady_clock::now() < end) {
    if (run->sent.load() - run->got.load() < kInFlight) {
      if (!co_await pc->WriteTo(b, to)) co_return;
      ++run->sent;
      continue;
    }
    auto r = co_await FirstOf(run->answered.Recv(), Sleep(300ms));
    if (r.index() == 1) run->sent.store(run->got.load());
  }
}

void udpMeasure(benchmark::State& state, net::PacketConnPtr pc, HostPort to) {
  for (auto _ : state) {
    auto run = std::make_shared<udpRun>();
    auto receiving = testsupport::start(udpReceive(pc, run));
    const auto t0 = std::chrono::steady_clock::now();
    await(udpSend(pc, to, run, t0 + kUDPTime));
    std::this_thread::sleep_for(300ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pc->Close();
    receiving.wait();
    state.SetIterationTime(seconds);
    state.counters["datagrams_per_s"] = double(run->got.load()) / seconds;
    state.counters["answered"] = double(run->got.load()) / double(std::max<uint64_t>(1, run->sent.load()));
  }
}

// A service serving kSize bytes on every TCP tunnel and echoing every datagram, on TLS and on QUIC.
struct service {
  trusttunnel::ServicePtr s;
  uint16_t tcpPort = 0, udpPort = 0;
  service() {
    trusttunnel::ServiceOptions so;
    so.Users = {{"u", "p"}};
    so.Handler.NewConnection = [](ContextPtr, net::ConnPtr c, trusttunnel::TunnelMetadata) -> net::Task<Error> {
      co_await writeN(*c, kSize);
      co_return Error();
    };
    so.Handler.NewPacketConnection = [](ContextPtr, net::PacketConnPtr pc,
                                        trusttunnel::TunnelMetadata) -> net::Task<Error> {
      std::vector<std::byte> b(16384);
      for (;;) {
        auto r = co_await pc->ReadFrom(b);
        if (!r) break;
        if (!co_await pc->WriteTo(std::span(b.data(), r->first), r->second)) break;
      }
      co_return Error();
    };
    s = trusttunnel::Service::New(std::move(so));
    auto tcp = *net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
    tcpPort = tcp->Addr().Port();
    auto udp = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    if (auto e = s->Start(std::make_shared<tlsListener>(tcp, serverTLS({"h2", "http/1.1"})), udp, serverTLS({"h3"})))
      throw std::runtime_error(e.Text());
    udpPort = s->QUICAddr().Port();
  }
  ~service() { s->Close(); }
  trusttunnel::ClientPtr client(bool quic) const {
    trusttunnel::ClientOptions o;
    o.Dialer = std::make_shared<loopbackDialer>();
    o.Server = "127.0.0.1:" + std::to_string(quic ? udpPort : tcpPort);
    o.Username = "u";
    o.Password = "p";
    o.TLSConfig.Host = "tt.test";
    o.TLSConfig.SkipCertVerify = true;
    o.QUIC = quic;
    auto c = trusttunnel::Client::NewClient(Context::Background(), o);
    if (!c) throw std::runtime_error(c.error().Text());
    return *c;
  }
};

void trustTunnelDownload(benchmark::State& state, bool quic) {
  service svc;
  auto c = svc.client(quic);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto t = c->Dial(Context::Background(), "192.0.2.1:80");
    uint64_t got = t ? await(readAll(*t)) : 0;
    if (t) (*t)->Close();
    report(state, t0, got);
  }
  c->Close();
}

void BM_TrustTunnelHTTP2(benchmark::State& state) { trustTunnelDownload(state, false); }
void BM_TrustTunnelHTTP3(benchmark::State& state) { trustTunnelDownload(state, true); }

// The HTTP/2 stream transport: its client on a TLS stream of the same engine to the HTTP server layer.
void BM_HTTP2Stream(benchmark::State& state) {
  auto tcp = *net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
  auto l = std::make_shared<tlsListener>(tcp, serverTLS({"h2"}));
  http::Handler h = [](http::ResponseWriter& w, http::ServerRequest&) -> net::Task<void> {
    w.WriteHeader(200);
    co_await w.Flush();
    std::vector<std::byte> buf(64 * 1024, std::byte{0x5a});
    for (uint64_t n = kSize; n > 0;) {
      size_t k = size_t(std::min<uint64_t>(n, buf.size()));
      if (!co_await w.Write(std::span(buf).first(k))) break;
      n -= k;
    }
  };
  runtime::Spawn([](net::ListenerPtr l, http::Handler h) -> net::Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn(http::ServeConn(*c, h));
    }
  }(l, h));
  tls::TLSConfig t;
  t.Host = "tt.test";
  t.SkipCertVerify = true;
  t.NextProtos = {"h2"};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t got = 0;
    auto raw = await(net::DialTCP(tcp->Addr()));
    auto tc = raw ? await(tls::StreamTLSConn(Context::Background(), *raw, t)) : Result<net::ConnPtr>(Fail("dial"));
    auto s = tc ? await(vmess::StreamH2Conn(Context::Background(), *tc, {{"tt.test"}, "/"}))
                : Result<net::ConnPtr>(Fail("tls"));
    if (s) {
      got = await(readAll(*s));
      (*s)->Close();
    }
    report(state, t0, got);
  }
  l->Close();
}

void BM_RawQuicStream(benchmark::State& state) {
  auto pc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  auto l = *quic::Listener::Listen(*pc, serverTLS({"h3"}), {});
  runtime::Spawn([](std::shared_ptr<quic::Listener> l) -> net::Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn([](quic::QuicConnPtr c) -> net::Task<void> {
        for (;;) {
          auto s = co_await c->AcceptStream();
          if (!s) co_return;
          runtime::Spawn([](quic::StreamPtr s) -> net::Task<void> {
            co_await writeN(*s, kSize);
            s->CloseWrite();
          }(*s));
        }
      }(*c));
    }
  }(l));
  auto trust = std::make_shared<ca::TLSConfig>();
  trust->InsecureSkipVerify = true;
  quic::ClientTLS t;
  t.config = trust;
  t.serverName = "tt.test";
  t.alpn = {"h3"};
  auto upc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  auto c = *await(quic::QuicConn::Dial(*upc, l->Addr(), t, {}));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto s = *c->OpenStream();
    uint8_t one[1] = {1};
    await(s->Write(std::as_bytes(std::span(one))));
    uint64_t got = await(readAll(s));
    report(state, t0, got);
  }
  c->CloseWithError(0, "");
  l->Close();
}

void trustTunnelUDP(benchmark::State& state, bool quic) {
  service svc;
  auto c = svc.client(quic);
  auto pc = c->ListenPacket(Context::Background());
  if (!pc) return state.SkipWithError("no tunnel");
  udpMeasure(state, *pc, HostPort(IP::V4(192, 0, 2, 7), 53));
  c->Close();
}

void BM_TrustTunnelUDPHTTP2(benchmark::State& state) { trustTunnelUDP(state, false); }
void BM_TrustTunnelUDPHTTP3(benchmark::State& state) { trustTunnelUDP(state, true); }

void BM_LoopbackUDP(benchmark::State& state) {
  auto echo = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  auto echoing = testsupport::start([](net::PacketConnPtr pc) -> net::Task<void> {
    std::vector<std::byte> b(4096);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (!r) co_return;
      co_await pc->WriteTo(std::span(b.data(), r->first), r->second);
    }
  }(echo));
  auto pc = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  udpMeasure(state, pc, echo->LocalAddr());
  echo->Close();
  echoing.wait();
}

BENCHMARK(BM_TrustTunnelHTTP2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrustTunnelHTTP3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HTTP2Stream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawQuicStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrustTunnelUDPHTTP2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TrustTunnelUDPHTTP3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoopbackUDP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
