// Lookup rate, build time and heap bytes per pattern of the domain trie, the succinct domain set, the perfect-hash
// matcher group and the IP range set, over synthetic lists shaped like rule sets.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "korvel/component/cidr/ipcidr_set.h"
#include "korvel/component/geodata/strmatcher/mph_matcher_group.h"
#include "korvel/component/trie/domain_trie.h"
#include "bench/support/heap_count.h"


namespace {

using namespace korvel;

// Builds each lookup structure from generated lists, timing the build and the queries separately.
// A list is made once for each size, with the size as the random seed, and then cached, so
// structures compared at one size see the same patterns and the same queries. Build benchmarks
// take the growth of the live heap across one build and divide it by the number of patterns. Query
// benchmarks build outside the loop, go round 4,096 queries and report the share that hit, which
// shows whether the domain structures agree.
struct DomainList {
  std::vector<std::string> domains;   // bare names
  std::vector<bool> wildcard;         // pattern is "+." and the name
  std::vector<std::string> queries;   // half below listed names, half unlisted
};

// Gives 3 to 12 characters, as rng() % 10 adds 0 to 9.
std::string label(std::mt19937& rng) {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  int n = 3 + static_cast<int>(rng() % 10);
  for (int i = 0; i < n; ++i) s += chars[rng() % 36];
  return s;
}

// The returned reference stays valid when other sizes are added later, because std::map does not
// move its elements. n must be above zero, since queries are picked with rng() % n.
const DomainList& domains(size_t n) {
  static std::map<size_t, DomainList> cache;
  auto& d = cache[n];
  if (!d.domains.empty()) return d;
  static const char* tlds[] = {"com", "net", "org", "io", "cn", "de", "jp", "ru", "uk", "fr",
                               "app", "dev", "co", "me", "tv", "info", "xyz", "top", "site", "cc"};
  std::mt19937 rng(static_cast<unsigned>(n));
  for (size_t i = 0; i < n; ++i) {
    std::string name = label(rng);
    // About one name in three gets a second label, as in "abc.def.com".
    if (rng() % 3 == 0) name += "." + label(rng);
    name += std::string(".") + tlds[rng() % 20];
    // Repeated names are not filtered out, so the number of distinct patterns can be a little
    // below n.
    d.domains.push_back(name);
    d.wildcard.push_back(rng() % 10 < 7);
  }
  for (int i = 0; i < 4096; ++i) {
    d.queries.push_back(i % 2 ? "www." + d.domains[rng() % n] : label(rng) + "." + label(rng) + ".com");
  }
  return d;
}

trie::DomainTrie<trie::NoValue> buildTrie(const DomainList& d) {
  trie::DomainTrie<trie::NoValue> t;
  for (size_t i = 0; i < d.domains.size(); ++i) {
    (void)t.Insert(d.wildcard[i] ? "+." + d.domains[i] : d.domains[i], {});
  }
  // Runs once, after the last insert.
  t.Optimize();
  return t;
}

// Domain stands for the trie's "+." patterns and Full for the exact ones, so both structures hold
// the same rule set. Build comes after all patterns are added and before any Match.
strmatcher::MphMatcherGroup buildGroup(const DomainList& d) {
  strmatcher::MphMatcherGroup g;
  for (size_t i = 0; i < d.domains.size(); ++i) {
    (void)g.AddPattern(d.domains[i], d.wildcard[i] ? strmatcher::Type::Domain : strmatcher::Type::Full);
  }
  g.Build();
  return g;
}

// Build benchmarks: the time of one build, and the heap the result keeps per pattern.
void BM_TrieBuild(benchmark::State& state) {
  const auto& d = domains(static_cast<size_t>(state.range(0)));
  int64_t kept = 0;
  for (auto _ : state) {
    int64_t before = tarvolen::bench::HeapLive();
    auto t = buildTrie(d);
    // Read while the trie is still alive, so memory used and freed during the build is not
    // counted. The value of the last round is the one reported. The trie is destroyed at the end
    // of the loop body, which is part of the measured time.
    kept = tarvolen::bench::HeapLive() - before;
    benchmark::DoNotOptimize(t);
  }
  state.counters["bytes_per_pattern"] = static_cast<double>(kept) / static_cast<double>(d.domains.size());
}

void BM_DomainSetBuild(benchmark::State& state) {
  const auto& d = domains(static_cast<size_t>(state.range(0)));
  // The source trie is built once outside the loop, so neither its build time nor its heap is
  // charged to the set.
  auto t = buildTrie(d);
  int64_t kept = 0;
  for (auto _ : state) {
    int64_t before = tarvolen::bench::HeapLive();
    auto s = t.NewDomainSet();
    kept = tarvolen::bench::HeapLive() - before;
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes_per_pattern"] = static_cast<double>(kept) / static_cast<double>(d.domains.size());
}

void BM_MphBuild(benchmark::State& state) {
  const auto& d = domains(static_cast<size_t>(state.range(0)));
  int64_t kept = 0;
  for (auto _ : state) {
    int64_t before = tarvolen::bench::HeapLive();
    auto g = buildGroup(d);
    kept = tarvolen::bench::HeapLive() - before;
    benchmark::DoNotOptimize(g);
  }
  state.counters["bytes_per_pattern"] = static_cast<double>(kept) / static_cast<double>(d.domains.size());
}

void BM_TrieSearch(benchmark::State& state) {
  const auto& d = domains(static_cast<size_t>(state.range(0)));
  auto t = buildTrie(d);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The mask wraps the index, as 4096 & 4095 is 0; it works because the number of queries is a
    // power of two.
    hits += t.Search(d.queries[i++ & 4095]) != nullptr;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_DomainSetHas(benchmark::State& state) {
  const auto& d = domains(static_cast<size_t>(state.range(0)));
  // The trie is a temporary that is gone after this statement, so the lookups run on the set
  // alone.
  auto s = buildTrie(d).NewDomainSet();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += s->Has(d.queries[i++ & 4095]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_MphMatch(benchmark::State& state) {
  const auto& d = domains(static_cast<size_t>(state.range(0)));
  auto g = buildGroup(d);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // Match returns the list of matches and any entry counts as a hit; making that list is part of
    // the measured time.
    hits += !g.Match(d.queries[i++ & 4095]).empty();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

struct CidrList {
  std::vector<Prefix> prefixes;
  std::vector<IP> queries;
};

const CidrList& cidrs(size_t n) {
  static std::map<size_t, CidrList> cache;
  auto& c = cache[n];
  if (!c.prefixes.empty()) return c;
  std::mt19937 rng(static_cast<unsigned>(n));
  // One draw gives all four bytes, highest first: 0x0A010203 becomes 10.1.2.3.
  auto v4 = [&] {
    uint32_t a = rng();
    return IP::V4(static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                  static_cast<uint8_t>(a));
  };
  auto v6 = [&] {
    // The first two bytes are fixed, so prefixes and queries all lie in 2400::/16 and have to be
    // told apart by later bits.
    std::array<uint8_t, 16> b{0x24, 0x00};
    for (size_t i = 2; i < 16; ++i) b[i] = static_cast<uint8_t>(rng());
    return IP::V6(b);
  };
  for (size_t i = 0; i < n; ++i) {
    // Four in five prefixes are IPv4. Half of those are /24 outright, the others take a length
    // from 16 to 32.
    if (rng() % 5) {
      // Mostly /24s, as in address lists, the rest /16 to /32.
      c.prefixes.emplace_back(v4(), rng() % 2 ? 24 : 16 + static_cast<int>(rng() % 17));
    } else {
      // IPv6 lengths run from 32 to 64.
      c.prefixes.emplace_back(v6(), 32 + static_cast<int>(rng() % 33));
    }
  }
  // Every fifth query is IPv6, 820 of the 4,096, close to the share among the prefixes.
  for (int i = 0; i < 4096; ++i) c.queries.push_back(i % 5 ? v4() : v6());
  return c;
}

void BM_CidrBuild(benchmark::State& state) {
  const auto& c = cidrs(static_cast<size_t>(state.range(0)));
  int64_t kept = 0;
  size_t ranges = 0;
  for (auto _ : state) {
    int64_t before = tarvolen::bench::HeapLive();
    cidr::IpCidrSet s;
    for (const auto& p : c.prefixes) (void)s.AddIpCidr(p);
    (void)s.Merge();
    kept = tarvolen::bench::HeapLive() - before;
    // Counted after Merge, so overlapping prefixes make it smaller than the number added.
    ranges = s.RangeCount();
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes_per_pattern"] = static_cast<double>(kept) / static_cast<double>(c.prefixes.size());
  state.counters["merged_ranges"] = static_cast<double>(ranges);
}

void BM_CidrContains(benchmark::State& state) {
  const auto& c = cidrs(static_cast<size_t>(state.range(0)));
  cidr::IpCidrSet s;
  for (const auto& p : c.prefixes) (void)s.AddIpCidr(p);
  (void)s.Merge();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += s.IsContain(c.queries[i++ & 4095]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

}  // namespace

// The number of rounds is fixed at 3, so the library does not repeat these long builds to reach
// its usual minimum time.
BENCHMARK(BM_TrieBuild)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DomainSetBuild)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MphBuild)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CidrBuild)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrieSearch)->Arg(100000)->Arg(500000);
BENCHMARK(BM_DomainSetHas)->Arg(100000)->Arg(500000);
BENCHMARK(BM_MphMatch)->Arg(100000)->Arg(500000);
BENCHMARK(BM_CidrContains)->Arg(100000);

BENCHMARK_MAIN();
