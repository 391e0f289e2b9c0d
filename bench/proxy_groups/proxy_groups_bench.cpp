// The member list of a 5,000-member group with 100 members marked: the row positions its rebuild computes (one
// pass, marked rows counted as gone) and, for contrast, the row-by-row form, against a plain QAbstractListModel
// handing out one role per row of the same names.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QAbstractListModel>

#include "app/editors/proxy_groups/proxy_group_fields.h"

namespace {

constexpr int kMembers = 5000;
constexpr int kMarked = 100;

const std::vector<std::string>& names() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kMembers; ++i) out.push_back("node-" + std::to_string(i));
    return out;
  }();
  return list;
}

const std::vector<std::string>& marked() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kMarked; ++i) out.push_back("node-" + std::to_string(i * (kMembers / kMarked) + 7));
    return out;
  }();
  return list;
}

class NameModel final : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex&) const override { return kMembers; }
  QVariant data(const QModelIndex& index, int) const override {
    return QString::fromStdString(names()[std::size_t(index.row())]);
  }
};

void BM_RebuildPositions(benchmark::State& state) {
  for (auto _ : state) {
    auto positions = tarvolen::editors::itemPositionsSkippingMarked(names(), marked());
    benchmark::DoNotOptimize(positions.data());
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_RebuildPositions);

void BM_RowByRowPositions(benchmark::State& state) {
  for (auto _ : state) {
    int sum = 0;
    for (int i = 0; i < kMembers; ++i) sum += int(tarvolen::editors::itemPositionSkippingMarked(i, names(), marked()));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_RowByRowPositions)->Unit(benchmark::kMillisecond);

void BM_PlainModelRoles(benchmark::State& state) {
  NameModel model;
  for (auto _ : state) {
    for (int i = 0; i < kMembers; ++i) {
      QVariant v = model.data(model.index(i), Qt::DisplayRole);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_PlainModelRoles);

}  // namespace

BENCHMARK_MAIN();
