/*
 * Supplies the parts of the map that need no template: the cap on resize helpers and the text form
 * of its statistics.
 */
#include "korvel/common/xsync/map.h"

#include <thread>

namespace korvel::xsync {

namespace detail {

// The upper bound of 31 is what the five helper bits of the map's resize word can hold; an unknown
// processor count, reported as 0, gives 1.
uint32_t ResizeHelperLimit() {
  static const uint32_t limit = [] {
    int64_t n = std::thread::hardware_concurrency();
    if (n <= 0) n = 1;
    return static_cast<uint32_t>(std::clamp<int64_t>(n - 1, 1, 31));
  }();
  return limit;
}

}  // namespace detail

std::string MapStats::ToString() const {
  std::string s = "MapStats{\n";
  auto line = [&](const char* label, int64_t v) {
    s += label;
    s += std::to_string(v);
    s += '\n';
  };
  line("RootBuckets:  ", RootBuckets);
  line("TotalBuckets: ", TotalBuckets);
  line("EmptyBuckets: ", EmptyBuckets);
  line("Capacity:     ", Capacity);
  line("Size:         ", Size);
  line("Counter:      ", Counter);
  line("CounterLen:   ", CounterLen);
  line("MinEntries:   ", MinEntries);
  line("MaxEntries:   ", MaxEntries);
  line("TotalGrowths: ", TotalGrowths);
  line("TotalShrinks: ", TotalShrinks);
  s += "}\n";
  return s;
}

}  // namespace korvel::xsync
