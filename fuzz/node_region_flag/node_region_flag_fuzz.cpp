// Any text as a node name: the flag is empty or one pair of regional indicators, the remembered answer is the
// computed one, and the halved delay keeps its sign rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <QString>

#include "app/screens/dashboard/node_display.h"

namespace dash = tarvolen::screens::dashboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString name = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString flag = dash::computeRegionFlag(name);
  if (!flag.isEmpty()) {
    const auto cps = flag.toUcs4();
    if (cps.size() != 2) std::abort();
    for (char32_t c : cps)
      if (c < 0x1F1E6 || c > 0x1F1FF) std::abort();
  }
  if (dash::regionFlagOf(name) != flag || dash::regionFlagOf(name) != flag) std::abort();
  if (size >= sizeof(std::int64_t)) {
    std::int64_t d;
    std::memcpy(&d, data, sizeof d);
    const std::int64_t shown = dash::displayDelay(d);
    if (d > 0 && shown < 1) std::abort();
    if (d <= 0 && shown != d) std::abort();
  }
  return 0;
}
