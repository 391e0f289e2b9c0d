// The seven public-IP lookup services, in the order they are asked: each row fixes the path and the JSON keys of
// the address and the country code; the origins (scheme and host) come from the configuration.
#pragma once

#include <array>
#include <string_view>
#include <vector>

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

}  // namespace tarvolen::state
