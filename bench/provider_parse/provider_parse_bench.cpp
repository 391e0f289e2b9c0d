// Parsing a 10k-proxy provider content: a YAML document as is, with two filter patterns and renaming, the same
// list as base64 share links, and reading the YAML alone (no filtering, no proxies built) for comparison.
// The "ss" entries are built as direct outbounds here, so the figures are the parser's, not an outbound's.
#include <benchmark/benchmark.h>

#include "korvel/adapter/outbound/builtin.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/adapter/provider/proxies_parser.h"
#include "korvel/log/log.h"

namespace korvel::provider {
namespace {

constexpr int kProxies = 10000;

// The first call fills the registry and silences the log, so the parsers built with it don't spend
// measured time on log output. The pointer stays valid until the program ends because the registry
// is static.
const outbound::Registry* kinds() {
  static const outbound::Registry r = [] {
    log::SetLevel(log::LogLevel::Silent);
    outbound::Registry k;
    k.Add("ss", &outbound::Typed<outbound::DirectOption, &outbound::NewDirectWithOption>);
    return k;
  }();
  return &r;
}

// Cycles by index: 0 is HK, 1 is JP, 2 is US. Of 10,000 entries 3,334 are HK and 3,333 each JP and
// US, so a filter for HK and JP matches 6,667.
const char* region(int i) { return i % 3 == 0 ? "HK" : i % 3 == 1 ? "JP" : "US"; }

const std::string& yamlList() {
  static const std::string s = [] {
    std::string out = "proxies:\n";
    for (int i = 0; i < kProxies; ++i)
      out += std::string("  - {name: \"") + region(i) + " " + std::to_string(i) +
             "\", type: ss, server: 10.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret, udp: true}\n";
    return out;
  }();
  return s;
}

// Three input bytes become four characters, and '=' fills the places of missing bytes at the end.
// For "ab", v is 0x616200, the 6-bit groups are 24, 22 and 8, and the result is "YWI=".
std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to an unsigned byte keeps values above 127 from being sign-extended over the other
    // bits of v.
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[v & 63] : '=';
  }
  return out;
}

const std::string& linkList() {
  // The part after '#' carries the name, with %20 for the space, so the entries are named as in
  // the YAML list. The joined lines are then encoded once more as a whole.
  static const std::string s = [] {
    std::string out;
    for (int i = 0; i < kProxies; ++i)
      out += std::string("ss://YWVzLTEyOC1nY206c2VjcmV0@10.0.0.1:8388#") + region(i) + "%20" + std::to_string(i) +
             "\n";
    return base64(out);
  }();
  return s;
}

// A view only: the string has to outlive it, which the static lists do.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void run(benchmark::State& state, const ProxiesParser& p, const std::string& content) {
  size_t n = 0;
  for (auto _ : state) {
    auto r = p(bytes(content));
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    // The count after filtering, taken from the last pass. The item rate below uses kProxies
    // instead, so a filtered run is still rated per entry read.
    n = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["proxies"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kProxies);
}

void BM_ParseYAML(benchmark::State& state) {
  auto p = NewProxiesParser("bench", nullptr, "", "", "", "", {}, "", kinds());
  run(state, *p, yamlList());
}
BENCHMARK(BM_ParseYAML)->Unit(benchmark::kMillisecond);

void BM_ParseYAMLFilteredAndRenamed(benchmark::State& state) {
  overrideSchema o;
  overrideProxyNameSchema rule;
  (void)rule.Pattern.UnmarshalText(R"((HK|JP) (\d+))");
  // For a name such as "HK 3" the two groups hold "HK" and "3", which this target joins as "HK-3".
  rule.Target = "$1-$2";
  o.ProxyName.push_back(rule);
  o.AdditionalPrefix = "sub ";
  // Names end in their index, so "9$" matches one in ten, "HK 9" among them.
  auto p = NewProxiesParser("bench", nullptr, "HK`JP", "9$", "", "", o, "", kinds());
  run(state, *p, yamlList());
}
BENCHMARK(BM_ParseYAMLFilteredAndRenamed)->Unit(benchmark::kMillisecond);

void BM_ParseShareLinksBase64(benchmark::State& state) {
  auto p = NewProxiesParser("bench", nullptr, "", "", "", "", {}, "", kinds());
  run(state, *p, linkList());
}
BENCHMARK(BM_ParseShareLinksBase64)->Unit(benchmark::kMillisecond);

// No parser object is involved; the difference from BM_ParseYAML is the cost of what follows the
// reading.
void BM_ReadMappingsOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto r = readProxyMappings(bytes(yamlList()), "");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kProxies);
}
BENCHMARK(BM_ReadMappingsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::provider

BENCHMARK_MAIN();
