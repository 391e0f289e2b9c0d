// Loopback TCP dials with the health tracker and an entry-recovery selection around each one, next to the same
// dials without them, measured the same way as the direct-dialing benchmark: batches of 64 dials in one
// coroutine, items per second.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/component/dialer/health.h"

namespace korvel::dialer {
namespace {

namespace asio = boost::asio;
template <class T>
using Task = net::Task<T>;
constexpr int kBatch = 64;

template <class T>
T sync(Task<T> t) {
  return asio::co_spawn(runtime::Executor(), std::move(t), asio::use_future).get();
}

class server {
 public:
  server() {
    auto l = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
    if (!l) throw std::runtime_error(l.error().Text());
    ln_ = *l;
    runtime::Spawn(acceptLoop(ln_));
  }
  uint16_t Port() const { return ln_->Addr().Port(); }

 private:
  static Task<void> acceptLoop(net::ListenerPtr ln) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      (*c)->Close();
    }
  }
  net::ListenerPtr ln_;
};

server& loopbackServer() {
  static server s;
  return s;
}

Task<int> plainBatch(uint16_t port) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto c = co_await net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port));
    if (!c) continue;
    (*c)->Close();
    ++ok;
  }
  co_return ok;
}

Task<int> trackedBatch(uint16_t port, tcpDialHealthTracker& tracker) {
  int ok = 0;
  std::string address = "server.test:" + std::to_string(port);
  std::vector<IP> ips{IP::V4(127, 0, 0, 1)};
  auto ctx = Context::Background();
  for (int i = 0; i < kBatch; ++i) {
    auto attempt = std::make_shared<entryRecoveryAttempt>(address, std::vector<entryDialCandidate>{},
                                                          std::vector<IP>{}, "");
    auto sel = newEntryDialSelection(attempt, "tcp", address, false, false);
    auto list = sel->prepare(ips, std::to_string(port));
    auto [offered, health] = tracker.prepare(address, list, tcpDialRoute{});
    auto c = co_await net::DialTCP(HostPort(offered.front(), port));
    if (auto* at = health ? health->find(offered.front()) : nullptr) at->track(ctx, c ? Error() : c.error());
    if (!c) {
      sel->finish(nullptr, c.error());
      continue;
    }
    sel->track(*c, offered.front(), offered.front(), std::to_string(port));
    sel->finish(*c, {});
    attempt->finishTry();
    (*c)->Close();
    ++ok;
  }
  co_return ok;
}

void report(benchmark::State& state, int64_t ok) {
  state.SetItemsProcessed(ok);
  if (ok != state.iterations() * kBatch) state.SkipWithError("some dials failed");
}

void BM_LoopbackDialPlain(benchmark::State& state) {
  uint16_t port = loopbackServer().Port();
  int64_t ok = 0;
  for (auto _ : state) ok += sync(plainBatch(port));
  report(state, ok);
}
BENCHMARK(BM_LoopbackDialPlain)->UseRealTime();

void BM_LoopbackDialTrackedWithEntrySelection(benchmark::State& state) {
  uint16_t port = loopbackServer().Port();
  tcpDialHealthTracker tracker;
  int64_t ok = 0;
  for (auto _ : state) ok += sync(trackedBatch(port, tracker));
  report(state, ok);
}
BENCHMARK(BM_LoopbackDialTrackedWithEntrySelection)->UseRealTime();

}  // namespace
}  // namespace korvel::dialer

BENCHMARK_MAIN();
