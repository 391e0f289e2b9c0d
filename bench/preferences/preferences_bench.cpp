// The verified save (last-good copy, two atomic writes, two read-backs) against one plain atomic write, and the
// share of a save that the calling (UI) thread spends before the save runs on its own.
#include <chrono>
#include <filesystem>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>

#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/utils/clock.h"
#include "platform/secret/secret.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvolen;

fs::path benchHome() {
  fs::path p = fs::temp_directory_path() / "preferences-bench";
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The default settings, or ones padded to about 1 MB with excluded network names.
models::Config configOfSize(bool large) {
  models::Config c;
  if (!large) return c;
  std::vector<std::string> names;
  for (int i = 0; i < 32 * 1024; ++i) names.push_back("network-name-" + std::to_string(i) + "-padding-x");
  c.excludeSSIDs = std::move(names);
  return c;
}

void VerifiedSave(benchmark::State& state) {
  const fs::path home = benchHome();
  auto protector = std::move(*secret::OpenUserProtector(home / "key"));
  state::VirtualClock clock;
  state::AppLogger logger(&clock);
  logger.setConsole([](const QString&) {});
  state::PreferencesService service(QString::fromStdString(home.string()), *protector, logger, clock);
  const models::Config config = configOfSize(state.range(0) != 0);
  for (auto _ : state) {
    auto r = QCoro::waitFor(service.saveConfigToPreferences(config));
    if (!r) state.SkipWithError("save failed");
  }
  state.SetLabel(state.range(0) ? "1 MB Config" : "default Config");
}

// Only the time until saveConfigToPreferences hands back its task: what a frame waits for. Everything after runs on
// the store's worker (its end is awaited untimed).
void SaveUiThreadCost(benchmark::State& state) {
  const fs::path home = benchHome();
  auto protector = std::move(*secret::OpenUserProtector(home / "key"));
  state::VirtualClock clock;
  state::AppLogger logger(&clock);
  logger.setConsole([](const QString&) {});
  state::PreferencesService service(QString::fromStdString(home.string()), *protector, logger, clock);
  const models::Config config = configOfSize(state.range(0) != 0);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto task = service.saveConfigToPreferences(config);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    auto r = QCoro::waitFor(std::move(task));
    if (!r) state.SkipWithError("save failed");
  }
  state.SetLabel(state.range(0) ? "1 MB Config" : "default Config");
}

void PlainAtomicWrite(benchmark::State& state) {
  const fs::path home = benchHome();
  auto protector = std::move(*secret::OpenUserProtector(home / "key"));
  const std::string text =
      boost::json::serialize(models::configToJson(configOfSize(state.range(0) != 0), *protector));
  const std::string file = (home / "plain.json").string();
  for (auto _ : state) {
    if (!state::writeFileAtomically(file, text)) state.SkipWithError("write failed");
  }
  state.SetLabel(state.range(0) ? "1 MB Config" : "default Config");
}

BENCHMARK(VerifiedSave)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// A fixed count: the timed share is small, so the library would otherwise run thousands of whole saves.
BENCHMARK(SaveUiThreadCost)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainAtomicWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
