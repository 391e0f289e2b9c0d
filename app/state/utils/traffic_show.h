// A byte count as the screens show it: a short number and its unit (B, KB, MB, GB, TB).
#pragma once

#include <QString>

namespace tarvolen::state {

struct TrafficShow {
  QString value;
  QString unit;
  friend bool operator==(const TrafficShow&, const TrafficShow&) = default;
};

// Divides by 1024 while the count is 1024 or more, at most four times (so 1024 TB and more stay in TB), and
// writes the result with one decimal, dropping a trailing ".0".
TrafficShow trafficShowOf(double bytes);
// Value and unit without a space, e.g. "1.5KB".
QString trafficShowText(const TrafficShow& show);

}  // namespace tarvolen::state
