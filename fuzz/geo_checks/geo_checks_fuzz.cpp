// Any text through the geodata URL and interval checks: an accepted URL is http(s) with a host, an accepted
// interval a positive number the kernel's 32-bit field holds.
#include <cstddef>
#include <cstdint>
#include <limits>

#include <QString>
#include <QUrl>

#include "app/settings/resources/geo_resources_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::settings;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  if (!geoUrlError(text)) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) __builtin_trap();
    if (url.scheme() != u"http" && url.scheme() != u"https") __builtin_trap();
  }
  const auto hours = geoIntervalValue(text);
  if (hours.has_value() == geoIntervalError(text).has_value()) __builtin_trap();
  if (hours && (*hours <= 0 || *hours > std::numeric_limits<std::int32_t>::max())) __builtin_trap();
  return 0;
}
