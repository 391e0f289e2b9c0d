/*
 * Feeds the traffic page from one provider, trafficLogProvider. A change of that provider queues
 * rebuild(), which copies the log, sums it with trafficTotals(), hands the records to the list
 * model and then emits changed(). The tiles and rows therefore show the copy taken at the last
 * rebuild, while body() and errorText() read the provider at the moment they are called. retry()
 * and refresh() invalidate the provider, and the new data comes back by the same path.
 */
#include "app/account/screens/traffic/traffic_details_state.h"

#include <cmath>
#include <limits>

#include "app/account/api/panel_error.h"
#include "app/account/panel_ops.h"
#include "app/account/session/panel_data_providers.h"
#include "app/l10n/app_localizations.h"
#include "app/state/container/async_notifier.h"

namespace tarvolen::account {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const QString kDot = QStringLiteral("  \u00B7  ");

// Half away from zero; none past the 64-bit range.
std::optional<std::int64_t> roundedCount(double v) {
  // Has to come first: a NaN fails both range comparisons below and would reach the cast, which is
  // undefined for it.
  if (!std::isfinite(v)) return std::nullopt;
  const double r = std::round(v);
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Two numbers overflow only when they share a sign, so the sign of a alone picks the limit: kMax
  // + 1 gives kMax and kMin + (-1) gives kMin.
  if (__builtin_add_overflow(a, b, &out)) return a > 0 ? kMax : kMin;
  return out;
}

TrafficTotals trafficTotals(const std::vector<TrafficLogEntry>& records) {
  TrafficTotals t;
  for (const auto& r : records) {
    t.upload = saturatingAdd(t.upload, r.upload);
    t.download = saturatingAdd(t.download, r.download);
  }
  t.billed = saturatingAdd(t.upload, t.download);
  return t;
}

std::optional<std::pair<std::int64_t, std::int64_t>> originalTrafficEstimate(const TrafficLogEntry& r) {
  const double rate = r.serverRate;
  if (!std::isfinite(rate) || rate <= 0 || rate == 1.0) return std::nullopt;
  if (r.upload < 0 || r.download < 0) return std::nullopt;
  // The logged counts include the rate, so dividing undoes it: 1500 and 3 bytes at a rate of 2
  // give 750 and, from 1.5, 2. A rate below 1 enlarges the counts, which is how a quotient can
  // leave the 64-bit range.
  const auto up = roundedCount(static_cast<double>(r.upload) / rate);
  const auto down = roundedCount(static_cast<double>(r.download) / rate);
  if (!up || !down) return std::nullopt;
  return std::pair{*up, *down};
}

QString trafficRateText(double rate) {
  const QString label = l10n::AppLocalizations().trafficMultiplier();
  if (!std::isfinite(rate) || rate <= 0) return label + QStringLiteral(" --");
  return label + QStringLiteral(" \u00D7") + QString::number(rate, 'f', 2);
}

bool isSameCalendarDay(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b) {
  if (!a || !b) return !a && !b;
  return a->date() == b->date();
}

int trafficTileColumns(double width) { return width >= 720 ? 3 : 1; }

double trafficTileWidth(double width) {
  const int columns = trafficTileColumns(width);
  // The gaps lie between the tiles, one fewer than the columns: 744 gives (744 - 24) / 3 = 240,
  // and 700 gives one tile of the full 700.
  return (width - 12.0 * (columns - 1)) / columns;
}

// The list.

void TrafficRecordsModel::setRecords(std::vector<TrafficLogEntry> records) {
  // The swap has to sit between the begin and end calls, or attached views keep indexes into the
  // old records.
  beginResetModel();
  records_ = std::move(records);
  endResetModel();
}

int TrafficRecordsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(records_.size());
}

QHash<int, QByteArray> TrafficRecordsModel::roleNames() const {
  return {{titleRole, "title"},   {estimateRole, "estimate"}, {billedRole, "billed"},
          {totalRole, "total"},   {rateRole, "rate"},         {dividerAfterRole, "dividerAfter"}};
}

QVariant TrafficRecordsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const TrafficLogEntry& r = records_[static_cast<std::size_t>(index.row())];
  const l10n::AppLocalizations m;
  switch (role) {
    case titleRole: return r.recordAt ? dateText(*r.recordAt) : m.unknown();
    case estimateRole: {
      const auto e = originalTrafficEstimate(r);
      if (!e) return QString();
      return m.estimatedOriginalTraffic() + kDot + m.upload() + " " + formatBytesSpaced(e->first) + kDot +
             m.download() + " " + formatBytesSpaced(e->second);
    }
    case billedRole:
      return m.billedUpload() + " " + formatBytesSpaced(r.upload) + kDot + m.billedDownload() + " " +
             formatBytesSpaced(r.download);
    case totalRole: return m.trafficRecordTotal(formatBytesSpaced(saturatingAdd(r.upload, r.download)));
    case rateRole: return trafficRateText(r.serverRate);
    case dividerAfterRole: {
      // Only the direct neighbour counts, so the log's order decides: days 3, 3, 2 put a divider
      // after the second row alone. The last row has no neighbour and gets none.
      const std::size_t next = static_cast<std::size_t>(index.row()) + 1;
      return next < records_.size() && !isSameCalendarDay(r.recordAt, records_[next].recordAt);
    }
    default: return {};
  }
}

// index(i) is invalid for a row out of range; data() then returns an empty value for each role, so
// the map still holds all the role names as keys.
QVariantMap TrafficRecordsModel::row(int i) const {
  QVariantMap out;
  const QModelIndex at = index(i);
  const auto roles = roleNames();
  for (auto it = roles.cbegin(); it != roles.cend(); ++it) out.insert(QString::fromLatin1(it.value()), data(at, it.key()));
  return out;
}

// The page.

TrafficDetailsState::TrafficDetailsState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(container) {
  subscriptions_.push_back(container_.listen<state::AsyncValue<std::vector<TrafficLogEntry>>>(
      trafficLogProvider, [this](const auto&, const auto&) { changedSoon_.request(); }));
  rebuild();
}

TrafficDetailsState::~TrafficDetailsState() = default;

void TrafficDetailsState::rebuild() {
  const auto v = container_.read(trafficLogProvider);
  // A failed log counts as empty even when an older value is still held, in line with body(),
  // which tests the error first. The totals have to be taken before the list is moved into the
  // model.
  std::vector<TrafficLogEntry> list = v.valueOrNull() && !v.hasError() ? *v.valueOrNull() : std::vector<TrafficLogEntry>{};
  totals_ = trafficTotals(list);
  records_.setRecords(std::move(list));
  emit changed();
}

QString TrafficDetailsState::body() const {
  const auto v = container_.read(trafficLogProvider);
  if (v.hasError()) return QStringLiteral("failed");
  if (!v.valueOrNull()) return QStringLiteral("loading");
  return v.valueOrNull()->empty() ? QStringLiteral("empty") : QStringLiteral("list");
}

QString TrafficDetailsState::errorText() const {
  const auto v = container_.read(trafficLogProvider);
  return v.hasError() ? panelErrorText(v.error()) : QString();
}

QVariantList TrafficDetailsState::tiles() const {
  const l10n::AppLocalizations m;
  auto tile = [](const char* key, const char* icon, QString label, std::int64_t bytes) {
    return QVariantMap{{QStringLiteral("key"), QString::fromLatin1(key)},
                       {QStringLiteral("icon"), QString::fromUtf8(icon)},
                       {QStringLiteral("label"), label},
                       {QStringLiteral("value"), formatBytesSpaced(bytes)}};
  };
  return {tile("upload", "⬆", m.billedUpload(), totals_.upload), tile("download", "⬇", m.billedDownload(), totals_.download),
          tile("billed", "◔", m.ratedTraffic(), totals_.billed)};
}

void TrafficDetailsState::retry() { container_.invalidate(trafficLogProvider); }

// A QCoro task starts at once and runs on after its handle is gone, so this returns without
// waiting for the log.
void TrafficDetailsState::refresh() { auto run = refreshTrafficLog(); }

QCoro::Task<void> TrafficDetailsState::refreshTrafficLog() {
  container_.invalidate(trafficLogProvider);
  auto settled = state::settledValue<std::vector<TrafficLogEntry>>(container_, trafficLogProvider);
  try {
    co_await std::move(settled);
  } catch (...) {
    // The error view shows it.
  }
}

}  // namespace tarvolen::account
