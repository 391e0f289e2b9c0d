// The rows of the connections and requests pages: one model updated in place by connection id, so that a
// refresh moves, adds and drops single rows instead of rebuilding the list.
#pragma once

#include <vector>

#include <QAbstractListModel>
#include <QDateTime>

#include "app/models/core_data.h"

namespace tarvolen::screens::connections {

class TrackerListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { idRole = Qt::UserRole + 1, titleRole, subtitleRole, chainsRole };
  explicit TrackerListModel(QObject* parent = nullptr);

  // The rows become `infos` in their order; `now` dates the relative start times.
  void update(const std::vector<models::TrackerInfo>& infos, const QDateTime& now);
  const std::vector<models::TrackerInfo>& infos() const { return infos_; }
  int count() const { return int(infos_.size()); }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  struct Texts {
    QString title, subtitle;
    QStringList chains;
    friend bool operator==(const Texts&, const Texts&) = default;
  };
  static Texts textsOf(const models::TrackerInfo& info, const QDateTime& now);
  void replaceAll(const std::vector<models::TrackerInfo>& infos, const QDateTime& now);

  std::vector<models::TrackerInfo> infos_;
  std::vector<Texts> texts_;
};

}  // namespace tarvolen::screens::connections
