// A configuration document of 5 000 proxies, 200 groups and 20 000 rules: yaml-cpp's bare load of the bytes, the
// decode into the raw record over its defaults, and the decode followed by every section step in the pipeline's
// order. Counters: the peak of heap bytes above the start of one pass.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "korvel/config/raw.h"

// Live and peak heap bytes. The replaced operators pair malloc with free themselves, which GCC cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
static std::atomic<int64_t> gLive{0}, gPeak{0};
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  int64_t now = gLive += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gLive -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace korvel;

constexpr int kProxies = 5000;
constexpr int kGroups = 200;
constexpr int kRules = 20000;
constexpr int kGroupSize = kProxies / kGroups;

const std::string& document() {
  static const std::string doc = [] {
    std::string d;
    d.reserve(4 << 20);
    d += "mixed-port: 7890\nmode: rule\nlog-level: warning\n";
    d += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [223.5.5.5, 'tls://1.1.1.1:853']\n";
    d += "proxies:\n";
    for (int i = 0; i < kProxies; ++i) {
      d += "  - {name: node-" + std::to_string(i) + ", type: ss, server: 10." + std::to_string(i / 250 % 256) +
           "." + std::to_string(i % 250) + ".1, port: " + std::to_string(10000 + i) +
           ", cipher: aes-128-gcm, password: secret-" + std::to_string(i) + ", udp: true}\n";
    }
    d += "proxy-groups:\n";
    for (int g = 0; g < kGroups; ++g) {
      d += "  - name: group-" + std::to_string(g) + "\n    type: select\n    proxies: [";
      for (int k = 0; k < kGroupSize; ++k) {
        if (k) d += ", ";
        d += "node-" + std::to_string(g * kGroupSize + k);
      }
      // Each group but the first also offers the one before it.
      if (g) d += ", group-" + std::to_string(g - 1);
      d += "]\n";
    }
    d += "rules:\n";
    for (int r = 0; r < kRules - 1; ++r) {
      std::string target = "group-" + std::to_string(r % kGroups);
      switch (r % 4) {
        case 0: d += "  - DOMAIN-SUFFIX,site" + std::to_string(r) + ".example," + target + "\n"; break;
        case 1: d += "  - DOMAIN,host" + std::to_string(r) + ".example.net," + target + "\n"; break;
        case 2: d += "  - DOMAIN-KEYWORD,kw" + std::to_string(r) + "," + target + "\n"; break;
        default:
          d += "  - IP-CIDR,10." + std::to_string(r / 256 % 256) + "." + std::to_string(r % 256) + ".0/24," + target +
               ",no-resolve\n";
      }
    }
    d += "  - MATCH,DIRECT\n";
    return d;
  }();
  return doc;
}

// What one pass keeps at its peak above what was live before it.
template <class F>
void measured(benchmark::State& st, F pass) {
  benchmark::DoNotOptimize(document().size());
  int64_t peak = 0;
  for (auto _ : st) {
    int64_t base = gLive.load();
    gPeak.store(base);
    if (!pass()) return;
    peak = std::max(peak, gPeak.load() - base);
  }
  st.counters["doc_MiB"] = static_cast<double>(document().size()) / (1024.0 * 1024.0);
  st.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

void BM_YamlLoad(benchmark::State& st) {
  measured(st, [] {
    auto node = YAML::Load(document());
    benchmark::DoNotOptimize(node);
    return true;
  });
}
BENCHMARK(BM_YamlLoad)->Unit(benchmark::kMillisecond);

void BM_UnmarshalRawConfig(benchmark::State& st) {
  measured(st, [&] {
    auto raw = config::UnmarshalRawConfig(document());
    if (!raw || raw->Proxy.size() != kProxies || raw->Rule.size() != kRules) {
      st.SkipWithError(raw ? "the document lost entries" : raw.error().Text().c_str());
      return false;
    }
    benchmark::DoNotOptimize(raw);
    return true;
  });
}
BENCHMARK(BM_UnmarshalRawConfig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
