// Member choice per dial over 1000 members, next to GetProxies alone (the cached member list every choice
// starts from): url-test with its kept choice and with the walk recomputed each time, load-balance by consistent
// hashing (registrable-domain lookup included), round robin and sticky sessions; and the registrable-domain
// lookup on its own. Members carry delays from one real health check against a loopback server.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/adapter/outboundgroup/loadbalance.h"
#include "korvel/adapter/outboundgroup/urltest.h"
#include "korvel/adapter/provider/provider.h"
#include "korvel/component/ca/ca.h"
#include "tests/korvel/adapter/provider/counting_server.h"

namespace korvel::outboundgroup {
namespace {

constexpr int kMembers = 1000;
constexpr int kHosts = 4096;

// Members are initialised in declaration order: url asks server for its address, so server has to
// stay above it. The constructor body then builds the provider over members that are already
// complete.
struct setup {
  testing::countingServer server{std::chrono::milliseconds(0)};
  std::string url = server.url("/generate_204");
  std::vector<ProxyPtr> members;
  std::shared_ptr<provider::CompatibleProvider> pd;
  std::vector<constant::MetadataPtr> dests;

  setup() {
    (void)ca::GetTLSConfig(ca::Option{});
    for (int i = 0; i < kMembers; ++i) {
      outbound::DirectOption o;
      o.Name = "node " + std::to_string(i);
      members.push_back(adapter::NewProxy(outbound::NewDirectWithOption(o)));
    }
    // The same health check object goes to the provider and is run once below. get() blocks until
    // that run has ended, so every benchmark starts with the delays recorded.
    auto hc = provider::NewHealthCheck(members, url, 5000, 0, true, {});
    pd = *provider::NewCompatibleProvider("G", members, hc);
    boost::asio::co_spawn(runtime::Strand(), hc->check(), boost::asio::use_future).get();
    for (int i = 0; i < kHosts; ++i) {
      auto m = std::make_shared<constant::Metadata>();
      // Both suffix kinds occur: i = 0 gives cdn0.site0.co.uk, i = 8 gives cdn1.site8.com. Every
      // third host ends in .co.uk, where the registrable domain takes three labels instead of two.
      m->Host = "cdn" + std::to_string(i % 7) + ".site" + std::to_string(i) + (i % 3 ? ".com" : ".co.uk");
      // The low 16 bits of i fill the last two octets, so the 4096 sources all differ: i = 300
      // gives 192.168.1.44.
      m->SrcIP = IP::V4(192, 168, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
      m->DstPort = 443;
      dests.push_back(m);
    }
  }
  GroupCommonOption option() const {
    GroupCommonOption o;
    o.Name = "G";
    o.URL = url;
    o.ExpectedStatus = "*";
    return o;
  }
  ProxyPtr fallback() const { return adapter::NewProxy(outbound::NewCompatible()); }
  // Builds a new group on each call over the one shared provider, so the benchmarks see the same
  // members and delays but never inherit a choice kept by an earlier group.
  std::shared_ptr<URLTest> urlTest() { return *NewURLTest(option(), fallback(), {pd}, {urlTestWithTolerance(50)}); }
  std::shared_ptr<LoadBalance> loadBalance(const std::string& strategy) {
    return *NewLoadBalance(option(), fallback(), {pd}, strategy);
  }
};

// Built on first use and never deleted, so the server and the members stay valid until the process
// exits.
setup& shared() {
  static setup* s = new setup();
  return *s;
}

void BM_GetProxies(benchmark::State& state) {
  auto g = shared().urlTest();
  for (auto _ : state) benchmark::DoNotOptimize(g->GetProxies(true)->size());
}
BENCHMARK(BM_GetProxies);

void BM_URLTestKept(benchmark::State& state) {
  auto g = shared().urlTest();
  // Only the first pass has to compute the choice; the group lives through the whole loop, so its
  // cost spreads over all iterations.
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(nullptr, true).get());
}
BENCHMARK(BM_URLTestKept);

void BM_URLTestRecomputed(benchmark::State& state) {
  auto g = shared().urlTest();
  for (auto _ : state) {
    g->ForceSet("");  // drops the kept choice
    benchmark::DoNotOptimize(g->Unwrap(nullptr, true).get());
  }
}
BENCHMARK(BM_URLTestRecomputed);

void BM_LoadBalance(benchmark::State& state, const char* strategy) {
  auto& s = shared();
  auto g = s.loadBalance(strategy);
  size_t i = 0;
  // Consecutive dials carry different hosts and sources, and the index wraps to the first after
  // 4096, so a strategy cannot profit from one repeated destination.
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(s.dests[i++ % kHosts], true).get());
}
BENCHMARK_CAPTURE(BM_LoadBalance, ConsistentHashing, "consistent-hashing");
BENCHMARK_CAPTURE(BM_LoadBalance, RoundRobin, "round-robin");
BENCHMARK_CAPTURE(BM_LoadBalance, StickySessions, "sticky-sessions");

void BM_RegistrableDomain(benchmark::State& state) {
  auto& s = shared();
  size_t i = 0;
  // Walks the same hosts in the same order as BM_LoadBalance, so the two times can be set side by
  // side.
  for (auto _ : state) benchmark::DoNotOptimize(registrableDomain(s.dests[i++ % kHosts]->Host));
}
BENCHMARK(BM_RegistrableDomain);

}  // namespace
}  // namespace korvel::outboundgroup

BENCHMARK_MAIN();
