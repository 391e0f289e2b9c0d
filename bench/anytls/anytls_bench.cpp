// Bytes per second of one stream through the "anytls" outbound and the AnyTLS listener on loopback (TLS 1.3,
// the default padding scheme), each way, next to one TLS 1.3 connection pair (OpenSSL through the kernel's TLS
// client and server connections) measured the same way; and the in-memory pipe's hand-off of one 16 KiB chunk.
//
// The listener hands its streams to a stand-in tunnel that passes each one to the benchmark. The kernel's own
// tunnel closes every connection while no configuration has been applied (its status stays "suspend" until the
// executor has applied one), so a listener in a bare program would close its streams at once.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>

#include "../../tests/support/test_certs.h"
#include "korvel/adapter/inbound/listen.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/constant/metadata.h"
#include "korvel/listener/anytls/anytls.h"
#include "korvel/listener/config/tls_server.h"
#include "korvel/log/log.h"
#include "korvel/transport/tls/tls.h"

namespace korvel::anytls {
namespace {

constexpr size_t kChunk = 32 * 1024;
constexpr size_t kPerIteration = 64 * 1024 * 1024;

template <class T>
T await(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(a), boost::asio::use_future).get();
}

// Writes kPerIteration bytes on `w` while a second task reads them from `r`.
void pump(benchmark::State& state, net::ConnPtr w, net::ConnPtr r) {
  std::vector<std::byte> out(kChunk, std::byte{0x61});
  for (auto _ : state) {
    auto reader = boost::asio::co_spawn(
        runtime::Strand(),
        [r]() -> net::Task<size_t> {
          std::vector<std::byte> in(kChunk);
          size_t got = 0;
          while (got < kPerIteration) {
            auto n = co_await r->Read(in);
            if (!n) break;
            got += *n;
          }
          co_return got;
        },
        boost::asio::use_future);
    auto writer = boost::asio::co_spawn(
        runtime::Strand(),
        [w, &out]() -> net::Task<bool> {
          for (size_t sent = 0; sent < kPerIteration; sent += out.size())
            if (!co_await w->Write(out)) co_return false;
          co_return true;
        },
        boost::asio::use_future);
    if (!writer.get() || reader.get() != kPerIteration) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

const testsupport::TestCert& cert() {
  static const auto c = testsupport::MakeCert("bench", nullptr, false, -1, 2, "IP:127.0.0.1");
  return c;
}

// Hands each stream the listener gives it to the benchmark, and keeps it open until told to let go.
class handOverTunnel final : public constant::Tunnel {
 public:
  std::future<net::ConnPtr> Next() {
    std::lock_guard lk(mu_);
    next_ = std::promise<net::ConnPtr>();
    return next_.get_future();
  }
  void Release() { released_ = true; }

  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
    {
      std::lock_guard lk(mu_);
      next_.set_value(conn);
    }
    while (!released_) (void)co_await Sleep(std::chrono::milliseconds(20));
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return {}; }

 private:
  std::mutex mu_;
  std::promise<net::ConnPtr> next_;
  std::atomic<bool> released_{false};
};

// Arguments: direction (0 the client writes, 1 the server writes).
void BM_AnyTLSStream(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Silent);
  auto tunnel = std::make_shared<handOverTunnel>();
  listener::config::AnyTLSServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"u", "pw"}};
  cfg.Certificate = cert().CertPEM();
  cfg.PrivateKey = cert().KeyPEM();
  auto l = listener::anytls::Listener::New(cfg, tunnel, {});
  if (!l) return state.SkipWithError(l.error().Text().c_str());
  const std::string y = "{name: a, type: anytls, server: 127.0.0.1, port: " +
                        std::to_string((*l)->AddrList().at(0).Port()) + ", password: pw, skip-cert-verify: true}";
  auto p = adapter::ParseProxy(*structure::FromYAML(YAML::Load(y)));
  if (!p) return state.SkipWithError(p.error().Text().c_str());
  auto far = tunnel->Next();
  auto m = std::make_shared<constant::Metadata>();
  m->SetRemoteAddress("sink.test:9");
  auto c = await((*p)->DialContext(Context::Background(), m));
  if (!c) return state.SkipWithError(c.error().Text().c_str());
  // The stream opens with the client's first packet: the destination, written by the dial.
  if (far.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return state.SkipWithError("the listener handed over no stream");
  net::ConnPtr client = *c, server = far.get();
  if (state.range(0) == 0) pump(state, client, server);
  else pump(state, server, client);
  tunnel->Release();
  client->Close();
  (*p)->Close();
  (*l)->Close();
}
BENCHMARK(BM_AnyTLSStream)->ArgName("server_writes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A TLS 1.3 connection pair on loopback through the kernel's own TLS server and client connections.
std::pair<net::ConnPtr, net::ConnPtr> tlsPair(benchmark::State& state, std::shared_ptr<void>& keep) {
  auto raw = inbound::ListenContext(Context::Background(), "tcp", "127.0.0.1:0");
  if (!raw) return state.SkipWithError("listen"), std::pair<net::ConnPtr, net::ConnPtr>{};
  listener::TLSServerConfig sc;
  auto loader = ca::NewTLSKeyPairLoader(cert().CertPEM(), cert().KeyPEM());
  if (!loader) return state.SkipWithError(loader.error().Text().c_str()), std::pair<net::ConnPtr, net::ConnPtr>{};
  sc.Certificate = std::move(*loader);
  auto tl = listener::NewTLSListener(*raw, std::move(sc));
  if (!tl) return state.SkipWithError(tl.error().Text().c_str()), std::pair<net::ConnPtr, net::ConnPtr>{};
  keep = *tl;
  auto accepted = boost::asio::co_spawn(runtime::Strand(), (*tl)->Accept(), boost::asio::use_future);
  auto tcp = await(net::DialTCP((*raw)->Addr()));
  if (!tcp) return state.SkipWithError("dial"), std::pair<net::ConnPtr, net::ConnPtr>{};
  tls::TLSConfig tc;
  tc.Host = "127.0.0.1";
  tc.SkipCertVerify = true;
  // The server connection shakes hands on its first write or read: an empty write runs it beside the client's.
  auto client = boost::asio::co_spawn(runtime::Strand(), tls::StreamTLSConn(Context::Background(), *tcp, tc),
                                      boost::asio::use_future);
  auto s = accepted.get();
  if (s) (void)await((*s)->Write({}));
  auto c = client.get();
  if (!c || !s) return state.SkipWithError("handshake"), std::pair<net::ConnPtr, net::ConnPtr>{};
  return {*c, *s};
}

// Arguments: direction (0 the client writes, 1 the server writes).
void BM_TLS13Loopback(benchmark::State& state) {
  std::shared_ptr<void> keep;
  auto [c, s] = tlsPair(state, keep);
  if (!c) return;
  if (state.range(0) == 0) pump(state, c, s);
  else pump(state, s, c);
  c->Close();
  s->Close();
}
BENCHMARK(BM_TLS13Loopback)->ArgName("server_writes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 16 KiB write taken by one read: the cost of a hand-off between a session's receive loop and a stream.
void BM_PipeHandoff16K(benchmark::State& state) {
  auto [w, r] = net::deadline::Pipe();
  std::vector<std::byte> out(16 * 1024, std::byte{1});
  const int64_t n = 4096;
  for (auto _ : state) {
    auto reader = boost::asio::co_spawn(
        runtime::Strand(),
        [r = r]() -> net::Task<int64_t> {
          std::vector<std::byte> in(16 * 1024);
          int64_t got = 0;
          for (int64_t i = 0; i < n; ++i) {
            auto k = co_await r->Read(in);
            if (!k) break;
            ++got;
          }
          co_return got;
        },
        boost::asio::use_future);
    auto writer = boost::asio::co_spawn(
        runtime::Strand(),
        [w = w, &out]() -> net::Task<void> {
          for (int64_t i = 0; i < n; ++i)
            if (!co_await w->Write(out)) co_return;
        },
        boost::asio::use_future);
    writer.get();
    if (reader.get() != n) state.SkipWithError("hand-off failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * 16 * 1024);
}
BENCHMARK(BM_PipeHandoff16K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::anytls

BENCHMARK_MAIN();
