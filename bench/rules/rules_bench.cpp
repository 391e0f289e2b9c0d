// The rule walk of one connection over 100k mixed, wrapped rules: resolveMetadata for a connection that
// matches nothing (the whole list is walked, then DIRECT) and for one that matches near the end, next to a
// bare loop calling Match on the same rule objects. Time and heap allocations per connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/common/base/runtime.h"
#include "korvel/rules/parser.h"
#include "korvel/rules/wrapper/wrapper.h"
#include "korvel/tunnel/internal.h"

// Counted by the replaced operator new (bench/relay/alloc_count.cpp).
extern std::atomic<uint64_t> allocations;

namespace {

using namespace korvel;
constexpr int kRules = 100'000;

template <class T>
T run(boost::asio::awaitable<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

constant::RulePtr parse(const std::string& line) {
  auto p = rules::ParseRulePayload(line, true);
  auto r = run(rules::ParseRule(p.Type, p.Payload, p.Target, p.Params, nullptr));
  if (!r) std::abort();
  return rules::wrapper::NewRuleWrapper(*r);
}

// Eight kinds in turn; none matches the miss connection. The hit rule sits 10 from the end.
const tunnel::RuleList& ruleList() {
  static const tunnel::RuleList list = [] {
    tunnel::RuleList out;
    out.reserve(kRules);
    for (int i = 0; i < kRules; ++i) {
      std::string n = std::to_string(i);
      std::string a = std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff);
      switch (i % 8) {
        case 0: out.push_back(parse("DOMAIN,d" + n + ".test,Proxy")); break;
        case 1: out.push_back(parse("DOMAIN-SUFFIX,s" + n + ".test,Proxy")); break;
        case 2: out.push_back(parse("DOMAIN-KEYWORD,kw" + n + "x,Proxy")); break;
        case 3: out.push_back(parse("IP-CIDR,10." + a + ".0/24,Proxy,no-resolve")); break;
        case 4: out.push_back(parse("DST-PORT," + std::to_string(1000 + i % 50000) + ",Proxy")); break;
        case 5: out.push_back(parse("DOMAIN-WILDCARD,*.w" + n + ".test,Proxy")); break;
        case 6: out.push_back(parse("IN-NAME,in" + n + ",Proxy")); break;
        default: out.push_back(parse("AND,((DOMAIN,a" + n + ".test),(NETWORK,TCP)),Proxy")); break;
      }
    }
    out[kRules - 10] = parse("DOMAIN,hit.test,Proxy");
    return out;
  }();
  return list;
}

void install() {
  static bool done = [] {
    tunnel::OnRunning();
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::SetFindProcessMode(process::FindProcessMode(process::FindProcessMode::Off));
    tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                           {"Proxy", adapter::NewProxy(outbound::NewReject())}},  // named REJECT
                          {});
    tunnel::UpdateRules(ruleList(), {}, {});
    return true;
  }();
  (void)done;
}

std::shared_ptr<constant::Metadata> connection(const char* host) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = host;
  m->DstIP = IP::V4(192, 0, 2, 1);
  m->DstPort = 1;
  m->InName = "DEFAULT-MIXED";
  return m;
}

void walk(benchmark::State& state, const char* host, const char* want) {
  install();
  auto m = connection(host);
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = allocations.load();
    auto r = run(tunnel::resolveMetadata(m));
    allocs += allocations.load() - before;
    if (!r || r->proxy->Name() != want) state.SkipWithError("wrong route");
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/conn"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["rules/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRules,
                                                 benchmark::Counter::kIsRate);
}

void BM_ResolveMetadataMiss(benchmark::State& state) { walk(state, "nomatch.example", "DIRECT"); }
void BM_ResolveMetadataHitNearEnd(benchmark::State& state) { walk(state, "hit.test", "REJECT"); }

// The same rule objects matched in a plain loop: no tunnel, no coroutine, no helper callbacks.
void BM_BareMatchLoop(benchmark::State& state) {
  const auto& list = ruleList();
  auto m = connection("nomatch.example");
  constant::RuleMatchHelper none;
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = allocations.load();
    bool any = false;
    for (const auto& r : list) any |= r->Match(m, none).first;
    allocs += allocations.load() - before;
    benchmark::DoNotOptimize(any);
  }
  state.counters["allocs/conn"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["rules/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRules,
                                                 benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ResolveMetadataMiss)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResolveMetadataHitNearEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareMatchLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
