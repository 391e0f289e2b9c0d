// The dns block: nameserver lists and policies, default nameservers, fake-IP ranges, pools and filter, and the
// fallback filter.
#include "korvel/config/dns.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "korvel/common/base/format.h"
#include "korvel/component/cidr/ipcidr_set.h"
#include "korvel/component/fakeip/pool.h"
#include "korvel/component/trie/domain_trie.h"
#include "korvel/config/dns_matchers.h"
#include "korvel/config/raw.h"
#include "korvel/constant/iface/provider.h"
#include "korvel/log/log.h"
#include "korvel/rules/common/geo.h"
#include "korvel/rules/parser.h"

namespace korvel::config {
namespace {

namespace cp = constant::provider;
using constant::RuleType;

// The memory store of a fake-IP pool that does not keep its mapping in the cache file.
constexpr int kFakeIPStoreSize = 1000;

bool isIP(std::string_view s) { return IP::Parse(s).has_value(); }

// Whether a default nameserver names its server by address, so that it needs no resolver itself.
bool pureIPServer(const dns::NameServer& ns) {
  if (auto hp = SplitHostPort(ns.Addr); hp && isIP(hp->first)) return true;
  auto u = boost::urls::parse_uri_reference(ns.Addr);
  if (!u) return true;
  std::string host(u->encoded_host_and_port());
  if (isIP(host)) return true;
  auto hp = SplitHostPort(host);
  return hp && isIP(hp->first);
}

// The host name of a nameserver's address ("host:port" or a URL); empty for an address host.
std::string serverHostName(const dns::NameServer& ns) {
  std::string host;
  if (auto hp = SplitHostPort(ns.Addr)) {
    host = hp->first;
  } else if (auto u = boost::urls::parse_uri(ns.Addr)) {
    host = u->host();
  } else {
    host = ns.Addr;
  }
  if (host.empty() || isIP(host)) return {};
  return host;
}

Result<Prefix> parsePrefix(std::string_view text) {
  auto p = Prefix::Parse(text);
  if (!p) return Fail(Sprintf("invalid prefix %s", Quote(text)));
  return *p;
}

// The index counts from zero, so the first filter line is reported as dns.fake-ip-filter[0].
Error fakeIPRuleError(size_t i, const std::string& line, const std::string& what) {
  return Error(Sprintf("dns.fake-ip-filter[%d] [%s] error: %s", i, line, what));
}

// A rule set passes whatever it holds, because only its type is visible here; parseFakeIPRules has
// already refused IP-CIDR sets by then. MATCH is allowed as the catch-all.
bool domainBased(RuleType t) {
  switch (t) {
    case RuleType::Domain:
    case RuleType::DomainSuffix:
    case RuleType::DomainKeyword:
    case RuleType::DomainRegex:
    case RuleType::DomainWildcard:
    case RuleType::GEOSITE:
    case RuleType::RuleSet:
    case RuleType::MATCH:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Builds the filter rules in the order of the lines, with the action as each rule's target. The
// first bad line ends the parse with its index and text, and the rules built before it are
// dropped.
Task<Result<std::vector<std::shared_ptr<constant::Rule>>>> parseFakeIPRules(const std::vector<std::string>& lines,
                                                                             const RuleProviderMap& ruleProviders) {
  std::vector<std::shared_ptr<constant::Rule>> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto p = rules::ParseRulePayload(line, true);
    // Lowered once, so "Fake-IP" is accepted and the built rule carries one of exactly two
    // spellings.
    std::string action = rules::common::Lower(p.Target);
    if (action != "fake-ip" && action != "real-ip") {
      co_return Fail(fakeIPRuleError(
          i, line, Sprintf("invalid action '%s', must be 'fake-ip' or 'real-ip'", action)));
    }
    if (p.Type == "RULE-SET") {
      auto it = ruleProviders.find(p.Payload);
      if (it == ruleProviders.end() || !it->second) {
        co_return Fail(fakeIPRuleError(i, line, Sprintf("rule-set '%s' not found", p.Payload)));
      }
      auto behavior = it->second->Behavior();
      // Has to be caught here: the type check after construction would let any rule set through,
      // and a set of address ranges can't match a domain name.
      if (behavior == cp::RuleBehavior::IPCIDR) {
        co_return Fail(fakeIPRuleError(
            i, line, Sprintf("rule-set behavior is %s, must be domain or classical", cp::String(behavior))));
      }
      if (behavior == cp::RuleBehavior::Classical) {
        log::Warnln("%s provider is %s, only matching domain rules in fake-ip-filter", it->second->Name(),
                    cp::String(behavior));
      }
    }
    auto op = rules::ParseRule(p.Type, p.Payload, action, p.Params, nullptr);
    auto rule = co_await std::move(op);
    if (!rule) co_return Fail(Errorf("dns.fake-ip-filter[%d] [%s] error: %w", i, line, rule.error()));
    // Asked of the built rule rather than of the text, so the decision rests on the type the
    // parser really produced.
    if (!domainBased((*rule)->RuleType())) {
      co_return Fail(fakeIPRuleError(
          i, line, Sprintf("rule type '%s' not supported, only domain-based rules allowed", p.Type)));
    }
    out.push_back(std::move(*rule));
  }
  co_return out;
}

// Turns the raw dns block into a DNS value, failing on the first error. Server lists and policies
// come first, then the fake-IP ranges, then the pools and filter that need those ranges, and last
// the fallback filters. ruleProviders must already be filled, since policies and filters look up
// rule sets in it.
Task<Result<DNS>> parseDNS(const RawConfig& raw, const RuleProviderMap& ruleProviders) {
  const RawDNS& cfg = raw.DNS;
  // Only this requirement depends on Enable. The checks further down also run for a disabled
  // block, so a malformed list or an empty default nameserver list is refused there too.
  if (cfg.Enable && cfg.NameServer.empty()) {
    co_return Fail("if DNS configuration is turned on, NameServer cannot be empty");
  }
  // Servers that follow the rules may be reached through a proxy, whose own host name must then be
  // resolved by servers that don't, or each lookup would wait on the other.
  if (cfg.RespectRules && cfg.ProxyServerNameserver.empty()) {
    co_return Fail("if \xE2\x80\x9Crespect-rules\xE2\x80\x9D is turned on, \xE2\x80\x9Cproxy-server-nameserver\xE2\x80\x9D "
                   "cannot be empty");
  }

  DNS d;
  d.Enable = cfg.Enable;
  d.PreferH3 = cfg.PreferH3;
  d.IPv6 = cfg.IPv6;
  d.IPv6Timeout = cfg.IPv6Timeout;
  d.UseHosts = cfg.UseHosts;
  d.UseSystemHosts = cfg.UseSystemHosts;
  d.Listen = cfg.Listen;
  d.EnhancedMode = cfg.EnhancedMode;
  d.CacheAlgorithm = cfg.CacheAlgorithm;
  d.CacheMaxSize = cfg.CacheMaxSize;

  auto ns = parseNameServer(cfg.NameServer, cfg.RespectRules, cfg.PreferH3);
  if (!ns) co_return Fail(ns.error());
  d.NameServer = std::move(*ns);
  auto fallback = parseNameServer(cfg.Fallback, cfg.RespectRules, cfg.PreferH3);
  if (!fallback) co_return Fail(fallback.error());
  d.Fallback = std::move(*fallback);
  {
    auto op = parseNameServerPolicy(cfg.NameServerPolicy, ruleProviders, cfg.RespectRules, cfg.PreferH3);
    auto policy = co_await std::move(op);
    if (!policy) co_return Fail(policy.error());
    d.NameServerPolicy = std::move(*policy);
  }

  // Passes false for respect-rules whatever the setting, as do the proxy policy, the direct
  // servers and the default servers below; only the main list, the fallback list and the main
  // policy follow it.
  auto proxyNs = parseNameServer(cfg.ProxyServerNameserver, false, cfg.PreferH3);
  if (!proxyNs) co_return Fail(proxyNs.error());
  d.ProxyServerNameserver = std::move(*proxyNs);
  {
    auto op = parseNameServerPolicy(cfg.ProxyServerNameserverPolicy, ruleProviders, false, cfg.PreferH3);
    auto policy = co_await std::move(op);
    if (!policy) co_return Fail(policy.error());
    d.ProxyServerPolicy = std::move(*policy);
  }
  // Tests the parsed results, so it has to come after both parses. A policy covers only the names
  // it lists, and the rest need a general server.
  if (!d.ProxyServerPolicy.empty() && d.ProxyServerNameserver.empty()) {
    co_return Fail("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  }

  auto direct = parseNameServer(cfg.DirectNameServer, false, cfg.PreferH3);
  if (!direct) co_return Fail(direct.error());
  d.DirectNameServer = std::move(*direct);
  d.DirectFollowPolicy = cfg.DirectNameServerFollowPolicy;

  if (cfg.DefaultNameserver.empty()) co_return Fail("default nameserver should have at least one nameserver");
  auto defaults = parseNameServer(cfg.DefaultNameserver, false, cfg.PreferH3);
  if (!defaults) co_return Fail(defaults.error());
  d.DefaultNameserver = std::move(*defaults);
  for (const auto& s : d.DefaultNameserver) {
    // A "system" entry is exempt from the address test.
    if (s.Net == "system") continue;
    if (!pureIPServer(s)) co_return Fail("default nameserver should be pure IP");
  }

  // An empty range leaves the field invalid, which the IsValid tests below read as "no pool for
  // this family". A range that is given gets checked in every DNS mode, not just in fake-IP mode.
  if (!cfg.FakeIPRange.empty()) {
    auto p = parsePrefix(cfg.FakeIPRange);
    if (!p) co_return Fail(p.error());
    if (!p->Addr().Is4()) co_return Fail("dns.fake-ip-range must be a IPv4 prefix");
    d.FakeIPRange = *p;
  }
  if (!cfg.FakeIPRange6.empty()) {
    auto p = Prefix::Parse(cfg.FakeIPRange6);
    // A malformed prefix and an IPv4 one share this message, unlike the IPv4 range above, where a
    // malformed one is quoted back.
    if (!p || !p->Addr().Is6()) co_return Fail("dns.fake-ip-range6 must be a IPv6 prefix");
    d.FakeIPRange6 = *p;
  }

  if (cfg.EnhancedMode == constant::DNSMode::FakeIP) {
    // The fallback servers' own names must resolve to real addresses, or they could never be reached.
    std::shared_ptr<trie::DomainTrie<std::monostate>> serverNames;
    // Without fallback servers the trie stays null, and parseDomain is given that null.
    if (!d.Fallback.empty()) {
      serverNames = std::make_shared<trie::DomainTrie<std::monostate>>();
      for (const auto& fb : d.Fallback) {
        // The result of Insert is ignored on purpose: a name the trie won't take is left out
        // without failing the configuration.
        if (auto host = serverHostName(fb); !host.empty()) (void)serverNames->Insert(host, {});
      }
    }
    auto skipper = std::make_shared<fakeip::Skipper>();
    skipper->Mode = cfg.FakeIPFilterMode;
    // The same filter list is read in two ways: as full rule lines with an action in Rule mode,
    // otherwise as domain entries joined by the fallback server names.
    if (cfg.FakeIPFilterMode == constant::FilterMode::Rule) {
      auto op = parseFakeIPRules(cfg.FakeIPFilter, ruleProviders);
      auto rules = co_await std::move(op);
      if (!rules) co_return Fail(rules.error());
      skipper->Rules = std::move(*rules);
    } else {
      auto op = parseDomain(cfg.FakeIPFilter, serverNames, "dns.fake-ip-filter", ruleProviders);
      auto hosts = co_await std::move(op);
      if (!hosts) co_return Fail(hosts.error());
      skipper->Host = std::move(*hosts);
    }
    d.FakeIPSkipper = std::move(skipper);
    d.FakeIPTTL = cfg.FakeIPTTL;

    // Each family gets its own pool, and one is enough: with only the IPv4 range set, FakeIPPool6
    // stays null and the check below still passes.
    if (d.FakeIPRange.IsValid()) {
      auto pool = fakeip::Pool::New(d.FakeIPRange, kFakeIPStoreSize, raw.Profile.StoreFakeIP);
      if (!pool) co_return Fail(pool.error());
      d.FakeIPPool = std::move(*pool);
    }
    if (d.FakeIPRange6.IsValid()) {
      auto pool = fakeip::Pool::New(d.FakeIPRange6, kFakeIPStoreSize, raw.Profile.StoreFakeIP);
      if (!pool) co_return Fail(pool.error());
      d.FakeIPPool6 = std::move(*pool);
    }
    if (!d.FakeIPPool && !d.FakeIPPool6) {
      co_return Fail("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    }
  }

  // These filters concern the fallback servers, so without any the whole section is skipped, and a
  // bad entry in it goes unreported.
  if (!cfg.Fallback.empty()) {
    const auto& ff = cfg.FallbackFilter;
    if (ff.GeoIP) {
      auto op = rules::common::NewGEOIP(ff.GeoIPCode, "dns.fallback-filter.geoip", false, true);
      auto g = co_await std::move(op);
      if (!g) co_return Fail(Errorf("load GeoIP dns fallback filter error, %w", g.error()));
      d.FallbackIPFilter.push_back(newGeoIPFallbackMatcher(std::move(*g)));
    }
    if (!ff.IPCIDR.empty()) {
      auto set = std::make_shared<cidr::IpCidrSet>();
      for (size_t i = 0; i < ff.IPCIDR.size(); ++i) {
        if (auto e = set->AddIpCidrForString(ff.IPCIDR[i])) {
          co_return Fail(Errorf("DNS FallbackIP[%d] format error: %w", i, e));
        }
      }
      // Runs once, after every range has been added and before the set is handed to its matcher.
      // All ranges share one matcher, placed after the GeoIP one if there is one.
      if (auto e = set->Merge()) co_return Fail(e);
      d.FallbackIPFilter.push_back(newCidrMatcher(std::move(set)));
    }
    if (!ff.Domain.empty()) {
      trie::DomainTrie<std::monostate> t;
      for (size_t i = 0; i < ff.Domain.size(); ++i) {
        if (auto e = t.Insert(ff.Domain[i], {})) co_return Fail(Errorf("DNS FallbackDomain[%d] format error: %w", i, e));
      }
      // All domains are folded into one set with a single matcher; a null set adds none.
      if (auto set = t.NewDomainSet()) d.FallbackDomainFilter.push_back(newDomainSetMatcher(std::move(set)));
    }
    if (!ff.GeoSite.empty()) {
      log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      // Here each entry gets a matcher of its own: three domains and two geosite entries leave
      // three matchers in FallbackDomainFilter, the domain set first.
      for (size_t i = 0; i < ff.GeoSite.size(); ++i) {
        auto op = rules::common::NewGEOSITE(ff.GeoSite[i], "dns.fallback-filter.geosite");
        auto g = co_await std::move(op);
        if (!g) co_return Fail(Errorf("DNS FallbackGeosite[%d] format error: %w", i, g.error()));
        d.FallbackDomainFilter.push_back(newGeoSiteMatcher(std::move(*g)));
      }
    }
  }
  co_return d;
}

}  // namespace korvel::config
