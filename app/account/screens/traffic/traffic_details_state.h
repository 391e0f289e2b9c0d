// The Traffic details page over the panel's traffic log: the month's billed totals in three tiles, and one row per
// record (its billed amounts, the estimate before the node's rate, its total and rate) in a lazy list, with a
// divider where the next record falls on another day.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "app/account/api/service_records.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::account {

// Sums saturate at the 64-bit limits.
struct TrafficTotals {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t billed = 0;
  friend bool operator==(const TrafficTotals&, const TrafficTotals&) = default;
};
TrafficTotals trafficTotals(const std::vector<TrafficLogEntry>& records);
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
// (upload, download) before the rate, rounded half away from zero; none for a rate of 1, 0 or below, not finite,
// negative counts, or quotients beyond the 64-bit range.
std::optional<std::pair<std::int64_t, std::int64_t>> originalTrafficEstimate(const TrafficLogEntry& record);
// "Rate ×1.50", or "Rate --" for a rate of 0 or below or not finite.
QString trafficRateText(double rate);
// The same year, month and day; two missing dates count as the same day, one missing as another.
bool isSameCalendarDay(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b);
// Three columns from 720 on, 12 apart, else one.
int trafficTileColumns(double width);
double trafficTileWidth(double width);

// One row per record: title, estimate (empty without one), billed, total, rate, dividerAfter.
class TrafficRecordsModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { titleRole = Qt::UserRole + 1, estimateRole, billedRole, totalRole, rateRole, dividerAfterRole };
  using QAbstractListModel::QAbstractListModel;
  void setRecords(std::vector<TrafficLogEntry> records);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  // The texts of a row as the list shows them.
  QVariantMap row(int i) const;

 private:
  std::vector<TrafficLogEntry> records_;
};

class TrafficDetailsState : public QObject {
  Q_OBJECT
  // "loading", "failed", "empty" or "list".
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  // {key, icon, label, value} for upload, download and the billed traffic.
  Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
  Q_PROPERTY(QAbstractListModel* records READ records CONSTANT)

 public:
  explicit TrafficDetailsState(state::ProviderContainer& container, QObject* parent = nullptr);
  ~TrafficDetailsState() override;

  QString body() const;
  QString errorText() const;
  QVariantList tiles() const;
  TrafficRecordsModel* records() { return &records_; }

  Q_INVOKABLE void retry();
  // Pull to refresh: the log asked again; completes with its new value.
  Q_INVOKABLE void refresh();
  QCoro::Task<void> refreshTrafficLog();
  Q_INVOKABLE int tileColumns(double width) const { return trafficTileColumns(width); }
  Q_INVOKABLE double tileWidth(double width) const { return trafficTileWidth(width); }

 signals:
  void changed();

 private:
  void rebuild();

  state::ProviderContainer& container_;
  std::vector<state::Subscription> subscriptions_;
  TrafficRecordsModel records_;
  TrafficTotals totals_;
  state::QueuedOnce changedSoon_{this, [this] { rebuild(); }};
};

}  // namespace tarvolen::account
