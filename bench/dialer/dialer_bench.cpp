// Direct dials to a loopback server: the system dialer by IP literal and by a hosts-table name, next to a
// plain Asio connect of the same socket kind, so the difference is the dialer's own cost per dial. Each
// benchmark iteration runs a batch of dials inside one coroutine, so the hand-over to the io threads is
// paid once per batch.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/dialer/entry.h"

namespace korvel::dialer {
namespace {

namespace asio = boost::asio;
constexpr int kBatch = 64;

template <class T>
T sync(Task<T> t) {
  return asio::co_spawn(runtime::Executor(), std::move(t), asio::use_future).get();
}

// Accepts every connection and closes it when the client has.
class server {
 public:
  server() {
    auto l = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
    if (!l) throw std::runtime_error(l.error().Text());
    ln_ = *l;
    port_ = ln_->Addr().Port();
    runtime::Spawn(acceptLoop(ln_));
  }
  ~server() { ln_->Close(); }
  uint16_t Port() const { return port_; }

 private:
  static Task<void> acceptLoop(net::ListenerPtr ln) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      runtime::Spawn(drain(*c));
    }
  }
  static Task<void> drain(net::ConnPtr c) {
    std::byte b[64];
    while (co_await c->Read(b)) {
    }
    c->Close();
  }
  net::ListenerPtr ln_;
  uint16_t port_ = 0;
};

server& loopbackServer() {
  static server s;
  return s;
}

Task<int> dialBatch(std::string address) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto op = DialContext(Context::Background(), "tcp", address);
    auto c = co_await std::move(op);
    if (!c) continue;
    (*c)->Close();
    ++ok;
  }
  co_return ok;
}

Task<int> asioBatch(uint16_t port) {
  int ok = 0;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  for (int i = 0; i < kBatch; ++i) {
    asio::ip::tcp::socket s(runtime::Executor());
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    s.close();
    ++ok;
  }
  co_return ok;
}

// A connection that does nothing: the dial below it costs nothing, leaving the dialer's own work.
class nullConn final : public net::Conn {
 public:
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
};

Task<int> optionsBatch(std::string address, NetDialerPtr nd) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto op = DialContext(Context::Background(), "tcp", address, {WithNetDialer(nd)});
    auto c = co_await std::move(op);
    if (c) ++ok;
  }
  co_return ok;
}

void report(benchmark::State& state, int64_t ok) {
  state.SetItemsProcessed(ok);
  if (ok != state.iterations() * kBatch) state.SkipWithError("some dials failed");
}

void BM_DialerIPLiteral(benchmark::State& state) {
  std::string address = "127.0.0.1:" + std::to_string(loopbackServer().Port());
  int64_t ok = 0;
  for (auto _ : state) ok += sync(dialBatch(address));
  report(state, ok);
}
BENCHMARK(BM_DialerIPLiteral)->UseRealTime();

void BM_DialerHostsName(benchmark::State& state) {
  trie::DomainTrie<resolver::HostValue> t;
  (void)t.Insert("bench.test", *resolver::NewHostValue({"127.0.0.1"}));
  resolver::SetHostsTable(std::make_shared<const resolver::Hosts>(std::move(t)));
  std::string address = "bench.test:" + std::to_string(loopbackServer().Port());
  int64_t ok = 0;
  for (auto _ : state) ok += sync(dialBatch(address));
  resolver::SetHostsTable(nullptr);
  report(state, ok);
}
BENCHMARK(BM_DialerHostsName)->UseRealTime();

void BM_PlainAsioConnect(benchmark::State& state) {
  uint16_t port = loopbackServer().Port();
  int64_t ok = 0;
  for (auto _ : state) ok += sync(asioBatch(port));
  report(state, ok);
}
BENCHMARK(BM_PlainAsioConnect)->UseRealTime();

// Resolution, options, family split and address text, with a custom dialer that answers at once.
void BM_DialerOwnWork(benchmark::State& state) {
  auto conn = std::make_shared<nullConn>();
  auto nd = std::make_shared<NetDialerFunc>(
      [conn](ContextPtr, std::string, std::string) -> Task<Result<net::ConnPtr>> { co_return conn; });
  int64_t ok = 0;
  for (auto _ : state) ok += sync(optionsBatch("127.0.0.1:443", nd));
  report(state, ok);
}
BENCHMARK(BM_DialerOwnWork)->UseRealTime();

Task<int> recoveryBatch(std::string address, NetDialerPtr nd) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    std::function<Task<Result<net::ConnPtr>>(ContextPtr)> setup = [&](ContextPtr ctx) {
      return DialContext(std::move(ctx), "tcp", address, {WithNetDialer(nd)});
    };
    auto op = DialEntryWithRecovery<net::ConnPtr>(Context::Background(), "bench", address, setup);
    auto c = co_await std::move(op);
    if (c) ++ok;
  }
  co_return ok;
}

// One dial under entry recovery (the attempt's context, its look-ups in the dialer) while range(0) other
// dials hold recovery contexts of their own: the cost per dial should not grow with them.
void BM_DialUnderEntryRecovery(benchmark::State& state) {
  auto conn = std::make_shared<nullConn>();
  auto nd = std::make_shared<NetDialerFunc>(
      [conn](ContextPtr, std::string, std::string) -> Task<Result<net::ConnPtr>> { co_return conn; });
  std::vector<ContextPtr> live;
  for (int64_t i = 0; i < state.range(0); ++i) live.push_back(WithoutEntryRecovery(Context::Background()));
  int64_t ok = 0;
  for (auto _ : state) ok += sync(recoveryBatch("127.0.0.1:443", nd));
  report(state, ok);
}
BENCHMARK(BM_DialUnderEntryRecovery)->Arg(0)->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace
}  // namespace korvel::dialer

BENCHMARK_MAIN();
