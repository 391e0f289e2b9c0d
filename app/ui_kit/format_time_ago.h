// The relative time, file and subscription texts every screen shows ("Just now", "3 minutes ago", "1.5GB / 10GB").
#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "app/models/core_data.h"

namespace tarvolen::ui_kit {

// `now` minus `time` in whole units: years over 364 days, months over 29, days, hours, else minutes ("Just now"
// under one and for a time in the future).
QString formatTimeAgo(const QDateTime& time, const QDateTime& now);

// A file's size and age: "1.5KB  ·  2 minutes ago".
struct FileInfo {
  qint64 size = 0;
  QDateTime lastModified;
};
QString formatFileInfo(const FileInfo& info, const QDateTime& now);

// The usage line of a subscription: "used / total · 2026-01-31" or the no-expiry text; none when the total is 0.
struct SubscriptionUsage {
  double fraction = 0;  // used / total, at most 1
  QString text;
};
std::optional<SubscriptionUsage> subscriptionUsage(const std::optional<models::SubscriptionInfo>& info);

}  // namespace tarvolen::ui_kit
