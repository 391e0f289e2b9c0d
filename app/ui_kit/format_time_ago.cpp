/*
 * Turns times, sizes and traffic figures into localized display texts. The file and subscription
 * lines format their amounts through the same models helpers, and the file line takes its age from
 * formatTimeAgo.
 */
#include "app/ui_kit/format_time_ago.h"

#include <algorithm>

#include "app/l10n/app_localizations.h"
#include "app/models/core_data.h"

namespace tarvolen::ui_kit {

QString formatTimeAgo(const QDateTime& time, const QDateTime& now) {
  const auto& tr = l10n::currentAppLocalizations();
  const qint64 seconds = std::max<qint64>(0, time.secsTo(now));
  // Each is the whole span in that unit, not a remainder: 90000 seconds are 1500 minutes, 25 hours
  // and 1 day, shown as 1 day. At 364 days the result is 12 months.
  const qint64 minutes = seconds / 60, hours = seconds / 3600, days = seconds / 86400;
  if (days > 364) return tr.yearsAgo(days / 365);
  if (days > 29) return tr.monthsAgo(days / 30);
  if (days > 0) return tr.daysAgo(days);
  if (hours > 0) return tr.hoursAgo(hours);
  if (minutes < 1) return tr.justNow();
  return tr.minutesAgo(minutes);
}

QString formatFileInfo(const FileInfo& info, const QDateTime& now) {
  return QString::fromStdString(models::trafficShowText(models::trafficShowOf(double(info.size)))) +
         QStringLiteral("  \u00b7  ") + formatTimeAgo(info.lastModified, now);
}

std::optional<SubscriptionUsage> subscriptionUsage(const std::optional<models::SubscriptionInfo>& info) {
  if (!info || info->total == 0) return std::nullopt;
  // Added as doubles, so the sum cannot overflow an integer type.
  const double used = double(info->upload) + double(info->download);
  auto amount = [](double bytes) { return QString::fromStdString(models::trafficShowText(models::trafficShowOf(bytes))); };
  const QString expiry =
      info->expire != 0
          ? QDateTime::fromSecsSinceEpoch(info->expire).toLocalTime().toString(QStringLiteral("yyyy-MM-dd"))
          : l10n::currentAppLocalizations().infiniteTime();
  // Use beyond the total holds the fraction at 1, while the text keeps the real amount.
  return SubscriptionUsage{std::clamp(used / double(info->total), 0.0, 1.0),
                           amount(used) + QStringLiteral(" / ") + amount(double(info->total)) +
                               QStringLiteral(" \u00b7 ") + expiry};
}

}  // namespace tarvolen::ui_kit
