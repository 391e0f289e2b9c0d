// The address and domain matcher views of the GeoIP and GeoSite rules, prefix sets and domain sets, as the
// resolver's policies and filters take them. Internal to the configuration package.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/config/dns.h"

namespace korvel::trie {
class DomainSet;
}
namespace korvel::structure {
class Value;
}
namespace korvel::rules::common {
class GEOIP;
class GEOSITE;
}  // namespace korvel::rules::common

namespace korvel::config {

IpMatcherPtr newGeoIPMatcher(std::shared_ptr<rules::common::GEOIP> g);
// The fallback form: true for a valid, non-local answer outside the country.
IpMatcherPtr newGeoIPFallbackMatcher(std::shared_ptr<rules::common::GEOIP> g);
DomainMatcherPtr newGeoSiteMatcher(std::shared_ptr<rules::common::GEOSITE> g);
// The set must be merged.
IpMatcherPtr newCidrMatcher(std::shared_ptr<const cidr::IpCidrSet> s);
DomainMatcherPtr newDomainSetMatcher(std::shared_ptr<const trie::DomainSet> s);

// A text gives one item, a list its items as texts; anything else fails with
// "value format error, must be string or array".
Result<std::vector<std::string>> valueToStrings(const structure::Value& v);

// Whether s begins with lowerPrefix, ASCII letters compared without regard to case.
bool hasPrefixIgnoreCase(std::string_view s, std::string_view lowerPrefix);

}  // namespace korvel::config
