// The lookup services' answer forms and the country flag shown beside the public address.
#pragma once

#include <string>

#include <QString>
#include <QUrl>

#include "app/state/http/ip_check.h"

namespace tarvolen::state {

// A service whose JSON answer holds the address under `ipKey` and the country code under `countryKey`, both
// text; any other answer is not this service's.
IpLookupService keyedIpLookup(QUrl url, std::string ipKey, std::string countryKey);

// The flag of a two-letter country code ("us" or "US"): its two regional-indicator characters. Anything but
// exactly two ASCII letters comes back unchanged.
QString countryFlag(const QString& code);

}  // namespace tarvolen::state
