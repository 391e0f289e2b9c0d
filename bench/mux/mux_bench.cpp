// One download through a SOCKS5 node on loopback, plain and multiplexed (smux and yamux, padding on and off), and
// streams opened per second on a multiplexed node. The node's server is a SOCKS5 front handing every stream to
// the server-protocol handler, whose tunnel serves the download itself.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/adapter/parser/parser.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/constant/metadata.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/log/log.h"
#include "korvel/transport/socks5/socks5.h"

namespace {

using namespace korvel;

// Measures fetches over loopback with both ends in one process. A fetch dials through a parsed
// node, the accept loop gives each incoming connection its own SOCKS5 handshake, and the handler
// passes the streams to a tunnel that writes the payload itself instead of dialling out. The
// destination port picks the payload, and closing the stream is the sole sign that it is complete.
// The listener starts when the first node is built and is shared by all benchmarks, while each
// benchmark run has its own node and closes it at the end.
constexpr size_t kDownload = 16 << 20;

// Blocks the calling thread until the coroutine is done, and get() rethrows what it threw. It must
// be called from a thread that does not serve the strand, or it would wait for work it is holding
// up.
template <class T>
T run(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// Port 1: kDownload bytes, then the end. Port 2: one byte, then the end.
class sourceTunnel final : public constant::Tunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    static const std::vector<std::byte> chunk(64 << 10, std::byte{'d'});
    size_t left = m->DstPort == 1 ? kDownload : 1;
    while (left > 0) {
      // 16 MiB in 64 KiB pieces makes 256 full writes; for the one-byte payload the minimum cuts
      // the first piece to 1.
      size_t n = std::min(left, chunk.size());
      // A true result is an error, such as the client having gone; the loop ends early and the
      // close below still runs.
      if (co_await net::WriteFull(*conn, std::span(chunk).first(n))) break;
      left -= n;
    }
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return {}; }
};

net::Task<void> socksClient(net::ConnPtr c, listener::sing::ListenerHandlerPtr h) {
  uint8_t ver = 0;
  // The version byte is taken off the stream before the handshake call.
  if (co_await net::ReadFull(*c, std::span(&ver, 1))) co_return;
  auto r = co_await socks5::ServerHandshake(*c, nullptr);
  if (!r) co_return;
  inbound::Additions none;
  co_await h->HandleSocket(r->Target, c, std::move(none));
}

net::Task<void> front(net::ListenerPtr l, listener::sing::ListenerHandlerPtr h) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(socksClient(*c, h));
  }
}

// The static initialiser runs once, so every node dials the same front. Binding to port 0 lets the
// system choose a free port, which is why the number is read back from the bound listener.
uint16_t frontPort() {
  static const uint16_t port = [] {
    log::SetLevel(log::LogLevel::Silent);
    listener::sing::ListenerConfig cfg;
    cfg.Tunnel = std::make_shared<sourceTunnel>();
    cfg.Type = constant::Type::SOCKS5;
    auto l = *net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
    runtime::Spawn(front(l, listener::sing::NewListenerHandler(cfg)));
    return l->Addr().Port();
  }();
  return port;
}

// The argument is either nothing or a fragment starting with a comma, since it is spliced in just
// before the closing brace.
constant::ProxyPtr node(const std::string& smux) {
  std::string y = "{name: n, type: socks5, server: 127.0.0.1, port: " + std::to_string(frontPort()) + smux + "}";
  auto p = adapter::ParseProxy(*structure::FromYAML(YAML::Load(y)));
  if (!p) throw std::runtime_error(p.error().Text());
  return *p;
}

net::Task<Result<size_t>> fetch(constant::ProxyPtr p, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->SetRemoteAddress("source.test:" + std::to_string(port));
  auto c = co_await p->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  std::vector<std::byte> b(64 << 10);
  size_t total = 0;
  for (;;) {
    auto n = co_await (*c)->Read(b);
    // End of stream and a read error both leave the loop, so callers have to compare the total
    // with the size they expect.
    if (!n) break;
    total += *n;
  }
  (*c)->Close();
  co_return total;
}

std::string muxBlock(int framing, bool padding) {
  if (framing < 0) return "";
  return std::string(", smux: {enabled: true, protocol: ") + (framing == 0 ? "smux" : framing == 1 ? "yamux" : "h2mux") +
         ", padding: " + (padding ? "true" : "false") + "}";
}

// Arguments: framing (-1 plain node, 0 smux, 1 yamux, 2 h2mux), padding.
void BM_Download(benchmark::State& state) {
  auto p = node(muxBlock(static_cast<int>(state.range(0)), state.range(1) != 0));
  for (auto _ : state) {
    auto n = run(fetch(p, 1));
    // After SkipWithError the loop has to be left by hand.
    if (!n || *n != kDownload) {
      state.SkipWithError(n ? "short download" : n.error().Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
  p->Close();
}
// Real time is used because the calling thread sleeps in run while other threads do the transfer;
// its CPU time would make the rate look far too high.
BENCHMARK(BM_Download)->ArgNames({"framing", "padding"})->Args({-1, 0})->Args({0, 0})->Args({0, 1})->Args({1, 0})
    ->Args({1, 1})->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// One stream opened, one byte read, closed: the rate is streams per second.
void BM_StreamsOpened(benchmark::State& state) {
  auto p = node(muxBlock(static_cast<int>(state.range(0)), false));
  for (auto _ : state) {
    auto n = run(fetch(p, 2));
    if (!n || *n != 1) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  p->Close();
}
BENCHMARK(BM_StreamsOpened)->ArgName("framing")->Arg(-1)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
