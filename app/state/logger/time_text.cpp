/*
 * Converts a moment to the machine's local zone before formatting, so a UTC time prints as local
 * time.
 */
#include "app/state/logger/time_text.h"

#include "app/state/utils/clock.h"

namespace tarvolen::state {

QString dateTimeText(const QDateTime& moment) {
  return moment.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString nowTimeText(const Clock* clock) { return dateTimeText(clock ? clock->now() : appClock().now()); }

}  // namespace tarvolen::state
