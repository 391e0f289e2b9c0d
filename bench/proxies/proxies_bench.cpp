// Delay results and the group update: merging bursts of 500 results into a delay map of 5,000 nodes, the active
// delay map over it (plain, and with a chain node), and updateGroups over a listing of 5,000 nodes in 100 groups
// (fetch, worker build, publish) against the group build alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "app/database/app_database.h"
#include "app/models/proxy_selection.h"
#include "app/state/container/container.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/core_access.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/settings.h"

namespace {

using tarvolen::models::Delay;
using tarvolen::models::DelayMap;
namespace models = tarvolen::models;
namespace state = tarvolen::state;

constexpr int kNodes = 5000;
// Ten bursts cover all 5,000 nodes once.
constexpr int kBurst = 500;
const std::string kUrl = "https://probe.test/generate_204";

std::string nodeName(int i) { return "node-" + std::to_string(i); }

// The second URL gives the outer map another key, so a merge has an entry that it must carry over
// unchanged.
DelayMap baseMap() {
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> inner;
  for (int i = 0; i < kNodes; ++i) inner.emplace_back(nodeName(i), 100 + i % 50);
  return DelayMap{{kUrl, models::Map<std::string, std::optional<std::int64_t>>(std::move(inner))},
                  {"https://other.test/", {{"node-0", 1}}}};
}

// Round 3 covers nodes 1500 to 1999 with delay 203, and round 10 is back at node 0. Nodes repeat
// every 10 rounds but delays every 7, so a node that comes up again gets a new value (200 in round
// 0, 203 in round 10) and no merge is without effect.
std::vector<Delay> burst(int round) {
  std::vector<Delay> out;
  for (int i = 0; i < kBurst; ++i) out.push_back(Delay{nodeName((round * kBurst + i) % kNodes), kUrl, 200 + round % 7});
  return out;
}

// Qt allows one application object per process, so a later call keeps the first. Qt holds on to
// argc and argv by reference, hence the statics; the object itself lives until the process ends.
void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "proxies_bench";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

void BM_MergeDelayResults(benchmark::State& s) {
  DelayMap map = baseMap();
  int round = 0;
  for (auto _ : s) {
    s.PauseTiming();
    auto delays = burst(round++);
    s.ResumeTiming();
    // The result becomes the next input, so each round merges into the map that the earlier ones
    // left. Making the burst is kept out of the time.
    map = state::mergeDelayResults(map, delays);
    benchmark::DoNotOptimize(map);
  }
  s.SetItemsProcessed(s.iterations() * kBurst);
}
BENCHMARK(BM_MergeDelayResults);

void BM_ActiveDelayMapWithChainNode(benchmark::State& s) {
  DelayMap plain = baseMap();
  DelayMap chain{{kUrl, {{"node-7", 300}}}};
  int round = 0;
  for (auto _ : s) {
    s.PauseTiming();
    // Merged with the timer paused, so that each timed call gets a map that differs from the last
    // one. The chain map holds its own delay for node-7, which the plain map has too.
    plain = state::mergeDelayResults(plain, burst(round++));
    s.ResumeTiming();
    benchmark::DoNotOptimize(state::activeDelayMap(plain, chain, "node-7"));
  }
  s.SetItemsProcessed(s.iterations() * kBurst);
}
BENCHMARK(BM_ActiveDelayMapWithChainNode);

// A burst applied through the proxies action, then the active delay map read by a listener (no chain node).
void BM_ApplyBurstThroughContainer(benchmark::State& s) {
  ensureApp();
  state::ProviderContainer c;
  c.notifier(state::delayDataSourceProvider)->setState(baseMap());
  // The subscription must stay in scope for the whole loop: it keeps the active delay map
  // observed, as a listening page would.
  auto sub = c.listen<DelayMap>(state::activeDelayMapProvider, [](const DelayMap&, const DelayMap&) {});
  auto actions = c.notifier(state::proxiesActionProvider);
  int round = 0;
  for (auto _ : s) {
    s.PauseTiming();
    auto delays = burst(round++);
    s.ResumeTiming();
    actions->applyDelayResults(delays);
    // The read belongs to the timed part, so that work put off until the value is asked for is
    // counted as well.
    benchmark::DoNotOptimize(c.read(state::activeDelayMapProvider));
  }
  s.SetItemsProcessed(s.iterations() * kBurst);
}
BENCHMARK(BM_ApplyBurstThroughContainer);

// For 100 groups of 50 this gives 5,100 entries, nodes and groups in one map, while d.all names
// just the 100 groups. Node names carry the group index, so no two groups share a node.
models::ProxiesData listing(int groups, int perGroup) {
  std::vector<std::pair<std::string, models::json::value>> proxies;
  std::vector<std::string> all;
  for (int g = 0; g < groups; ++g) {
    models::json::array members;
    for (int n = 0; n < perGroup; ++n) {
      const std::string name = "node-" + std::to_string(g) + "-" + std::to_string(n);
      proxies.emplace_back(name, models::json::object{{"name", name}, {"type", "Shadowsocks"}});
      members.push_back(models::json::value(name));
    }
    const std::string name = "group-" + std::to_string(g);
    proxies.emplace_back(name, models::json::object{{"name", name}, {"type", "Selector"}, {"all", members}});
    all.push_back(name);
  }
  models::ProxiesData d;
  d.proxies = models::Map<std::string, models::json::value>(std::move(proxies));
  d.all = models::List<std::string>(std::move(all));
  return d;
}

// Answers from memory, so BM_UpdateGroups measures the update and not a running core. Each call
// copies the full listing, which is part of the measured time.
class CannedCore final : public tarvolen::state::CoreApi {
 public:
  explicit CannedCore(models::ProxiesData d) : data_(std::move(d)) {}
  QCoro::Task<models::Expected<models::ProxiesData>> getProxies() override {
    // A local copy: QCoro's return_value moves from an lvalue of a convertible type, which would empty data_.
    models::ProxiesData copy = data_;
    co_return copy;
  }

 private:
  models::ProxiesData data_;
};

void BM_BuildGroupsFromProxies(benchmark::State& s) {
  models::ComputeGroupsState input;
  input.proxiesData = listing(100, 50);
  // The same listing size and sort type as in BM_UpdateGroups, so that the two times can be
  // compared.
  input.sortType = models::ProxiesSortType::delay;
  input.defaultTestUrl = kUrl;
  for (auto _ : s) benchmark::DoNotOptimize(models::buildGroupsFromProxies(input));
}
BENCHMARK(BM_BuildGroupsFromProxies)->Unit(benchmark::kMillisecond);

// Both references must stay valid until done is set; the caller ensures this by looping until
// then. The task it returns can be dropped, because a QCoro task starts at once and keeps running
// without its handle.
QCoro::Task<void> runUpdate(state::ProxiesActionNotifier& actions, bool& done) {
  co_await actions.updateGroups(true);
  done = true;
}

void BM_UpdateGroups(benchmark::State& s) {
  ensureApp();
  QTemporaryDir dir;
  tarvolen::database::AppDatabase db(QDir(dir.path()).filePath(QStringLiteral("home")));
  state::setStateDatabase(&db);
  CannedCore core(listing(100, 50));
  state::setStateCoreApi(&core);
  {
    // The inner block destroys the container before the database and core pointers are cleared, so
    // nothing in it can outlive what it uses.
    state::ProviderContainer c;
    auto style = c.notifier(state::proxiesStyleSettingProvider);
    style->setState(style->state().copyWith(&models::ProxiesStyleProps::sortType, models::ProxiesSortType::delay));
    auto actions = c.notifier(state::proxiesActionProvider);
    for (auto _ : s) {
      // A fresh flag for each update. The coroutine resumes through this thread's event loop, so
      // the wait has to process events; a blocking wait would never end.
      bool done = false;
      runUpdate(*actions, done);
      while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    // Without this check, an update that failed early would pass for a very fast one.
    if (c.read(state::groupsProvider).size() != 100) s.SkipWithError("groups not published");
  }
  state::setStateCoreApi(nullptr);
  state::setStateDatabase(nullptr);
}
BENCHMARK(BM_UpdateGroups)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
