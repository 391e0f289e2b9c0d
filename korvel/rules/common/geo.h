// GEOIP (and SRC-GEOIP) and GEOSITE: country and site-list rules over the geodata services. Both are also
// address and domain matchers outside rule lists (DNS policies and the fallback filter).
#pragma once

#include "korvel/common/base/addr.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/geodata/router/router.h"
#include "korvel/rules/common/base.h"
#include "korvel/rules/common/held_matcher.h"

namespace korvel::rules::common {

// Local-network addresses: private, unspecified, loopback, multicast, link-local, and the fake-IP broadcast.
bool IsLan(const IP& ip);

class GEOIP final : public constant::RuleGroup {
 public:
  GEOIP(std::string country, std::string target, bool src, bool noResolve);

  // constant::Rule
  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return src_ ? constant::RuleType::SrcGEOIP : constant::RuleType::GEOIP;
  }
  // constant::RuleGroup
  int64_t GetRecodeSize() const override;

  // The address-matcher view; caches nothing.
  bool MatchIp(const IP& ip) const;
  // Whether a DNS answer address must be replaced by the fallback servers' answer.
  class fallbackFilter {
   public:
    explicit fallbackFilter(const GEOIP* g) : g_(g) {}
    bool MatchIp(const IP& ip) const;

   private:
    const GEOIP* g_;
  };
  fallbackFilter DnsFallbackFilter() const { return fallbackFilter(this); }
  const std::string& GetCountry() const { return country_; }
  // Geodata mode only: the loaded matcher; "not geodata mode" otherwise.
  Result<router::IPMatcherPtr> GetIPMatcher() const;
  // Loads the country's matcher (geodata mode), a "!" code negated once here.
  static Result<router::IPMatcherPtr> loadMatcher(const std::string& country);
  heldMatcher<router::IPMatcher, geodata::GeoIPCacheGeneration>& held() { return matcher_; }

 private:
  bool isLan() const { return country_ == "lan"; }
  // The held matcher's answer; false while none is loaded.
  bool heldMatch(const IP& ip) const;
  std::string country_, target_;
  bool src_, noResolve_;
  heldMatcher<router::IPMatcher, geodata::GeoIPCacheGeneration> matcher_;
};

// The code is lower-cased; any code but "lan" makes sure the country database is present.
Task<Result<std::shared_ptr<GEOIP>>> NewGEOIP(std::string country, std::string target, bool src, bool noResolve);

class GEOSITE final : public constant::RuleGroup {
 public:
  GEOSITE(std::string code, std::string target);

  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return code_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::GEOSITE; }
  int64_t GetRecodeSize() const override;

  bool MatchDomain(std::string_view host) const;
  Result<router::DomainMatcherPtr> GetDomainMatcher() const;
  static Result<router::DomainMatcherPtr> loadMatcher(const std::string& code);
  heldMatcher<router::DomainMatcher, geodata::GeoSiteCacheGeneration>& held() { return matcher_; }

 private:
  std::string code_, target_;
  heldMatcher<router::DomainMatcher, geodata::GeoSiteCacheGeneration> matcher_;
};

Task<Result<std::shared_ptr<GEOSITE>>> NewGEOSITE(std::string code, std::string target);

}  // namespace korvel::rules::common
