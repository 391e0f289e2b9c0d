// A group's member list over three providers of 1000 proxies with two filter patterns, computed afresh (a
// provider's version moved) and from the cache; a consistent-hashing choice among 1000 members; and one
// health-check run over 1000 proxies against a loopback
// server that answers 204, with the most tests the server saw at once.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/adapter/outboundgroup/loadbalance.h"
#include "korvel/adapter/outboundgroup/selector.h"
#include "korvel/adapter/provider/provider.h"
#include "korvel/component/ca/ca.h"
#include "tests/korvel/adapter/provider/counting_server.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::outboundgroup {
namespace {

namespace cp = constant::provider;

// The member count of the shared list handed out.
template <class P>
size_t count(const P& p) {
  return p->size();
}

// Runs the coroutine on the runtime's threads while the caller blocks on the future; an exception
// thrown inside comes out of get(). Calling it from a runtime thread could block the very thread
// the coroutine needs.
template <class T>
T sync(Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// A provider whose list a benchmark can replace at will. Its own health check is built over an
// empty list, so the proxies given to set() are not part of it.
class listProvider final : public provider::baseProvider {
 public:
  listProvider(std::string name, std::vector<ProxyPtr> list)
      : baseProvider(std::move(name), provider::NewHealthCheck({}, "", 0, 0, true, {})) {
    set(std::move(list));
  }
  // BM_GetProxiesFirst relies on this moving the provider's version even when the list is the one
  // already held.
  void set(std::vector<ProxyPtr> list) { setProxies(std::move(list)); }
  Task<Error> Update() override { co_return Error(); }
  cp::VehicleType VehicleType() const override { return cp::VehicleType::HTTP; }
};

// Three providers and one filtering selector over them. The lists are kept beside the providers so
// that a benchmark can install one again without building 1000 proxies.
struct groupSetup {
  std::vector<std::shared_ptr<listProvider>> providers;
  std::vector<std::vector<ProxyPtr>> lists;
  std::shared_ptr<Selector> group;
  groupSetup() {
    const char* regions[] = {"HK", "JP", "US", "SG"};
    std::vector<ProviderPtr> pds;
    for (int p = 0; p < 3; ++p) {
      std::vector<ProxyPtr> list;
      for (int i = 0; i < 1000; ++i) {
        // The region shifts by one with each provider: p = 1, i = 2 gives index 3, "SG node 1-2".
        // Each region gets 250 of a provider's 1000 names, so HK and JP together cover 500 per
        // provider.
        auto name = std::string(regions[(i + p) % 4]) + " node " + std::to_string(p) + "-" + std::to_string(i);
        list.push_back(adapter::NewProxy(std::make_shared<testing::scriptedOutbound>(name)));
      }
      lists.push_back(list);
      providers.push_back(std::make_shared<listProvider>("p" + std::to_string(p), list));
      // The group gets pointers to the same objects, so a later set() through providers reaches
      // it.
      pds.push_back(providers.back());
    }
    GroupCommonOption o;
    o.Name = "G";
    o.Filter = "HK`JP";
    group = *NewSelector(o, adapter::NewProxy(outbound::NewCompatible()), pds);
  }
};

void BM_GetProxiesFirst(benchmark::State& state) {
  groupSetup s;
  size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Only the first provider is touched, with its unchanged list, and outside the timed part. The
    // member count therefore stays the same in every round, and the last n can stand for all of
    // them.
    s.providers[0]->set(s.lists[0]);
    state.ResumeTiming();
    n = count(s.group->GetProxies(false));
    benchmark::DoNotOptimize(n);
  }
  state.counters["members"] = static_cast<double>(n);
}
BENCHMARK(BM_GetProxiesFirst)->Unit(benchmark::kMicrosecond);

void BM_GetProxiesCached(benchmark::State& state) {
  groupSetup s;
  (void)s.group->GetProxies(false);
  // The untimed call above has already filled the cache and no provider changes afterwards, so no
  // round computes the list again.
  for (auto _ : state) benchmark::DoNotOptimize(count(s.group->GetProxies(false)));
}
BENCHMARK(BM_GetProxiesCached)->Unit(benchmark::kNanosecond);

void BM_ConsistentHashing1000(benchmark::State& state) {
  std::vector<ProxyPtr> list;
  for (int i = 0; i < 1000; ++i)
    list.push_back(adapter::NewProxy(std::make_shared<testing::scriptedOutbound>("node " + std::to_string(i))));
  auto p = std::make_shared<listProvider>("p", list);
  GroupCommonOption o;
  o.Name = "LB";
  auto g = *NewLoadBalance(o, adapter::NewProxy(outbound::NewCompatible()), {p}, "consistent-hashing");
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "www.video.example.com";
  m->DstPort = 443;
  (void)g->Unwrap(m, false);
  // The metadata never changes, so each round makes the same choice; the call before the loop
  // keeps first-use work out of the time.
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(m, false));
}
BENCHMARK(BM_ConsistentHashing1000)->Unit(benchmark::kNanosecond);

void BM_HealthCheck1000(benchmark::State& state) {
  (void)ca::GetTLSConfig(ca::Option{});
  testing::countingServer server(std::chrono::milliseconds(0));
  std::vector<ProxyPtr> proxies;
  for (int i = 0; i < 1000; ++i) {
    outbound::DirectOption o;
    o.Name = "d" + std::to_string(i);
    proxies.push_back(adapter::NewProxy(outbound::NewDirectWithOption(o)));
  }
  for (auto _ : state) {
    // A fresh check each round: a run shares the result of one that ended less than a second ago.
    auto hc = provider::NewHealthCheck(proxies, server.url("/generate_204"), 5000, 0, true, {});
    // Blocks until the whole run has ended, so one iteration is one check over all 1000 proxies.
    sync(hc->check());
  }
  // Both counters are read after the last round from a server that served them all: the peak is
  // the highest of the rounds and the requests are their sum, not a mean.
  state.counters["peak_tests"] = server.peak();
  state.counters["requests"] = server.total();
}
// The tests run on the runtime's threads while this one waits, so its CPU time would say little;
// real time is reported. The round count is fixed at five, which also bounds the request total.
BENCHMARK(BM_HealthCheck1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace korvel::outboundgroup

BENCHMARK_MAIN();
