/*
 * Pairs a list of origins with the fixed rows of paths and keys to produce the services a check
 * asks. The origins come from the environment variable when it is set, otherwise from the built-in
 * list. Pairing goes by position, so unusable entries must keep their place until ipLookupTable
 * skips them.
 */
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
  // The shorter list decides: missing origins drop the last rows, and surplus ones are ignored.
  for (std::size_t i = 0; i < kIpLookupRows.size() && i < origins.size(); ++i) {
    if (!usableOrigin(origins[i])) continue;
    const IpLookupRow& row = kIpLookupRows[i];
    QUrl url = origins[i];
    // Replaces any path the origin had, while its port stays.
    url.setPath(QString::fromLatin1(row.path.data(), static_cast<qsizetype>(row.path.size())));
    table.push_back(keyedIpLookup(std::move(url), std::string(row.ipKey), std::string(row.countryKey)));
  }
  return table;
}

std::vector<QUrl> defaultIpLookupOrigins() {
  // Row by row: "ip"/"country_code" at the root, "ip"/"cc" at the root, "ip"/"country_code" at /json,
  // "ip"/"cc" at /json, "query"/"countryCode" at /json, "ip"/"country_code" at /geoip, "ip"/"country" at /json.
  static constexpr std::array<const char*, kIpLookupRows.size()> kOrigins{
      "https://ipwho.is",    "https://api.myip.com", "https://ipapi.co",    "https://ident.me",
      "https://ip-api.com",  "https://api.ip.sb",    "https://ipinfo.io",
  };
  std::vector<QUrl> origins;
  for (const char* origin : kOrigins) origins.emplace_back(QString::fromLatin1(origin));
  return origins;
}

std::vector<QUrl> ipLookupOrigins(const std::optional<QString>& configured) {
  if (!configured) return defaultIpLookupOrigins();
  std::vector<QUrl> origins;
  if (configured->trimmed().isEmpty()) return origins;
  // Empty parts are kept: "a,,c" gives a to the first row, c to the third, and an invalid URL to
  // the second.
  for (const QString& entry : configured->split(u',')) origins.emplace_back(entry.trimmed());
  return origins;
}

std::vector<QUrl> ipLookupOriginsFromEnvironment() {
  // Set but empty differs from unset: it yields no origins, so no service is asked.
  if (!qEnvironmentVariableIsSet(kIpLookupOriginsVariable)) return ipLookupOrigins(std::nullopt);
  return ipLookupOrigins(qEnvironmentVariable(kIpLookupOriginsVariable));
}

}  // namespace tarvolen::state
