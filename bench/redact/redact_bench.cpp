// Host redaction over long hostile lines: the time per byte must stay flat as the line grows.
#include <benchmark/benchmark.h>

#include <string>

#include "korvel/log/log.h"

namespace {

std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// Shapes that keep partial matches alive for long stretches: label runs without a final label, colon runs,
// digit runs after a port colon, a scheme followed by one long authority, and many short matches.
const char* kShapes[] = {
    "a1.", "1a:", "1:1:", "1.1.1.1:1111111", "x://", "[::", "a.bc ", "ab1-", "1.2.3.4 ",
};

void BM_RedactHostile(benchmark::State& st) {
  std::string line = repeat(kShapes[st.range(0)], static_cast<size_t>(st.range(1)));
  for (auto _ : st) benchmark::DoNotOptimize(korvel::log::RedactHosts(line));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
  st.SetComplexityN(st.range(1));
}
BENCHMARK(BM_RedactHostile)
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kShapes) - 1, 1), {1 << 16, 1 << 18, 1 << 20}})
    ->Unit(benchmark::kMillisecond);

void BM_RedactTypicalLine(benchmark::State& st) {
  std::string line = "[TCP] 192.168.1.10:51234 --> www.example.com:443 match DomainSuffix(example.com) using Proxy[HK]";
  for (auto _ : st) benchmark::DoNotOptimize(korvel::log::RedactHosts(line));
}
BENCHMARK(BM_RedactTypicalLine);

}  // namespace

BENCHMARK_MAIN();
