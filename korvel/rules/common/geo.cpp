// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "korvel/rules/common/geo.h"

#include <algorithm>

#include "korvel/common/base/format.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/geodata/memconservative/memconservative.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/component/resolver/enhancer.h"
#include "korvel/log/log.h"
#include "korvel/rules/common/ip.h"

namespace korvel::rules::common {
namespace {

// The default loader of the geodata mode lives in its own library; naming it links its registration in.
[[maybe_unused]] const bool kLoaderLinked = geodata::memconservative::Registered();

std::vector<std::string> lookupCodes(const IP& ip) {
  auto reader = mmdb::IPInstance();
  if (!reader) return {};
  return (*reader)->LookupCode(ip);
}

bool holds(const std::vector<std::string>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

bool IsLan(const IP& ip) {
  if (!ip.IsValid()) return false;
  if (ip.IsUnspecified()) return true;
  IP u = ip.Unmap();
  return u.IsPrivate() || u.IsLoopback() || u.IsMulticast() || u.IsLinkLocalUnicast() ||
         resolver::IsFakeBroadcastIP(ip);
}

Result<router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Fail("not geodata mode");
  auto m = geodata::LoadGeoIPMatcher(country_);
  if (!m) return Fail(Errorf("[GeoIP] %w", m.error()));
  return m;
}

int64_t GEOIP::GetRecodeSize() const {
  if (isLan()) return 0;
  auto m = GetIPMatcher();
  return m ? static_cast<int64_t>((*m)->Count()) : 0;
}

MatchResult GEOIP::Match(const MetadataPtr& m, const RuleMatchHelper& h) {
  const IP* ip = TestedIP(m, h, src_, noResolve_);
  if (!ip) return {false, {}};
  bool hit = false;
  auto& codes = src_ ? m->SrcGeoIP : m->DstGeoIP;
  if (isLan()) {
    hit = IsLan(*ip);
  } else if (geodata::GeodataMode()) {
    if (codes && holds(*codes, country_)) {
      hit = true;
    } else if (auto matcher = GetIPMatcher(); matcher && (*matcher)->Match(*ip)) {
      if (!codes) codes.emplace();
      codes->push_back(country_);
      hit = true;
    }
  } else {
    // One database look-up per connection: later GEOIP rules read the stored codes.
    if (!codes) codes = lookupCodes(*ip);
    hit = holds(*codes, country_);
  }
  if (!hit) return {false, {}};
  return {true, target_};
}

bool GEOIP::MatchIp(const IP& ip) const {
  if (!ip.IsValid()) return false;
  if (isLan()) return IsLan(ip);
  if (geodata::GeodataMode()) {
    auto m = GetIPMatcher();
    return m && (*m)->Match(ip);
  }
  return holds(lookupCodes(ip), country_);
}

bool GEOIP::fallbackFilter::MatchIp(const IP& ip) const {
  if (!ip.IsValid() || IsLan(ip)) return false;
  if (g_->isLan()) return true;
  if (geodata::GeodataMode()) {
    auto m = g_->GetIPMatcher();
    return m && !(*m)->Match(ip);
  }
  return !holds(lookupCodes(ip), g_->country_);
}

Task<Result<std::shared_ptr<GEOIP>>> NewGEOIP(std::string country, std::string target, bool src, bool noResolve) {
  country = Lower(country);
  auto g = std::make_shared<GEOIP>(country, target, src, noResolve);
  if (country == "lan") co_return g;
  auto init = geodata::InitGeoIP();
  if (auto e = co_await std::move(init)) {
    log::Errorln("can't initial GeoIP: %s", e);
    co_return Fail(e);
  }
  if (geodata::GeodataMode()) {
    auto m = g->GetIPMatcher();
    if (!m) co_return Fail(m.error());
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", country, target,
                static_cast<int64_t>((*m)->Count()));
  }
  co_return g;
}

Result<router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  auto m = geodata::LoadGeoSiteMatcher(code_);
  if (!m) return Fail(Errorf("load GeoSite data error, %w", m.error()));
  return m;
}

bool GEOSITE::MatchDomain(std::string_view host) const {
  if (host.empty()) return false;
  auto m = GetDomainMatcher();
  return m && (*m)->ApplyDomain(host);
}

MatchResult GEOSITE::Match(const MetadataPtr& m, const RuleMatchHelper&) {
  if (!MatchDomain(m->RuleHost())) return {false, {}};
  return {true, target_};
}

int64_t GEOSITE::GetRecodeSize() const {
  auto m = GetDomainMatcher();
  return m ? static_cast<int64_t>((*m)->Count()) : 0;
}

Task<Result<std::shared_ptr<GEOSITE>>> NewGEOSITE(std::string code, std::string target) {
  auto init = geodata::InitGeoSite();
  if (auto e = co_await std::move(init)) {
    log::Errorln("can't initial GeoSite: %s", e);
    co_return Fail(e);
  }
  auto g = std::make_shared<GEOSITE>(code, target);
  auto m = g->GetDomainMatcher();
  if (!m) co_return Fail(m.error());
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", code, target, static_cast<int64_t>((*m)->Count()));
  co_return g;
}

}  // namespace korvel::rules::common
