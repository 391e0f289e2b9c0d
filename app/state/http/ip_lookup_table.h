// The seven public-IP lookup services, in the order they are asked: each row fixes the path and the JSON keys of
// the address and the country code; the origins (scheme and host) are the built-in services unless the
// environment names others.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <QString>
#include <QUrl>

#include "app/state/http/ip_check.h"

namespace tarvolen::state {

struct IpLookupRow {
  std::string_view path;
  std::string_view ipKey;
  std::string_view countryKey;
};

inline constexpr std::array<IpLookupRow, 7> kIpLookupRows{{
    {"/", "ip", "country_code"},
    {"/", "ip", "cc"},
    {"/json", "ip", "country_code"},
    {"/json", "ip", "cc"},
    {"/json", "query", "countryCode"},
    {"/geoip", "ip", "country_code"},
    {"/json", "ip", "country"},
}};

// One service per row whose origin is given, in row order. Every origin must be HTTPS, so that the address
// and country shown are not rewritten on the way; a plain-HTTP origin is taken only on the loopback host
// (a local test service). Rows without a usable origin are left out.
std::vector<IpLookupService> ipLookupTable(const std::vector<QUrl>& origins);

// The services the application asks, one origin per row: each answers a GET of its row's path with an object
// holding its row's keys.
std::vector<QUrl> defaultIpLookupOrigins();

// The variable that replaces the built-in origins (a local stand-in for every service, or none to ask nobody).
inline constexpr char kIpLookupOriginsVariable[] = "TARVOLEN_IP_LOOKUP_ORIGINS";
// The origins to use: unset, the built-in ones; set, its comma-separated list, one origin per row in row order,
// an empty entry leaving its row out; the table then drops what is not usable.
std::vector<QUrl> ipLookupOrigins(const std::optional<QString>& configured);
// The same, from the process environment.
std::vector<QUrl> ipLookupOriginsFromEnvironment();

}  // namespace tarvolen::state
