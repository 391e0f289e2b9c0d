#include "app/state/http/ip_lookup_table.h"

#include <string>

#include <QHostAddress>

#include "app/state/http/ip_lookup.h"

namespace tarvolen::state {

namespace {

bool usableOrigin(const QUrl& origin) {
  if (!origin.isValid() || origin.host().isEmpty()) return false;
  if (origin.scheme() == QStringLiteral("https")) return true;
  return origin.scheme() == QStringLiteral("http") && QHostAddress(origin.host()).isLoopback();
}

}  // namespace

std::vector<IpLookupService> ipLookupTable(const std::vector<QUrl>& origins) {
  std::vector<IpLookupService> table;
  for (std::size_t i = 0; i < kIpLookupRows.size() && i < origins.size(); ++i) {
    if (!usableOrigin(origins[i])) continue;
    const IpLookupRow& row = kIpLookupRows[i];
    QUrl url = origins[i];
    url.setPath(QString::fromLatin1(row.path.data(), static_cast<qsizetype>(row.path.size())));
    table.push_back(keyedIpLookup(std::move(url), std::string(row.ipKey), std::string(row.countryKey)));
  }
  return table;
}

}  // namespace tarvolen::state
