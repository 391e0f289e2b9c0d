// Appending to the log list through the container (the logs notifier, a full list of 1000 entries, one listener),
// against the same append on a bare bounded list: the container's share of the cost of a log line.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "app/state/container/container.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"

namespace {

using tarvolen::models::Log;
using tarvolen::models::LogLevel;
using tarvolen::models::BoundedList;

constexpr qsizetype kEntries = 1000;

Log entry(int i) { return Log{LogLevel::info, "[TCP] dial group/node " + std::to_string(i) + " done", "2026-01-01 00:00:00"}; }

BoundedList<Log> fullList() {
  BoundedList<Log> list(kEntries);
  for (int i = 0; i < kEntries; ++i) list.add(entry(i));
  return list;
}

// The bare list: a new list with the entry added, as a state is never changed in place.
void BM_BareBoundedListAppend(benchmark::State& state) {
  BoundedList<Log> list = fullList();
  int i = 0;
  for (auto _ : state) {
    BoundedList<Log> next = list.copy();
    next.add(entry(i++));
    list = std::move(next);
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareBoundedListAppend);

// The next state as the logs notifier computes it (copy, redaction of the payload, append), without the container.
void BM_WithLogEntry(benchmark::State& state) {
  BoundedList<Log> list = fullList();
  int i = 0;
  for (auto _ : state) {
    list = tarvolen::state::withLogEntry(list, entry(i++));
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WithLogEntry);

void BM_LogsProviderAppend(benchmark::State& state) {
  using namespace tarvolen::state;
  ProviderContainer c({logsProvider.overrideWithState(fullList())});
  std::int64_t heard = 0;
  auto sub = c.listen<BoundedList<Log>>(logsProvider, [&](const BoundedList<Log>&, const BoundedList<Log>& next) {
    heard += next.size();
  });
  auto logs = c.notifier(logsProvider);
  int i = 0;
  for (auto _ : state) logs->appendLogEntry(entry(i++));
  benchmark::DoNotOptimize(heard);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogsProviderAppend);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  tarvolen::state::AppLogger::instance().setConsole([](const QString&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
