// Log redaction on long lines: the time per character must stay flat as lines grow.
#include <benchmark/benchmark.h>

#include <QString>

#include "app/state/logger/redaction.h"

namespace {

QString repeated(const char* unit, qsizetype length) {
  const QString u = QString::fromLatin1(unit);
  QString s;
  s.reserve(length + u.size());
  while (s.size() < length) s += u;
  return s;
}

void run(benchmark::State& state, const char* unit) {
  const QString line = repeated(unit, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tarvolen::state::redactLogText(line));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// Shapes that make a backtracking engine rescan: dotted runs without an ending, colon groups, scheme-like runs.
void DottedRun(benchmark::State& s) { run(s, "a."); }
void ColonGroups(benchmark::State& s) { run(s, "ab:"); }
void SchemeRun(benchmark::State& s) { run(s, "a-"); }
void FailedUrls(benchmark::State& s) { run(s, "a://:"); }
void NumberDots(benchmark::State& s) { run(s, "1."); }
void LogLine(benchmark::State& s) {
  run(s, "[APP] sync https://panel.example.org:443/api?x=1 from 10.0.0.2:7890 via [2001:db8::1]:1080 ok; ");
}

}  // namespace

BENCHMARK(DottedRun)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity();
BENCHMARK(ColonGroups)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity();
BENCHMARK(SchemeRun)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity();
BENCHMARK(FailedUrls)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity();
BENCHMARK(NumberDots)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity();
BENCHMARK(LogLine)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity();

BENCHMARK_MAIN();
