// A configuration document of 5 000 proxies, 200 groups and 20 000 rules: yaml-cpp's bare load of the bytes, the
// decode into the raw record over its defaults, and the decode followed by every section step in the pipeline's
// order. Counters: the peak of heap bytes above the start of one pass. Then one mapping of 80 000 keys (a big
// "hosts" section): yaml-cpp's load next to reading the loaded node into the value tree.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/component/auth/auth.h"
#include "korvel/component/sniffer/config.h"
#include "korvel/config/dns.h"
#include "korvel/config/hosts.h"
#include "korvel/config/inbound.h"
#include "korvel/config/proxies.h"
#include "korvel/config/raw.h"
#include "korvel/config/rules.h"
#include "korvel/constant/iface/rule.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/tun.h"
#include "bench/support/heap_count.h"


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
      d += "  - {name: node-" + std::to_string(i) + (i % 2 ? ", type: http" : ", type: socks5") + ", server: 10." +
           std::to_string(i / 250 % 256) + "." + std::to_string(i % 250) + ".1, port: " + std::to_string(10000 + i) +
           ", username: user, password: secret-" + std::to_string(i) + ", udp: true}\n";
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
    const tarvolen::bench::HeapPeakScope heap;
    if (!pass()) return;
    peak = std::max(peak, heap.Peak());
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

// Runs a step that is a task to its end on a strand of the kernel's pool.
template <class T>
T wait(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(task), boost::asio::use_future).get();
}

// Every section step over a decoded record, in the pipeline's order; the first refusal is returned.
Error sections(config::RawConfig& raw, size_t& built) {
  auto proxies = config::parseProxies(raw);
  if (!proxies) return proxies.error();
  auto listeners = config::parseListeners(raw);
  if (!listeners) return listeners.error();
  auto ruleProviders = config::parseRuleProviders(raw);
  if (!ruleProviders) return ruleProviders.error();
  auto subRules = config::parseSubRules(raw, proxies->Proxies, *ruleProviders);
  if (!subRules) return subRules.error();
  auto rules = config::parseRules(raw.Rule, proxies->Proxies, *ruleProviders, *subRules, "rules");
  if (!rules) return rules.error();
  auto hosts = config::parseHosts(raw);
  if (!hosts) return hosts.error();
  auto dns = wait(config::parseDNS(raw, *ruleProviders));
  if (!dns) return dns.error();
  listener::Tun tun;
  config::parseTun(raw.Tun, tun, *dns);
  auto users = config::parseAuthentication(raw.Authentication);
  auto tunnels = config::parseTunnels(raw.Tunnels, proxies->Proxies);
  if (!tunnels) return tunnels.error();
  auto sniffer = wait(config::parseSniffer(*ruleProviders, raw.Sniffer));
  if (!sniffer) return sniffer.error();
  built = proxies->Proxies.size() + rules->size() + users.size();
  return {};
}

void BM_DecodeAndEverySection(benchmark::State& st) {
  measured(st, [&] {
    auto raw = config::UnmarshalRawConfig(document());
    if (!raw) {
      st.SkipWithError(raw.error().Text().c_str());
      return false;
    }
    size_t built = 0;
    if (auto e = sections(*raw, built)) {
      st.SkipWithError(e.Text().c_str());
      return false;
    }
    // The six built-ins, the nodes, the groups and GLOBAL; every rule line.
    if (built != 6 + kProxies + kGroups + 1 + kRules) {
      st.SkipWithError(("built " + std::to_string(built) + " objects").c_str());
      return false;
    }
    return true;
  });
}
BENCHMARK(BM_DecodeAndEverySection)->Unit(benchmark::kMillisecond);

constexpr int kHostKeys = 80'000;

const std::string& hostsDocument() {
  static const std::string doc = [] {
    std::string d = "hosts:\n";
    for (int i = 0; i < kHostKeys; ++i)
      d += "  host" + std::to_string(i) + ".example: 10." + std::to_string(i / 65536 % 256) + "." +
           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\n";
    return d;
  }();
  return doc;
}

void BM_YamlLoadMapping80k(benchmark::State& st) {
  const auto& doc = hostsDocument();
  for (auto _ : st) {
    auto node = YAML::Load(doc);
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_YamlLoadMapping80k)->Unit(benchmark::kMillisecond);

void BM_FromYAMLMapping80k(benchmark::State& st) {
  const auto node = YAML::Load(hostsDocument());
  for (auto _ : st) {
    auto v = structure::FromYAML(node);
    if (!v || !v->Find("hosts") || v->Find("hosts")->AsMap().size() != kHostKeys) {
      st.SkipWithError("the mapping lost entries");
      return;
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FromYAMLMapping80k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
