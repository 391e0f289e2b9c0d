/*
 * Builds parsers for JSON answers that differ only in their key names, and turns country codes
 * into flag characters.
 */
#include "app/state/http/ip_lookup.h"

#include <boost/json/string.hpp>

namespace tarvolen::state {

IpLookupService keyedIpLookup(QUrl url, std::string ipKey, std::string countryKey) {
  IpLookupService service;
  service.url = std::move(url);
  // The parser owns copies of both keys because it outlives this call. Both values must be
  // strings, though an empty string is accepted.
  service.parse = [ipKey = std::move(ipKey),
                   countryKey = std::move(countryKey)](const boost::json::object& body) -> std::optional<models::IpInfo> {
    const auto* ip = body.if_contains(ipKey);
    const auto* country = body.if_contains(countryKey);
    if (!ip || !country || !ip->is_string() || !country->is_string()) return std::nullopt;
    models::IpInfo info;
    info.ip = std::string(ip->as_string());
    info.countryCode = std::string(country->as_string());
    return info;
  };
  return service;
}

QString countryFlag(const QString& code) {
  // Letters outside ASCII could upper-case into ASCII ones ("ß" is "SS"), so the code itself is checked.
  if (code.size() != 2) return code;
  char32_t flag[2];
  for (int i = 0; i < 2; ++i) {
    char16_t c = code[i].unicode();
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (c < u'A' || c > u'Z') return code;
    // "us" becomes "US"; U is 20 places after A and gives 0x1F1FA, S is 18 after and gives
    // 0x1F1F8.
    flag[i] = char32_t(c - u'A') + 0x1F1E6;
  }
  return QString::fromUcs4(flag, 2);
}

}  // namespace tarvolen::state
