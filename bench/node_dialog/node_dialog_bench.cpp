// A search keystroke over a group of 5,000 nodes: the dialog's filter and its row model's head-and-tail update,
// against the same filter feeding a plain QAbstractListModel that resets. Both start from the full list each round.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QCoreApplication>

#include "app/screens/dashboard/node_dialog_state.h"
#include "app/screens/dashboard/node_display.h"

namespace {

namespace dash = tarvolen::screens::dashboard;
using tarvolen::models::Proxy;

constexpr int kNodes = 5000;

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
    r.title = r.name;
    rows.push_back(std::move(r));
  }
  return rows;
}

class PlainModel final : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int) const override { return rows_[std::size_t(index.row())].name; }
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
    model.setRows(rowsOf(all));
    state.ResumeTiming();
    model.setRows(rowsOf(dash::filterAndSortNodes(all, nullptr, false, kKeystroke, dash::NodeSortMode::defaultOrder)));
    benchmark::DoNotOptimize(model.rowCount());
  }
}
BENCHMARK(BM_KeystrokeRowModel)->Unit(benchmark::kMicrosecond);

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
  const bool memo = state.range(0) != 0;
  for (auto _ : state)
    for (const auto& p : all) {
      const QString name = QString::fromStdString(p.name);
      benchmark::DoNotOptimize(memo ? dash::regionFlagOf(name) : dash::computeRegionFlag(name));
    }
}
BENCHMARK(BM_RegionFlags)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
