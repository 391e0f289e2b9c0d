// A search keystroke over a group of 5,000 nodes: the dialog's filter and its row model's head-and-tail update,
// against the same filter feeding a plain QAbstractListModel that resets. Both start from the full list each round.
// A group test of 1,000 nodes on a core that answers at once, against one merge of the same 1,000 results; both
// count the bytes they allocate, which is where the delay map's copies show.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "app/database/app_database.h"
#include "app/screens/dashboard/node_dialog_state.h"
#include "app/screens/dashboard/node_display.h"
#include "app/state/container/container.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/settings.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/node_actions.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"

// Every allocation's size, so a benchmark can report the bytes it allocated.
namespace {
// Times two sides of the node dialog: filtering and showing rows after a keystroke, with the
// region flags, and bringing delay results into the provider state. The replaced operator new adds
// to a running total, and the delay benchmarks report its growth over the measured stretch. The
// group test needs the most setup: the application object first, then a state database, then a
// container holding the group and the test address. It starts the test as a coroutine and
// processes events until a flag says that it has finished.
std::atomic<std::size_t> allocated{0};
}
// Counts requested sizes and takes nothing off when memory is freed, so the total shows copies
// that were made and dropped again. Array new forwards here by default and is counted as well. A
// request for 0 bytes asks malloc for 1, because malloc(0) may return null without having failed.
void* operator new(std::size_t n) {
  allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace dash = tarvolen::screens::dashboard;
using tarvolen::models::Proxy;

constexpr int kNodes = 5000;

// QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both are
// static like the object itself. Later calls return the same object, since a process may have only
// one.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "node_dialog_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

std::vector<Proxy> nodes() {
  std::vector<Proxy> out;
  for (int i = 0; i < kNodes; ++i) out.push_back(Proxy{"HK node " + std::to_string(i), "Shadowsocks", {}});
  return out;
}

std::vector<dash::NodeRow> rowsOf(const std::vector<Proxy>& shown) {
  std::vector<dash::NodeRow> rows;
  rows.reserve(shown.size());
  for (const auto& p : shown) {
    dash::NodeRow r;
    r.name = QString::fromStdString(p.name);
    // QString shares its data implicitly, so the title adds no second copy of the text.
    r.title = r.name;
    rows.push_back(std::move(r));
  }
  return rows;
}

class PlainModel final : public QAbstractListModel {
 public:
  // A flat list has rows only under the invalid root index; a valid parent must report none.
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int) const override { return rows_[std::size_t(index.row())].name; }
  // The rows are swapped between the two reset calls, so attached views drop every index they hold
  // and read the list again.
  void setAll(std::vector<dash::NodeRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }

 private:
  std::vector<dash::NodeRow> rows_;
};

// "node 49" keeps the 11 nodes 49, 490..499 out of 5,000.
const QString kKeystroke = QStringLiteral("node 49");

void BM_KeystrokeRowModel(benchmark::State& state) {
  app();
  const auto all = nodes();
  dash::NodeRowModel model;
  for (auto _ : state) {
    state.PauseTiming();
    // Refilling is kept out of the timing, so each measured update goes from 5,000 rows to 11.
    model.setRows(rowsOf(all));
    state.ResumeTiming();
    model.setRows(rowsOf(dash::filterAndSortNodes(all, nullptr, false, kKeystroke, dash::NodeSortMode::defaultOrder)));
    benchmark::DoNotOptimize(model.rowCount());
  }
}
BENCHMARK(BM_KeystrokeRowModel)->Unit(benchmark::kMicrosecond);

// Takes the same steps as the row model benchmark, filter and row building included, so the
// difference between the two is the cost of the model update.
void BM_KeystrokePlainReset(benchmark::State& state) {
  app();
  const auto all = nodes();
  PlainModel model;
  for (auto _ : state) {
    state.PauseTiming();
    model.setAll(rowsOf(all));
    state.ResumeTiming();
    model.setAll(rowsOf(dash::filterAndSortNodes(all, nullptr, false, kKeystroke, dash::NodeSortMode::defaultOrder)));
    benchmark::DoNotOptimize(model.rowCount());
  }
}
BENCHMARK(BM_KeystrokePlainReset)->Unit(benchmark::kMicrosecond);

// The region flag of every node, first computed, then remembered.
void BM_RegionFlags(benchmark::State& state) {
  const auto all = nodes();
  // Argument 0 computes each flag anew, 1 goes through the remembering lookup. One iteration
  // covers all 5,000 names, and both ways pay for the conversion to QString.
  const bool memo = state.range(0) != 0;
  for (auto _ : state)
    for (const auto& p : all) {
      const QString name = QString::fromStdString(p.name);
      benchmark::DoNotOptimize(memo ? dash::regionFlagOf(name) : dash::computeRegionFlag(name));
    }
}
BENCHMARK(BM_RegionFlags)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

namespace state = tarvolen::state;
using tarvolen::models::Delay;
using tarvolen::models::DelayMap;

constexpr int kGroupNodes = 1000;
const std::string kTestUrl = "http://127.0.0.1:1/generate_204";

// A core whose delay answers are ready at once.
class InstantCore final : public state::NodeCoreCalls {
 public:
  QCoro::Task<std::string> changeProxy(std::string, std::string) override { co_return std::string(); }
  QCoro::Task<bool> closeConnections() override { co_return true; }
  QCoro::Task<bool> resetConnections() override { co_return true; }
  // Never suspends, so the group test spends its time on the work around the answers and not on
  // waiting for them.
  QCoro::Task<Delay> asyncTestDelay(std::string proxyName, std::string testUrl,
                                    std::optional<tarvolen::models::ChainProxyProps>) override {
    co_return Delay{proxyName, testUrl, 42};
  }
};

// A QCoro task starts at once and keeps running when the returned task object is dropped. Both
// references must therefore stay valid until done is set, which the caller ensures by looping on
// it.
QCoro::Task<void> runGroupTest(state::NodeActions& actions, bool& done) {
  co_await actions.testDefaultGroupDelays(std::string("G"));
  done = true;
}

void BM_GroupTest1000(benchmark::State& s) {
  app();
  QTemporaryDir dir;
  // Declared after the temporary directory, so the database is destroyed before its files are
  // removed.
  tarvolen::database::AppDatabase db(QDir(dir.path()).filePath(QStringLiteral("home")));
  state::setStateDatabase(&db);
  {
    // The inner scope destroys the container and the actions while the database is still set.
    state::ProviderContainer c;
    std::vector<Proxy> members;
    for (int i = 0; i < kGroupNodes; ++i) members.push_back(Proxy{"node " + std::to_string(i), "Shadowsocks", {}});
    tarvolen::models::Group g;
    g.name = "G";
    g.type = tarvolen::models::GroupType::Selector;
    g.all = tarvolen::models::List<Proxy>(std::move(members));
    g.hidden = false;
    c.notifier(state::groupsProvider)->setState(tarvolen::models::List<tarvolen::models::Group>({g}));
    // The test address is set to the same string that the check after the loop uses as its key.
    c.notifier(state::appSettingProvider)->setState(
        c.read(state::appSettingProvider).copyWith(&tarvolen::models::AppSettingProps::testUrl, kTestUrl));
    state::QtClock clock;
    state::KeyedDebouncer debouncer(clock);
    InstantCore core;
    state::NodeActions actions(c, debouncer, core, clock, nullptr);
    std::size_t bytes = 0;
    for (auto _ : s) {
      s.PauseTiming();
      // Empties the map outside the timing, so each round adds 1,000 new entries instead of
      // writing equal values over old ones.
      c.notifier(state::delayDataSourceProvider)->setState(DelayMap());
      s.ResumeTiming();
      const std::size_t before = allocated.load();
      bool done = false;
      runGroupTest(actions, done);
      while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      // Covers whatever the process allocated in between, the event loop's share included.
      bytes += allocated.load() - before;
    }
    // Looks at the map left by the last round. The node names are distinct, so a complete test
    // leaves exactly 1,000 entries under the address.
    const auto* inner = c.read(state::delayDataSourceProvider).find(kTestUrl);
    if (!inner || inner->size() != std::size_t(kGroupNodes)) s.SkipWithError("not every node was measured");
    s.counters["bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
  }
  // Unset while the database still exists; it is destroyed when the function returns.
  state::setStateDatabase(nullptr);
}
BENCHMARK(BM_GroupTest1000)->Unit(benchmark::kMillisecond);

// The lower bound for the group test: a single call merges all 1,000 results into an empty map,
// with no container, debouncer or event loop involved.
void BM_MergeOnce1000(benchmark::State& s) {
  std::vector<Delay> delays;
  for (int i = 0; i < kGroupNodes; ++i) delays.push_back(Delay{"node " + std::to_string(i), kTestUrl, 42});
  std::size_t bytes = 0;
  for (auto _ : s) {
    const std::size_t before = allocated.load();
    benchmark::DoNotOptimize(state::mergeDelayResults(DelayMap(), delays));
    bytes += allocated.load() - before;
  }
  // kAvgIterations divides the sum by the number of rounds, giving bytes per merge.
  s.counters["bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MergeOnce1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
