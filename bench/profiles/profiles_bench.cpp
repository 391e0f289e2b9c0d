// The assembly of a large profile (5,000 proxies, 50,000 rules): the map build, the YAML text and the digest apart,
// the whole step, and yaml-cpp writing the raw map alone as the baseline. Peak RSS is reported per run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "app/profiles/config_assembly.h"

namespace {

using namespace tarvolen;
using profiles::json::array;
using profiles::json::object;

// The names used further down must match the generated ones: the group lists the same strings as
// the proxies, and the chain settings name that group and one of those nodes.
profiles::MakeRealProfileState largeState() {
  profiles::MakeRealProfileState s;
  s.profilesPath = "/home/u/profiles";
  s.profileId = 1;
  array proxies;
  array names;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "node-" + std::to_string(i);
    proxies.push_back(object{{"name", name}, {"type", "ss"}, {"server", "127.0.0.1"}, {"port", 10000 + i},
                             {"cipher", "aes-128-gcm"}, {"password", "pw"}, {"udp", true}});
    names.emplace_back(name);
  }
  array rules;
  for (int i = 0; i < 50000; ++i)
    rules.emplace_back("DOMAIN-SUFFIX,host" + std::to_string(i) + ".example,Proxy");
  // The catch-all goes last because rules are tried in order. The raw list therefore holds 50,001
  // entries.
  rules.emplace_back("MATCH,Proxy");
  s.rawConfig = object{{"mixed-port", 7890},
                       {"proxies", std::move(proxies)},
                       {"proxy-groups", array{object{{"name", "Proxy"}, {"type", "select"}, {"proxies", names}}}},
                       {"rules", std::move(rules)}};
  s.addedRules = {models::Rule{.ruleAction = models::RuleAction::DOMAIN, .content = "a.example", .ruleTarget = "MATCH"}};
  s.chainProxy = {.enabled = true, .type = "socks5", .server = "127.0.0.1", .port = 1080};
  s.chainProxyGroupName = "Proxy";
  s.chainProxyNodeName = "node-1";
  return s;
}

// Built on the first call and then shared. It is const, so a benchmark can't change the input of
// the next one.
const profiles::MakeRealProfileState& state() {
  static const auto s = largeState();
  return s;
}

void reportPeak(benchmark::State& st) {
  // Linux gives ru_maxrss in KiB, so 512,000 becomes 500 MiB. It is the high-water mark of the
  // whole process and never falls: after a heavier benchmark, a lighter one still shows the
  // earlier peak. Run one benchmark at a time to compare memory.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  st.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_BuildMap(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(profiles::buildRealProfileMap(state()));
  reportPeak(st);
}
void BM_YamlText(benchmark::State& st) {
  // The map is made before the loop, so only the conversion to text is timed.
  const auto map = *profiles::buildRealProfileMap(state());
  for (auto _ : st) benchmark::DoNotOptimize(profiles::toYamlText(map));
  reportPeak(st);
}
void BM_Md5(benchmark::State& st) {
  // Assembly and text are both finished before the loop. Each iteration hashes the whole text,
  // which is why iterations times its size gives the throughput.
  const auto text = profiles::toYamlText(*profiles::buildRealProfileMap(state()));
  for (auto _ : st) benchmark::DoNotOptimize(profiles::md5Hex(text));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
void BM_MakeRealProfile(benchmark::State& st) {
  // Starts from the same state as BM_BuildMap, so its time can be set against the separate steps.
  for (auto _ : st) benchmark::DoNotOptimize(profiles::makeRealProfile(state()));
  reportPeak(st);
}
// Baseline: the writer alone on the profile's own map, no assembly.
void BM_YamlRawMapOnly(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(profiles::toYamlText(state().rawConfig));
  reportPeak(st);
}

BENCHMARK(BM_BuildMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeRealProfile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlRawMapOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
