// Reordering 100,000 added rules: the list the page shows after a drag (the moved copy and its new order key),
// against a plain QAbstractListModel moving one row of the same vector.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QAbstractListModel>

#include "app/database/order_keys.h"
#include "app/state/providers/families.h"

namespace {

// Compares two ways of moving one rule within a long list. rules() builds the list once and hands
// out a const reference, so the timed runs start from the same order. MovedRulesWithKey gets a new
// list back from movedRules(), while PlainListModelMove changes its own copy in place and sends
// the model's move signals. Both take the same three moves: last to first, first to last, and one
// step down in the middle.
constexpr int kRules = 100000;

const std::vector<tarvolen::models::Rule>& rules() {
  static const std::vector<tarvolen::models::Rule> list = [] {
    std::vector<tarvolen::models::Rule> out;
    const auto keys = tarvolen::database::generateOrderKeys(kRules);
    for (int i = 0; i < kRules; ++i) {
      tarvolen::models::Rule r;
      r.id = i + 1;
      r.ruleAction = tarvolen::models::RuleAction::DOMAIN_SUFFIX;
      r.content = "host" + std::to_string(i) + ".example.com";
      r.ruleTarget = "DIRECT";
      r.order = keys[std::size_t(i)];
      out.push_back(std::move(r));
    }
    return out;
  }();
  return list;
}

class RuleModel final : public QAbstractListModel {
 public:
  explicit RuleModel(std::vector<tarvolen::models::Rule> r) : rows_(std::move(r)) {}
  int rowCount(const QModelIndex&) const override { return int(rows_.size()); }
  QVariant data(const QModelIndex& index, int) const override {
    return QString::fromStdString(rows_[std::size_t(index.row())].content.value_or(""));
  }
  void move(int from, int to) {
    // Qt wants the row before which the moved one lands, counted before the move, so a move down
    // needs one more. From 50000 to 50001 the destination is 50002; 50001 would be refused as no
    // move. from and to must differ.
    beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
    auto moved = std::move(rows_[std::size_t(from)]);
    // Erasing shifts the later rows up by one, so inserting at to gives the final position: A B C
    // with 0 to 2 becomes B C, then B C A.
    rows_.erase(rows_.begin() + from);
    rows_.insert(rows_.begin() + to, std::move(moved));
    endMoveRows();
  }

 private:
  std::vector<tarvolen::models::Rule> rows_;
};

void MovedRulesWithKey(benchmark::State& state) {
  const int from = int(state.range(0)), to = int(state.range(1));
  for (auto _ : state) {
    auto next = tarvolen::state::movedRules(rules(), from, to);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(MovedRulesWithKey)->Args({kRules - 1, 0})->Args({0, kRules - 1})->Args({kRules / 2, kRules / 2 + 1})
    ->Unit(benchmark::kMillisecond);

void PlainListModelMove(benchmark::State& state) {
  const int from = int(state.range(0)), to = int(state.range(1));
  for (auto _ : state) {
    // The model needs a fresh copy because the move changes it; copying 100,000 rules would
    // otherwise swamp the move.
    state.PauseTiming();
    RuleModel model(rules());
    state.ResumeTiming();
    model.move(from, to);
    benchmark::DoNotOptimize(model.rowCount({}));
  }
}
BENCHMARK(PlainListModelMove)->Args({kRules - 1, 0})->Args({0, kRules - 1})->Args({kRules / 2, kRules / 2 + 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
