// The rule walk of one connection over 100k mixed, wrapped rules: resolveMetadata for a connection that
// matches nothing (the whole list is walked, then DIRECT) and for one that matches near the end, next to plain
// loops calling Match on the same rules, wrapped and unwrapped, on one thread and eight. Then GEOSITE against
// DOMAIN-SUFFIX per match, the first GEOSITE match after the geodata cache was cleared and the clear, over a file
// of lists with a 300k-domain entry; the build time and bytes per domain of the name set behind GEOSITE, against the
// succinct set it replaced. Time and heap allocations.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/trie/domain_trie.h"
#include "korvel/constant/path/path.h"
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

// The same rule objects matched in a plain loop: no tunnel, no coroutine, no lookups asked for. A fresh helper
// per walk, as the tunnel makes one per connection.
template <bool Unwrapped>
void matchLoop(benchmark::State& state) {
  const auto& list = ruleList();
  std::vector<constant::RulePtr> bare;
  if (Unwrapped) {
    bare.reserve(list.size());
    for (const auto& r : list) bare.push_back(std::static_pointer_cast<constant::RuleWrapper>(r)->Unwrap());
  }
  const auto& use = Unwrapped ? bare : list;
  auto m = connection("nomatch.example");
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = allocations.load();
    constant::RuleMatchHelper h;
    bool any = false;
    for (const auto& r : use) any |= r->Match(m, h).first;
    allocs += allocations.load() - before;
    benchmark::DoNotOptimize(any);
  }
  if (state.threads() == 1)
    state.counters["allocs/conn"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["rules/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRules,
                                                 benchmark::Counter::kIsRate);
}
void BM_BareMatchLoop(benchmark::State& state) { matchLoop<false>(state); }
void BM_UnwrappedMatchLoop(benchmark::State& state) { matchLoop<true>(state); }

BENCHMARK(BM_ResolveMetadataMiss)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResolveMetadataHitNearEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareMatchLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_UnwrappedMatchLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// A GeoSite list file: entry "cn" (the validity check loads it), "small" with 20 domains, "big" with 300k.
void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void field(std::string& out, int number, std::string_view bytes) {
  varint(out, static_cast<uint64_t>(number) << 3 | 2);
  varint(out, bytes.size());
  out += bytes;
}
std::string siteEntry(std::string_view code, int domains, std::string_view stem) {
  std::string e;
  field(e, 1, code);
  for (int i = 0; i < domains; ++i) {
    std::string d;
    d += '\x08';
    d += '\x02';  // the name and every name below it
    field(d, 2, std::string(stem) + std::to_string(i) + ".example");
    field(e, 2, d);
  }
  return e;
}

// Never destroyed: the exit handler that removes the folder runs after static destructors would have.
const std::filesystem::path& geoHome() {
  static const std::filesystem::path& dir = *new std::filesystem::path([] {
    auto d = std::filesystem::temp_directory_path() / ("rules-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::string file;
    field(file, 1, siteEntry("cn", 1, "cn"));
    field(file, 1, siteEntry("small", 20, "s"));
    field(file, 1, siteEntry("big", 300'000, "b"));
    std::ofstream(d / "GeoSite.dat", std::ios::binary) << file;
    constant::SetHomeDir(d.string());
    geodata::SetLoader("memconservative");
    geodata::SetGeoXUrl({"http://127.0.0.1:1/geoip", "http://127.0.0.1:1/mmdb", "http://127.0.0.1:1/asn",
                         "http://127.0.0.1:1/geosite"});
    std::atexit([] { std::filesystem::remove_all(geoHome()); });
    return d;
  }());
  return dir;
}

constant::RulePtr geoRule(const std::string& line) {
  (void)geoHome();
  auto p = rules::ParseRulePayload(line, true);
  auto r = run(rules::ParseRule(p.Type, p.Payload, p.Target, p.Params, nullptr));
  if (!r) std::abort();
  return *r;
}

void oneRule(benchmark::State& state, const constant::RulePtr& rule) {
  auto m = connection("x.s7.example");
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = allocations.load();
    constant::RuleMatchHelper h;
    auto r = rule->Match(m, h);
    allocs += allocations.load() - before;
    if (!r.first) state.SkipWithError("no match");
    benchmark::DoNotOptimize(r);
  }
  if (state.threads() == 1)
    state.counters["allocs/match"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
void BM_GeositeMatch(benchmark::State& state) {
  static const auto rule = geoRule("GEOSITE,small,Proxy");
  oneRule(state, rule);
}
void BM_NegatedGeositeMatch(benchmark::State& state) {
  static const auto rule = geoRule("GEOSITE,!cn,Proxy");
  oneRule(state, rule);
}
void BM_DomainSuffixMatch(benchmark::State& state) {
  static const auto rule = geoRule("DOMAIN-SUFFIX,s7.example,Proxy");
  oneRule(state, rule);
}
BENCHMARK(BM_GeositeMatch)->Unit(benchmark::kNanosecond)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_NegatedGeositeMatch)->Unit(benchmark::kNanosecond)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_DomainSuffixMatch)->Unit(benchmark::kNanosecond)->UseRealTime()->Threads(1)->Threads(8);

// The first match after a geodata update cleared the cache, on the matching thread; then waits until the list
// is loaded again, so that each round starts from a loaded matcher.
void BM_GeositeMatchAfterCacheClear(benchmark::State& state) {
  static const auto rule = geoRule("GEOSITE,big,Proxy");
  auto m = connection("x.b7.example");
  // The matching thread's own processor time next to the wall time: on a loaded machine the wall time also
  // holds the time the thread waited to be scheduled.
  auto threadCpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  double cpu = 0, worst = 0, clear = 0;
  for (auto _ : state) {
    // The clear runs on an io thread after an update: what it costs that thread, apart from the match.
    double clearStart = threadCpu();
    geodata::ClearGeoSiteCache();
    clear += threadCpu() - clearStart;
    auto start = std::chrono::steady_clock::now();
    double cpuStart = threadCpu();
    constant::RuleMatchHelper h;
    auto r = rule->Match(m, h);
    cpu += threadCpu() - cpuStart;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    worst = std::max(worst, wall);
    state.SetIterationTime(wall);
    benchmark::DoNotOptimize(r);
    if (!r.first) state.SkipWithError("the old list did not answer");
    if (!geodata::LoadGeoSiteMatcher("big")) state.SkipWithError("reload failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
  state.counters["worst_ms"] = worst * 1e3;
  state.counters["clear_cpu_ms"] = clear * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GeositeMatchAfterCacheClear)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The domain and full records of a 300k-domain list, as the GEOSITE matcher builds them: build time per set,
// and its bytes per record.
template <class Build>
void listSet(benchmark::State& state, Build build) {
  static const trie::DomainTrie<trie::NoValue>& t = *[] {
    auto* out = new trie::DomainTrie<trie::NoValue>();
    for (int i = 0; i < 300'000; ++i) {
      std::string d = "b" + std::to_string(i) + ".example";
      if (out->Insert(i % 10 ? "+." + d : d, {})) std::abort();
    }
    return out;
  }();
  size_t bytes = 0;
  for (auto _ : state) {
    auto s = build(t);
    if (!s) state.SkipWithError("empty set");
    bytes = s->MemoryBytes();
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes/domain"] = static_cast<double>(bytes) / 300'000;
}
void BM_BigListHashedSet(benchmark::State& state) {
  listSet(state, [](const auto& t) { return t.NewDomainHashSet(); });
}
void BM_BigListSuccinctSet(benchmark::State& state) {
  listSet(state, [](const auto& t) { return t.NewDomainSet(); });
}
BENCHMARK(BM_BigListHashedSet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BigListSuccinctSet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
