/*
 * Matches connections by the country list of an address or the site list of a host name. Creating
 * a rule first prepares the data, then loads its matcher on the blocking pool and gives it to the
 * rule's holder, which matching asks from then on. Clearing a geodata cache makes the holders
 * reload. Country rules can instead use a database, whose codes are kept in the connection's
 * metadata for later rules, while the "lan" country needs no data at all.
 */
#include "korvel/rules/common/geo.h"

#include <algorithm>

#include "korvel/common/base/format.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/geodata/memconservative/memconservative.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/component/trie/domain_hash_set.h"
#include "korvel/component/resolver/enhancer.h"
#include "korvel/log/log.h"
#include "korvel/rules/common/ip.h"

namespace korvel::rules::common {
namespace {

// The default loader of the geodata mode lives in its own library; naming it links its registration in.
[[maybe_unused]] const bool kLoaderLinked = geodata::memconservative::Registered();

// A geodata update's cache clear starts the held matchers' reloads itself, off the matching threads.
[[maybe_unused]] const bool kReloadOnClear = [] {
  // Registered during static initialisation. Each callback names the generation counter of its own
  // cache, so clearing the site lists does not reload the address lists, and the reverse.
  geodata::OnGeoSiteCacheClear([] { heldMatcher<router::DomainMatcher, geodata::GeoSiteCacheGeneration>::ReloadStale(); });
  geodata::OnGeoIPCacheClear([] { heldMatcher<router::IPMatcher, geodata::GeoIPCacheGeneration>::ReloadStale(); });
  return true;
}();

std::vector<std::string> lookupCodes(const IP& ip) {
  auto reader = mmdb::IPInstance();
  // A missing database gives an empty list, which callers treat like an address without codes.
  if (!reader) return {};
  return (*reader)->LookupCode(ip);
}

// Compares exactly. NewGEOIP lower-cases the country, so codes have to be in lower case to be
// found.
bool holds(const std::vector<std::string>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Whether the held site list (null while none is loaded) has the host.
[[gnu::always_inline]] inline bool matchSite(const router::DomainMatcher* m, std::string_view host) {
  // A missing list or empty host is a miss even when the list is negated. For a plain name set,
  // the != below acts as exclusive or: a host in a negated set is a miss, a host outside it a hit.
  if (!m || host.empty()) return false;
  // The usual list is names only: its set is asked directly.
  if (const trie::DomainHashSet* set = m->HashSet()) return set->Has(host) != m->HashSetNegated();
  return m->ApplyDomain(host);
}

}  // namespace

bool IsLan(const IP& ip) {
  if (!ip.IsValid()) return false;
  if (ip.IsUnspecified()) return true;
  // The range tests use the unmapped form, so an IPv4 address wrapped in IPv6 is judged by its
  // IPv4 range; the fake-broadcast test gets ip as it came.
  IP u = ip.Unmap();
  return u.IsPrivate() || u.IsLoopback() || u.IsMulticast() || u.IsLinkLocalUnicast() ||
         resolver::IsFakeBroadcastIP(ip);
}

// The holder's name and loader are built from country_, so that member must be declared before
// matcher_. The loader captures a copy and does not depend on the rule object.
GEOIP::GEOIP(std::string country, std::string target, bool src, bool noResolve)
    : country_(std::move(country)), target_(std::move(target)), src_(src), noResolve_(noResolve || src),
      matcher_("GeoIP " + country_, [c = country_] { return loadMatcher(c); }) {}

Result<router::IPMatcherPtr> GEOIP::loadMatcher(const std::string& country) {
  auto m = geodata::LoadGeoIPMatcher(country);
  if (!m) return Fail(Errorf("[GeoIP] %w", m.error()));
  return m;
}

Result<router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  // In database mode there is no matcher to hand out, so this fails before the holder is touched.
  if (!geodata::GeodataMode()) return Fail("not geodata mode");
  (void)matcher_.Get();
  if (auto m = matcher_.Shared()) return m;
  return Fail(Sprintf("[GeoIP] %s is not loaded", country_));
}

bool GEOIP::heldMatch(const IP& ip) const {
  const router::IPMatcher* m = matcher_.Get();
  return m && m->Match(ip);
}

// 0 also stands for "lan", database mode and a list that is not loaded, so it does not prove an
// empty list.
int64_t GEOIP::GetRecodeSize() const {
  if (isLan()) return 0;
  auto m = GetIPMatcher();
  return m ? static_cast<int64_t>((*m)->Count()) : 0;
}

MatchResult GEOIP::Match(const MetadataPtr& m, const RuleMatchHelper& h) const {
  const IP* ip = TestedIP(m, h, src_, noResolve_);
  if (!ip) return {false, {}};
  bool hit = false;
  // A reference into the connection's metadata, so what is stored here is seen by later rules.
  // Source and destination codes are kept apart, and an unset value differs from an empty list.
  auto& codes = src_ ? m->SrcGeoIP : m->DstGeoIP;
  if (isLan()) {
    hit = IsLan(*ip);
  } else if (geodata::GeodataMode()) {
    // In this mode the list holds only countries already found to match, so a missing code proves
    // nothing and the matcher must be asked. After one rule for "us" hits, a second one finds "us"
    // here without a matcher search.
    if (codes && holds(*codes, country_)) {
      hit = true;
    } else if (heldMatch(*ip)) {
      if (!codes) codes.emplace();
      codes->push_back(country_);
      hit = true;
    }
  } else {
    // One database look-up per connection: later GEOIP rules read the stored codes.
    if (!codes) codes = lookupCodes(*ip);
    // An empty look-up result is stored as well, so an address without codes is not looked up
    // again for this connection.
    hit = holds(*codes, country_);
  }
  if (!hit) return {false, {}};
  return {true, target_};
}

// There is no connection to keep codes in, so each call in database mode does its own look-up.
bool GEOIP::MatchIp(const IP& ip) const {
  if (!ip.IsValid()) return false;
  if (isLan()) return IsLan(ip);
  if (geodata::GeodataMode()) return heldMatch(ip);
  return holds(lookupCodes(ip), country_);
}

// The inverse test: true for addresses outside the country. Invalid and LAN addresses are excluded
// first, which is why "lan" can answer true for whatever is left.
bool GEOIP::fallbackFilter::MatchIp(const IP& ip) const {
  if (!ip.IsValid() || IsLan(ip)) return false;
  if (g_->isLan()) return true;
  if (geodata::GeodataMode()) {
    const router::IPMatcher* m = g_->matcher_.Get();
    // With no matcher loaded the answer is false, so a missing list does not put every address
    // outside the country.
    return m && !m->Match(ip);
  }
  return !holds(lookupCodes(ip), g_->country_);
}

Task<Result<std::shared_ptr<GEOIP>>> NewGEOIP(std::string country, std::string target, bool src, bool noResolve) {
  country = Lower(country);
  auto g = std::make_shared<GEOIP>(country, target, src, noResolve);
  // Returns before InitGeoIP, so a "lan" rule can be created without any geodata.
  if (country == "lan") co_return g;
  auto init = geodata::InitGeoIP();
  if (auto e = co_await std::move(init)) {
    log::Errorln("can't initial GeoIP: %s", e);
    co_return Fail(e);
  }
  if (geodata::GeodataMode()) {
    // Read and built on the blocking pool, at the generation the cache had before.
    uint64_t at = geodata::GeoIPCacheGeneration();
    // The generation is read before the load starts: if the cache is cleared meanwhile, the
    // matcher carries the older number and is not taken for current data.
    auto load = runtime::Blocking([country] { return GEOIP::loadMatcher(country); });
    auto m = co_await std::move(load);
    if (!m) co_return Fail(m.error());
    // The count has to be read before the matcher is moved into the holder below.
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", country, target,
                static_cast<int64_t>((*m)->Count()));
    g->held().Set(std::move(*m), at);
  }
  co_return g;
}

GEOSITE::GEOSITE(std::string code, std::string target)
    : code_(std::move(code)), target_(std::move(target)),
      matcher_("GeoSite " + code_, [c = code_] { return loadMatcher(c); }) {}

Result<router::DomainMatcherPtr> GEOSITE::loadMatcher(const std::string& code) {
  auto m = geodata::LoadGeoSiteMatcher(code);
  if (!m) return Fail(Errorf("load GeoSite data error, %w", m.error()));
  return m;
}

// Site lists have no database counterpart here, so there is no mode test as in GetIPMatcher.
Result<router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  (void)matcher_.Get();
  if (auto m = matcher_.Shared()) return m;
  return Fail(Sprintf("load GeoSite data error, %s is not loaded", code_));
}

bool GEOSITE::MatchDomain(std::string_view host) const { return matchSite(matcher_.Get(), host); }

MatchResult GEOSITE::Match(const MetadataPtr& m, const RuleMatchHelper&) const {
  if (!matchSite(matcher_.Get(), m->RuleHost())) return {};
  return {true, target_};
}

int64_t GEOSITE::GetRecodeSize() const {
  auto m = GetDomainMatcher();
  return m ? static_cast<int64_t>((*m)->Count()) : 0;
}

// The code is used as given, without the lower-casing that NewGEOIP applies. A failed load returns
// an error, so the caller gets no rule with an empty holder.
Task<Result<std::shared_ptr<GEOSITE>>> NewGEOSITE(std::string code, std::string target) {
  auto init = geodata::InitGeoSite();
  if (auto e = co_await std::move(init)) {
    log::Errorln("can't initial GeoSite: %s", e);
    co_return Fail(e);
  }
  auto g = std::make_shared<GEOSITE>(code, target);
  // Read and built on the blocking pool, at the generation the cache had before.
  uint64_t at = geodata::GeoSiteCacheGeneration();
  auto load = runtime::Blocking([code] { return GEOSITE::loadMatcher(code); });
  auto m = co_await std::move(load);
  if (!m) co_return Fail(m.error());
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", code, target, static_cast<int64_t>((*m)->Count()));
  g->held().Set(std::move(*m), at);
  co_return g;
}

}  // namespace korvel::rules::common
