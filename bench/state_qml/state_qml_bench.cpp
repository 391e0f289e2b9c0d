// A ProviderList over 10,000 groups: the cost of a new list that differs in one row, and of one that differs in
// every row, against a plain QAbstractListModel told the same (dataChanged for the row it knows, a reset for a new
// list). The lists are made before the loop: what is measured is what the model does with them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QCoreApplication>

#include "app/models/core_data.h"
#include "app/state/container/container.h"
#include "app/state/providers/app_state.h"
#include "app/state/qml/provider_list.h"
#include "app/state/qml/state_scope.h"

namespace {

using tarvolen::models::Group;
using tarvolen::models::List;
namespace state = tarvolen::state;

// Times how a model takes in a replacement list when one row or all rows differ. Fixture ties a
// ProviderList to groupsProvider, so the loop only sets the provider's state and the model has to
// find the difference itself. PlainModel is called directly and told which row changed. Each
// benchmark flips between two prepared lists, so every pass brings a real change.
constexpr int kRows = 10000;

List<Group> groups(const std::string& tag) {
  std::vector<Group> out(kRows);
  for (int i = 0; i < kRows; ++i) {
    out[std::size_t(i)].name = "group-" + std::to_string(i) + tag;
    out[std::size_t(i)].now = "node";
  }
  return out;
}

List<Group> withRow(const List<Group>& list, int row, const std::string& name) {
  std::vector<Group> out = list.items();
  out[std::size_t(row)].name = name;
  return out;
}

// QCoreApplication keeps references to argc and argv, so they are static like the application
// itself. Later calls return the same instance.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "state_qml_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

// What a hand-written model does: it holds the rows and is told what changed.
class PlainModel final : public QAbstractListModel {
 public:
  // A flat list has no children, so a valid parent gets 0 rows.
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int) const override {
    return QString::fromStdString(rows_[std::size_t(index.row())].name);
  }
  // The rows are swapped before the signal, so a slot that reads data() sees the new name. The new
  // list must have the same number of rows, as no insert or remove is announced.
  void setRow(const List<Group>& rows, int row) {
    rows_ = rows;
    emit dataChanged(index(row), index(row));
  }
  void setAll(const List<Group>& rows) {
    beginResetModel();
    rows_ = rows;
    endResetModel();
  }

 private:
  List<Group> rows_;
};

// The container is installed and filled before componentComplete, and the counter is connected
// last, so loading the first 10,000 rows isn't counted. Members are destroyed in reverse order, so
// the model goes before the container it reads.
struct Fixture {
  Fixture() {
    app();
    state::qml::setStateContainer(&container);
    container.notifier(state::groupsProvider)->setState(base);
    model.setName(QStringLiteral("groupsProvider"));
    model.componentComplete();
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [this] { ++changes; });
  }
  ~Fixture() { state::qml::setStateContainer(nullptr); }
  state::ProviderContainer container;
  List<Group> base = groups("");
  state::qml::ProviderList model;
  int changes = 0;
};

void BM_ProviderListOneRow(benchmark::State& s) {
  Fixture f;
  const List<Group> other = withRow(f.base, kRows / 2, "renamed");
  bool flip = false;
  for (auto _ : s) {
    // flip starts false, so the first pass sets other, which differs from the base already loaded.
    // Row 5000 then alternates between "renamed" and "group-5000".
    f.container.notifier(state::groupsProvider)->setState((flip = !flip) ? other : f.base);
  }
  // Divided by the iterations, so one signal per state change shows as 1.
  s.counters["dataChanged"] = benchmark::Counter(f.changes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProviderListOneRow)->Unit(benchmark::kMicrosecond);

void BM_PlainModelOneRow(benchmark::State& s) {
  app();
  PlainModel model;
  const List<Group> base = groups("");
  const List<Group> other = withRow(base, kRows / 2, "renamed");
  model.setAll(base);
  int changes = 0;
  QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
  bool flip = false;
  for (auto _ : s) model.setRow((flip = !flip) ? other : base, kRows / 2);
  s.counters["dataChanged"] = benchmark::Counter(changes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlainModelOneRow)->Unit(benchmark::kMicrosecond);

void BM_ProviderListEveryRow(benchmark::State& s) {
  Fixture f;
  // Same row count with every name changed, such as "group-7" to "group-7-b".
  const List<Group> other = groups("-b");
  bool flip = false;
  for (auto _ : s) f.container.notifier(state::groupsProvider)->setState((flip = !flip) ? other : f.base);
}
BENCHMARK(BM_ProviderListEveryRow)->Unit(benchmark::kMicrosecond);

void BM_PlainModelReset(benchmark::State& s) {
  app();
  PlainModel model;
  const List<Group> base = groups("");
  const List<Group> other = groups("-b");
  model.setAll(base);
  bool flip = false;
  for (auto _ : s) model.setAll((flip = !flip) ? other : base);
}
BENCHMARK(BM_PlainModelReset)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
