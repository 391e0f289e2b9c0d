// The list editor's state over 10,000 entries: select all, delete, and one drag reorder (the first row to the
// end), each followed by the rows the page reads, against a plain QAbstractListModel with its own selection doing
// the same. The lists are made before the loop; a fresh list is given to both at the start of every round.
#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include <QAbstractListModel>
#include <QCoreApplication>
#include <QStringList>

#include "app/editors/lists/list_editor_state.h"
#include "app/state/global/global_app_state.h"

namespace {

namespace state = tarvolen::state;
using tarvolen::editors::ListEditorState;

constexpr int kRows = 10000;

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "list_editor_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

QVariantList entries() {
  QVariantList out;
  out.reserve(kRows);
  for (int i = 0; i < kRows; ++i) out.push_back(QStringLiteral("domain-%1.example").arg(i));
  return out;
}

// A hand-written model: the texts, a selection of its own, and the model signals a view needs.
class PlainModel final : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int) const override { return rows_[index.row()]; }
  void setRows(QStringList rows) {
    beginResetModel();
    rows_ = std::move(rows);
    selected_.clear();
    endResetModel();
  }
  void selectAll() {
    if (int(selected_.size()) == rows_.size()) selected_.clear();
    else selected_ = std::set<QString>(rows_.begin(), rows_.end());
    emit dataChanged(index(0), index(int(rows_.size()) - 1));
  }
  void deleteSelected() {
    for (int i = int(rows_.size()) - 1; i >= 0; --i) {
      if (!selected_.count(rows_[i])) continue;
      beginRemoveRows({}, i, i);
      rows_.removeAt(i);
      endRemoveRows();
    }
    selected_.clear();
  }
  void move(int from, int to) {
    beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
    rows_.move(from, to);
    endMoveRows();
  }

 private:
  QStringList rows_;
  std::set<QString> selected_;
};

void BM_ListEditorState(benchmark::State& s) {
  app();
  auto container = state::makeStartupContainer(tarvolen::models::initialAppState(3, tarvolen::models::Brightness::light),
                                                tarvolen::models::Config{});
  ListEditorState editor(*container);
  const QVariantList list = entries();
  std::size_t read = 0;
  for (auto _ : s) {
    editor.setItems(list);
    editor.selectAll();
    read += std::size_t(editor.rows().size());
    editor.deleteSelected();
    read += std::size_t(editor.rows().size());
    editor.setItems(list);
    editor.move(0, kRows - 1);
    read += std::size_t(editor.rows().size());
  }
  benchmark::DoNotOptimize(read);
}
BENCHMARK(BM_ListEditorState)->Unit(benchmark::kMillisecond);

void BM_PlainListModel(benchmark::State& s) {
  app();
  PlainModel model;
  QStringList list;
  for (const QVariant& v : entries()) list.push_back(v.toString());
  for (auto _ : s) {
    model.setRows(list);
    model.selectAll();
    model.deleteSelected();
    model.setRows(list);
    model.move(0, kRows - 1);
  }
  benchmark::DoNotOptimize(model.rowCount());
}
BENCHMARK(BM_PlainListModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
