/*
 * Scales a byte count down by 1024 per unit, stopping at TB, and prints it with at most one
 * decimal.
 */
#include "app/state/utils/traffic_show.h"

#include <array>

namespace tarvolen::state {

TrafficShow trafficShowOf(double bytes) {
  static constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  std::size_t divisions = 0;
  while (bytes >= 1024 && divisions + 1 < kUnits.size()) {
    bytes /= 1024;
    ++divisions;
  }
  // 1536 gives "1.5" KB. The decimal point stops the zero trimming: 10 goes from "10.0" to "10."
  // to "10", not "1".
  QString value = QString::number(bytes, 'f', 1);
  while (value.endsWith(u'0')) value.chop(1);
  if (value.endsWith(u'.')) value.chop(1);
  return {value, QString::fromLatin1(kUnits[divisions])};
}

QString trafficShowText(const TrafficShow& show) { return show.value + show.unit; }

}  // namespace tarvolen::state
