/*
 * Turns a fresh list of connections into row changes that Qt views can follow, keyed by connection
 * id. update() drops the rows whose ids are gone, checks the order of the rest, then walks the new
 * list once to refresh or insert rows. Duplicate ids or a changed order fall back to a full reset
 * in replaceAll(). infos_ and texts_ are parallel, so both must change together between each begin
 * and end call.
 */
#include "app/screens/connections/tracker_list_model.h"

#include <unordered_map>
#include <unordered_set>

#include "app/screens/connections/tracker_texts.h"

namespace tarvolen::screens::connections {

TrackerListModel::TrackerListModel(QObject* parent) : QAbstractListModel(parent) {}

TrackerListModel::Texts TrackerListModel::textsOf(const models::TrackerInfo& info, const QDateTime& now) {
  Texts t{trackerInfoTitle(info), trackerInfoSubtitle(info, now), {}};
  for (const std::string& c : info.chains) t.chains.push_back(QString::fromStdString(c));
  return t;
}

// Leaves countChanged to update(), which knows the count from before the reset.
void TrackerListModel::replaceAll(const std::vector<models::TrackerInfo>& infos, const QDateTime& now) {
  beginResetModel();
  infos_ = infos;
  texts_.clear();
  texts_.reserve(infos.size());
  for (const auto& info : infos) texts_.push_back(textsOf(info, now));
  endResetModel();
}

void TrackerListModel::update(const std::vector<models::TrackerInfo>& infos, const QDateTime& now) {
  const int before = count();
  // Id to position in the new list: it tells which rows stay and, further down, whether they are
  // still in order.
  std::unordered_map<std::string, std::size_t> next;
  next.reserve(infos.size());
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (!next.emplace(infos[i].id, i).second) {
      // Ids the model cannot tell apart: the list is taken whole.
      replaceAll(infos, now);
      if (count() != before) emit countChanged();
      return;
    }
  }
  // Rows gone from the list, last first so that the indexes ahead stay valid.
  for (int row = count() - 1; row >= 0; --row) {
    if (next.contains(infos_[std::size_t(row)].id)) continue;
    // Neighbouring gone rows leave in one removal: with rows a, b, c, d and only a kept, row 3
    // reaches back to first 1 and rows 1 to 3 go together.
    int first = row;
    while (first > 0 && !next.contains(infos_[std::size_t(first - 1)].id)) --first;
    beginRemoveRows({}, first, row);
    infos_.erase(infos_.begin() + first, infos_.begin() + row + 1);
    texts_.erase(texts_.begin() + first, texts_.begin() + row + 1);
    endRemoveRows();
    // The loop's own step then goes on with the row ahead of the removed run.
    row = first;
  }
  // The rows that stay must keep their order; a reordering is taken whole.
  for (std::size_t i = 1; i < infos_.size(); ++i) {
    if (next[infos_[i - 1].id] > next[infos_[i].id]) {
      replaceAll(infos, now);
      if (count() != before) emit countChanged();
      return;
    }
  }
  // For rows a, c and a new list a, b, c: a matches row 0, b is inserted at row 1, and c then
  // matches row 2.
  std::size_t row = 0;
  for (std::size_t j = 0; j < infos.size(); ++j) {
    Texts texts = textsOf(infos[j], now);
    if (row < infos_.size() && infos_[row].id == infos[j].id) {
      const bool changed = !(texts_[row] == texts);
      // Stored even when the texts are equal, as infos() hands out the whole entry and not just
      // what the row shows.
      infos_[row] = infos[j];
      if (changed) {
        texts_[row] = std::move(texts);
        const QModelIndex at = index(int(row));
        emit dataChanged(at, at);
      }
      ++row;
      continue;
    }
    beginInsertRows({}, int(row), int(row));
    infos_.insert(infos_.begin() + std::ptrdiff_t(row), infos[j]);
    texts_.insert(texts_.begin() + std::ptrdiff_t(row), std::move(texts));
    endInsertRows();
    ++row;
  }
  if (count() != before) emit countChanged();
}

int TrackerListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant TrackerListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const std::size_t row = std::size_t(index.row());
  switch (role) {
    case idRole: return QString::fromStdString(infos_[row].id);
    case titleRole: return texts_[row].title;
    case subtitleRole: return texts_[row].subtitle;
    case chainsRole: return texts_[row].chains;
    default: return {};
  }
}

QHash<int, QByteArray> TrackerListModel::roleNames() const {
  return {{idRole, "connectionId"}, {titleRole, "title"}, {subtitleRole, "subtitle"}, {chainsRole, "chains"}};
}

}  // namespace tarvolen::screens::connections
