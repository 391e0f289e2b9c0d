/*
 * Turns the text lists of the configuration into matcher objects that answer yes or no for an
 * address or a domain name. parseIPCIDR and parseDomain walk the items and choose by prefix: a
 * geodata rule, a rule provider, or else a plain pattern that is gathered with its like into one
 * set. Small adapter classes hold a shared pointer to the rule or set and pass each question on to
 * it, so a matcher keeps what it asks alive. Rule providers are looked up by name and checked for
 * the kind of rules they hold before they are wrapped. The first failure ends a parse and no
 * partial list is returned.
 */
#include "korvel/config/dns_matchers.h"

#include "korvel/common/base/format.h"
#include "korvel/common/structure/value.h"
#include "korvel/component/cidr/ipcidr_set.h"
#include "korvel/component/trie/domain_trie.h"
#include "korvel/constant/iface/provider.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/constant/metadata.h"
#include "korvel/log/log.h"
#include "korvel/rules/common/geo.h"
#include "korvel/rules/provider/rule_set.h"

namespace korvel::config {
namespace {

namespace cp = constant::provider;

class geoIPMatcher final : public constant::IpMatcher {
 public:
  explicit geoIPMatcher(std::shared_ptr<rules::common::GEOIP> g) : g_(std::move(g)) {}
  bool MatchIp(const IP& ip) const override { return g_->MatchIp(ip); }

 private:
  std::shared_ptr<rules::common::GEOIP> g_;
};

// True for answers outside the country: those are replaced by the fallback servers' answers.
class geoIPFallbackMatcher final : public constant::IpMatcher {
 public:
  explicit geoIPFallbackMatcher(std::shared_ptr<rules::common::GEOIP> g) : g_(std::move(g)) {}
  // Goes through the rule's fallback view, not its own MatchIp, so one GEOIP rule can serve both
  // this matcher and geoIPMatcher with different answers.
  bool MatchIp(const IP& ip) const override { return g_->DnsFallbackFilter().MatchIp(ip); }

 private:
  std::shared_ptr<rules::common::GEOIP> g_;
};

class geoSiteMatcher final : public constant::DomainMatcher {
 public:
  explicit geoSiteMatcher(std::shared_ptr<rules::common::GEOSITE> g) : g_(std::move(g)) {}
  bool MatchDomain(std::string_view domain) const override { return g_->MatchDomain(domain); }

 private:
  std::shared_ptr<rules::common::GEOSITE> g_;
};

// Holds the set as const: adding prefixes and merging must be finished before it is wrapped, as
// parseIPCIDR does.
class cidrMatcher final : public constant::IpMatcher {
 public:
  explicit cidrMatcher(std::shared_ptr<const cidr::IpCidrSet> s) : s_(std::move(s)) {}
  bool MatchIp(const IP& ip) const override { return s_->MatchIp(ip); }

 private:
  std::shared_ptr<const cidr::IpCidrSet> s_;
};

// Asks a finished DomainSet, not the trie that patterns are inserted into; parseDomain builds the
// one from the other once the items are read.
class domainSetMatcher final : public constant::DomainMatcher {
 public:
  explicit domainSetMatcher(std::shared_ptr<const trie::DomainSet> s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view domain) const override { return s_->Has(domain); }

 private:
  std::shared_ptr<const trie::DomainSet> s_;
};

// A rule provider asked about one destination: a host name or an address, never the source, never resolved.
class ruleSetMatcher final : public constant::DomainMatcher, public constant::IpMatcher {
 public:
  // The pointer p is passed on without a move because p->Name() is read in the same argument list,
  // whose order of evaluation is not fixed; a move could empty p first.
  ruleSetMatcher(std::shared_ptr<cp::RuleProvider> p, std::string adapter)
      : set_(p->Name(), std::move(adapter), false, true, p) {}
  bool MatchDomain(std::string_view domain) const override { return set_.MatchDomain(domain); }
  bool MatchIp(const IP& ip) const override { return set_.MatchIp(ip); }

 private:
  rules::provider::RuleSet set_;
};

// "geoip:cn,us" -> {"cn", "us"}: the piece after the first ":" cut at every ",".
std::vector<std::string> prefixedNames(std::string_view item) {
  // There is at least one name in the result, and empty ones are kept: "geoip:" gives {""}, and
  // "rule-set:a," gives {"a", ""}. The callers look up an empty name like any other.
  std::vector<std::string> out;
  auto colon = item.find(':');
  std::string_view rest = colon == std::string_view::npos ? std::string_view{} : item.substr(colon + 1);
  // A second colon ends the names, so "geosite:cn:x,y" gives only {"cn"}.
  if (auto next = rest.find(':'); next != std::string_view::npos) rest = rest.substr(0, next);
  size_t start = 0;
  while (true) {
    // For "cn,us" the first comma is at 2, which yields "cn" and moves start to 3; no comma
    // follows, so the rest, "us", is added and the loop ends.
    auto comma = rest.find(',', start);
    out.emplace_back(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Only s is folded, so lowerPrefix must already be in lower case or its capitals can never match.
// "GeoIP:CN" matches "geoip:"; the text after the prefix is not looked at. The length test first
// keeps s[i] in range.
bool hasPrefixFold(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

// A name that is registered with a null pointer is reported as not found, so callers may
// dereference the result without a test of their own. The key is copied to a std::string because
// the map's default comparison does not accept a view.
Result<std::shared_ptr<cp::RuleProvider>> findRuleSet(std::string_view name, const RuleProviderMap& providers) {
  auto it = providers.find(std::string(name));
  if (it == providers.end() || !it->second) return Fail(Sprintf("not found rule-set: %s", name));
  return it->second;
}

}  // namespace

IpMatcherPtr newGeoIPMatcher(std::shared_ptr<rules::common::GEOIP> g) {
  return std::make_shared<geoIPMatcher>(std::move(g));
}
IpMatcherPtr newGeoIPFallbackMatcher(std::shared_ptr<rules::common::GEOIP> g) {
  return std::make_shared<geoIPFallbackMatcher>(std::move(g));
}
DomainMatcherPtr newGeoSiteMatcher(std::shared_ptr<rules::common::GEOSITE> g) {
  return std::make_shared<geoSiteMatcher>(std::move(g));
}
IpMatcherPtr newCidrMatcher(std::shared_ptr<const cidr::IpCidrSet> s) { return std::make_shared<cidrMatcher>(std::move(s)); }
DomainMatcherPtr newDomainSetMatcher(std::shared_ptr<const trie::DomainSet> s) {
  return std::make_shared<domainSetMatcher>(std::move(s));
}
// An empty list succeeds and gives an empty vector; only a value that is neither a text nor a list
// is an error.
Result<std::vector<std::string>> valueToStrings(const structure::Value& v) {
  using K = structure::Value::Kind;
  if (v.kind() == K::String) return std::vector<std::string>{v.AsString()};
  if (v.kind() != K::List) return Fail("value format error, must be string or array");
  std::vector<std::string> out;
  out.reserve(v.AsList().size());
  for (const auto& item : v.AsList()) out.push_back(item.Text());
  return out;
}

bool hasPrefixIgnoreCase(std::string_view s, std::string_view lowerPrefix) { return hasPrefixFold(s, lowerPrefix); }

// Refuses a provider of domain rules, since it could not answer for an address. A classical
// provider may mix rule kinds, so it is accepted with a warning that only its IP rules count; the
// remaining behaviours pass silently.
Result<IpMatcherPtr> parseIPRuleSet(std::string_view name, std::string_view context,
                                    const RuleProviderMap& ruleProviders) {
  auto p = findRuleSet(name, ruleProviders);
  if (!p) return Fail(p.error());
  switch ((*p)->Behavior()) {
    case cp::RuleBehavior::Domain:
      return Fail(Sprintf("rule provider type error, except ipcidr,actual %s", cp::String((*p)->Behavior())));
    case cp::RuleBehavior::Classical:
      log::Warnln("%s provider is %s, only matching it contain ip rule", (*p)->Name(),
                  cp::String((*p)->Behavior()));
      break;
    default:
      break;
  }
  // ruleSetMatcher has two matcher bases, and the conversion to IpMatcherPtr picks the address
  // side. The provider is moved only here, after the last message that needs its name.
  return IpMatcherPtr(std::make_shared<ruleSetMatcher>(std::move(*p), std::string(context)));
}

// The mirror of parseIPRuleSet: here providers of address prefixes are refused, and the same
// matcher class is handed out through its domain side.
Result<DomainMatcherPtr> parseDomainRuleSet(std::string_view name, std::string_view context,
                                            const RuleProviderMap& ruleProviders) {
  auto p = findRuleSet(name, ruleProviders);
  if (!p) return Fail(p.error());
  switch ((*p)->Behavior()) {
    case cp::RuleBehavior::IPCIDR:
      return Fail(Sprintf("rule provider type error, except domain,actual %s", cp::String((*p)->Behavior())));
    case cp::RuleBehavior::Classical:
      log::Warnln("%s provider is %s, only matching it contain domain rule", (*p)->Name(),
                  cp::String((*p)->Behavior()));
      break;
    default:
      break;
  }
  return DomainMatcherPtr(std::make_shared<ruleSetMatcher>(std::move(*p), std::string(context)));
}

Task<Result<std::vector<IpMatcherPtr>>> parseIPCIDR(const std::vector<std::string>& items,
                                                    std::shared_ptr<cidr::IpCidrSet> cidrSet,
                                                    std::string_view context, const RuleProviderMap& ruleProviders) {
  // The caller's views may not outlive the first suspension.
  const std::string ctx(context);
  std::vector<IpMatcherPtr> out;
  for (const auto& item : items) {
    if (hasPrefixFold(item, "geoip:")) {
      for (auto& code : prefixedNames(item)) {
        auto op = rules::common::NewGEOIP(code, ctx, false, true);
        auto g = co_await std::move(op);
        if (!g) co_return Fail(g.error());
        out.push_back(newGeoIPMatcher(std::move(*g)));
      }
    } else if (hasPrefixFold(item, "rule-set:")) {
      for (auto& name : prefixedNames(item)) {
        auto m = parseIPRuleSet(name, ctx, ruleProviders);
        if (!m) co_return Fail(m.error());
        out.push_back(std::move(*m));
      }
    } else {
      if (!cidrSet) cidrSet = std::make_shared<cidr::IpCidrSet>();
      // A set passed in by the caller is changed in place, and prefixes added before a later item
      // fails stay in it.
      if (auto e = cidrSet->AddIpCidrForString(item)) co_return Fail(e);
    }
  }
  // Prefixes the caller had already put in the set count too, so a matcher may be added even when
  // items holds none. With nothing in the set no matcher is added.
  if (cidrSet && !cidrSet->IsEmpty()) {
    // Merge must come before the wrap, because newCidrMatcher requires a merged set and its
    // matcher cannot change it.
    if (auto e = cidrSet->Merge()) co_return Fail(e);
    out.push_back(newCidrMatcher(std::move(cidrSet)));
  }
  co_return out;
}

// Works like parseIPCIDR, with a trie in place of the prefix set: "+.a.com", "geosite:cn", "b.com"
// gives the geosite matcher, then one for both patterns. The references must likewise outlive the
// task.
Task<Result<std::vector<DomainMatcherPtr>>> parseDomain(const std::vector<std::string>& items,
                                                        std::shared_ptr<trie::DomainTrie<std::monostate>> domainTrie,
                                                        std::string_view context,
                                                        const RuleProviderMap& ruleProviders) {
  const std::string ctx(context);
  std::vector<DomainMatcherPtr> out;
  for (const auto& item : items) {
    if (hasPrefixFold(item, "geosite:")) {
      for (auto& name : prefixedNames(item)) {
        auto op = rules::common::NewGEOSITE(name, ctx);
        auto g = co_await std::move(op);
        if (!g) co_return Fail(g.error());
        out.push_back(newGeoSiteMatcher(std::move(*g)));
      }
    } else if (hasPrefixFold(item, "rule-set:")) {
      for (auto& name : prefixedNames(item)) {
        auto m = parseDomainRuleSet(name, ctx, ruleProviders);
        if (!m) co_return Fail(m.error());
        out.push_back(std::move(*m));
      }
    } else {
      if (!domainTrie) domainTrie = std::make_shared<trie::DomainTrie<std::monostate>>();
      // The trie serves only as a set of patterns, so the stored value is an empty monostate.
      if (auto e = domainTrie->Insert(item, {})) co_return Fail(e);
    }
  }
  if (domainTrie && !domainTrie->IsEmpty()) {
    // A null set adds no matcher, so the list never gets one that would dereference null in
    // MatchDomain.
    if (auto set = domainTrie->NewDomainSet()) out.push_back(newDomainSetMatcher(std::move(set)));
  }
  co_return out;
}

}  // namespace korvel::config
