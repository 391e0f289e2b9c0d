// Any text as an install link: an address reaches the confirmation only as an http(s) URL with a host.
#include <cstdint>

#include <QUrl>

#include "app/profiles/remote/deep_links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString link = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  auto address = tarvolen::profiles::installLinkAddress(link);
  if (!address) return 0;
  const QUrl url(QString::fromStdString(*address));
  if (!url.isValid() || url.host().isEmpty() ||
      (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
    __builtin_trap();
  return 0;
}
