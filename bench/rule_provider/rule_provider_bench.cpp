// Rule-set costs: loading 100k domains or CIDRs from the binary format, plain text and YAML (time, and the peak
// resident size of a child process doing one load), and a match through the strategy next to the bare set
// look-up it rests on.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korvel/component/cidr/ipcidr_set.h"
#include "korvel/component/trie/domain_set.h"
#include "korvel/constant/metadata.h"
#include "korvel/rules/provider/mrs.h"
#include "korvel/rules/provider/parse.h"

namespace {

using namespace korvel;
using namespace korvel::rules::provider;

constexpr int kEntries = 100000;

// Every fourth name gets the "+." prefix: 4 gives "+.host4.example.org", 5 gives
// "host5.example.org".
std::string domainLine(int i) { return (i % 4 ? "" : "+.") + std::string("host") + std::to_string(i) + ".example.org"; }
std::string cidrLine(int i) {
  return std::to_string(10 + i / 65536 % 200) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
         ".0/24";
}

struct contents {
  std::string text, yaml;
  std::vector<uint8_t> mrs;
};

// Builds the three forms of one behavior on first use and keeps them; a non-empty text marks them
// as made. The binary form is derived from the parsed text, so all three describe the same
// entries.
const contents& made(cp::RuleBehavior b) {
  static contents c[2];
  auto& out = c[b == cp::RuleBehavior::Domain ? 0 : 1];
  if (!out.text.empty()) return out;
  out.yaml = "payload:\n";
  for (int i = 0; i < kEntries; ++i) {
    auto l = b == cp::RuleBehavior::Domain ? domainLine(i) : cidrLine(i);
    out.text += l + "\n";
    out.yaml += "  - '" + l + "'\n";
  }
  auto s = rulesParse({reinterpret_cast<const uint8_t*>(out.text.data()), out.text.size()}, newStrategy(b, nullptr),
                      cp::RuleFormat::TextRule);
  out.mrs = *WriteMrs(**s);
  return out;
}

// The span points into c and copies nothing, so c must outlive it; made() returns static storage,
// which does.
std::span<const uint8_t> bytesOf(const contents& c, cp::RuleFormat f) {
  if (f == cp::RuleFormat::MrsRule) return c.mrs;
  const std::string& s = f == cp::RuleFormat::TextRule ? c.text : c.yaml;
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The peak resident size a fresh child reaches while loading once, above what it held before.
double childPeakMiB(cp::RuleBehavior b, cp::RuleFormat f) {
  // Made before the fork, so the child inherits the input and the cost of generating it stays out
  // of the child's figure.
  const auto& c = made(b);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto s = rulesParse(bytesOf(c, f), newStrategy(b, nullptr), f);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is a high-water mark in KiB on Linux, so the difference is how far the load raised
    // the peak, and dividing by 1024 gives MiB.
    double mib = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
    (void)!::write(fds[1], &mib, sizeof mib);
    (void)s;
    ::_exit(0);
  }
  ::close(fds[1]);
  double mib = -1;
  (void)!::read(fds[0], &mib, sizeof mib);
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return mib;
}

void BM_Load(benchmark::State& st) {
  const auto b = static_cast<cp::RuleBehavior>(st.range(0));
  const auto f = static_cast<cp::RuleFormat>(st.range(1));
  const auto& c = made(b);
  for (auto _ : st) {
    auto s = rulesParse(bytesOf(c, f), newStrategy(b, nullptr), f);
    benchmark::DoNotOptimize(s);
  }
  st.counters["entries"] = kEntries;
  // Taken after the timed loop, so the fork and the extra load do not count as load time.
  st.counters["peak_MiB"] = childPeakMiB(b, f);
  st.SetLabel(std::string(cp::String(b)) + " " + std::string(cp::String(f)));
}
BENCHMARK(BM_Load)
    ->ArgsProduct({{static_cast<int64_t>(cp::RuleBehavior::Domain), static_cast<int64_t>(cp::RuleBehavior::IPCIDR)},
                   {static_cast<int64_t>(cp::RuleFormat::MrsRule), static_cast<int64_t>(cp::RuleFormat::TextRule),
                    static_cast<int64_t>(cp::RuleFormat::YamlRule)}})
    ->Unit(benchmark::kMillisecond);

// Loads from the binary form, so the match benchmarks use a set that went through WriteMrs and
// back.
StrategyPtr loaded(cp::RuleBehavior b) {
  return *rulesParse(made(b).mrs, newStrategy(b, nullptr), cp::RuleFormat::MrsRule);
}

void BM_MatchDomain(benchmark::State& st) {
  auto s = loaded(cp::RuleBehavior::Domain);
  std::vector<MetadataPtr> ms;
  for (int i = 0; i < 1024; ++i) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = (i % 2 ? "www." : "") + std::string("host") + std::to_string(i * 97) + ".example.org";
    ms.push_back(std::move(m));
  }
  size_t i = 0;
  // The mask cycles through the 1024 prepared entries and works because that count is a power of
  // two; changing the count means changing the mask.
  for (auto _ : st) benchmark::DoNotOptimize(s->Match(ms[i++ & 1023], {}));
}
BENCHMARK(BM_MatchDomain);

// The same names and hosts as BM_MatchDomain, asked of the set directly, so the difference is what
// the strategy adds.
void BM_DomainSetHas(benchmark::State& st) {
  std::vector<std::string> names;
  for (int i = 0; i < kEntries; ++i) names.push_back(domainLine(i));
  auto set = trie::DomainSet::Build(names);
  std::vector<std::string> hosts;
  for (int i = 0; i < 1024; ++i)
    hosts.push_back((i % 2 ? "www." : "") + std::string("host") + std::to_string(i * 97) + ".example.org");
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(set->Has(hosts[i++ & 1023]));
}
BENCHMARK(BM_DomainSetHas);

void BM_MatchCidr(benchmark::State& st) {
  auto s = loaded(cp::RuleBehavior::IPCIDR);
  std::vector<MetadataPtr> ms;
  for (int i = 0; i < 1024; ++i) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = IP::V4(static_cast<uint8_t>(10 + i % 3), static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i), 1);
    ms.push_back(std::move(m));
  }
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(s->Match(ms[i++ & 1023], {}));
}
BENCHMARK(BM_MatchCidr);

void BM_IsContain(benchmark::State& st) {
  cidr::IpCidrSet set;
  // Entries are added one by one and merged once, before the first look-up and outside the timed
  // loop.
  for (int i = 0; i < kEntries; ++i) (void)set.AddIpCidrForString(cidrLine(i));
  (void)set.Merge();
  std::vector<IP> ips;
  for (int i = 0; i < 1024; ++i)
    ips.push_back(IP::V4(static_cast<uint8_t>(10 + i % 3), static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i), 1));
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(set.IsContain(ips[i++ & 1023]));
}
BENCHMARK(BM_IsContain);

}  // namespace
BENCHMARK_MAIN();
