// Loopback TCP dials through the system dialer with the health tracker on and each dial under an entry-recovery
// attempt, next to the same dials without them and to a bare socket connect, measured the same way as the
// direct-dialing benchmark: batches of 64 dials in one coroutine, items per second.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/dialer/dialer.h"

namespace korvel::dialer {
namespace {

namespace asio = boost::asio;
template <class T>
using Task = net::Task<T>;
// Every batch makes this many attempts, and `report` multiplies by it to get the expected total.
constexpr int kBatch = 64;

// Starts the coroutine on the runtime's executor and blocks the calling thread until it ends; an
// exception from the coroutine is rethrown here. It must not be called from a thread the coroutine
// needs to make progress.
template <class T>
T sync(Task<T> t) {
  return asio::co_spawn(runtime::Executor(), std::move(t), asio::use_future).get();
}

// Closes each connection as soon as it is accepted. Port 0 lets the system choose a free port,
// which the benchmarks then ask for through Port().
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
  // The listener pointer is taken by value, so the coroutine holds its own copy while it waits.
  // The first failed accept ends the loop.
  static Task<void> acceptLoop(net::ListenerPtr ln) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      (*c)->Close();
    }
  }
  net::ListenerPtr ln_;
};

// Built on the first call and shared by the benchmarks. They call it before their loops, so
// setting up the listener is not timed.
server& loopbackServer() {
  static server s;
  return s;
}

// Dials one after another, each closed before the next begins. A failed dial is left out of the
// count and the batch goes on.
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

Task<int> systemBatch(std::string address) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto c = co_await DialContext(Context::Background(), "tcp", address);
    if (!c) continue;
    (*c)->Close();
    ++ok;
  }
  co_return ok;
}

Task<int> trackedBatch(std::string address) {
  int ok = 0;
  Dialer d = NewDialer();
  // Built once for the batch. It passes on the context it is given, which is what places the dial
  // under the recovery attempt; using the background context here would bypass it.
  std::function<Task<Result<net::ConnPtr>>(ContextPtr)> setup = [d, address](ContextPtr ctx) {
    return d.DialContext(std::move(ctx), "tcp", address);
  };
  for (int i = 0; i < kBatch; ++i) {
    auto c = co_await DialEntryWithRecovery<net::ConnPtr>(Context::Background(), "bench", address, setup);
    if (!c) continue;
    (*c)->Close();
    ++ok;
  }
  co_return ok;
}

// One missing dial is enough to fail the run: 10 iterations must give exactly 640. Otherwise quick
// failures could pass for fast dials.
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

void BM_SystemDial(benchmark::State& state) {
  std::string address = "127.0.0.1:" + std::to_string(loopbackServer().Port());
  int64_t ok = 0;
  for (auto _ : state) ok += sync(systemBatch(address));
  report(state, ok);
}
BENCHMARK(BM_SystemDial)->UseRealTime();

void BM_SystemDialTracked(benchmark::State& state) {
  std::string address = "127.0.0.1:" + std::to_string(loopbackServer().Port());
  // Runs the same batch as BM_SystemDial, so the difference between them is the effect of this
  // switch. It is turned off again after the loop, so that later benchmarks start without it.
  SetTcpConcurrent(true);
  int64_t ok = 0;
  for (auto _ : state) ok += sync(systemBatch(address));
  SetTcpConcurrent(false);
  report(state, ok);
}
BENCHMARK(BM_SystemDialTracked)->UseRealTime();

// The same dial under a cancellable context, as the attempt's own child is.
Task<int> cancellableBatch(std::string address) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto c = co_await DialContext(ctx, "tcp", address);
    // Called once the dial has finished and before its result is looked at, so the context is
    // cancelled after a failure as well.
    cancel();
    if (!c) continue;
    (*c)->Close();
    ++ok;
  }
  co_return ok;
}

void BM_SystemDialCancellableContext(benchmark::State& state) {
  std::string address = "127.0.0.1:" + std::to_string(loopbackServer().Port());
  int64_t ok = 0;
  for (auto _ : state) ok += sync(cancellableBatch(address));
  report(state, ok);
}
BENCHMARK(BM_SystemDialCancellableContext)->UseRealTime();

// Compared with BM_SystemDialTracked, the extra time is that of the recovery attempt, as the
// switch is on in both.
void BM_SystemDialTrackedUnderEntryAttempt(benchmark::State& state) {
  std::string address = "127.0.0.1:" + std::to_string(loopbackServer().Port());
  SetTcpConcurrent(true);
  int64_t ok = 0;
  for (auto _ : state) ok += sync(trackedBatch(address));
  SetTcpConcurrent(false);
  report(state, ok);
}
BENCHMARK(BM_SystemDialTrackedUnderEntryAttempt)->UseRealTime();

}  // namespace
}  // namespace korvel::dialer

BENCHMARK_MAIN();
