// The dns block of the configuration turned into the resolver's settings: nameserver URLs, nameserver policies,
// the fake-IP ranges, pools and filter, the fallback filter; and the list parsers for address and domain
// matchers that other sections (the sniffer) share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/constant/dns.h"
#include "korvel/dns/resolver.h"

namespace korvel::cidr {
class IpCidrSet;
}
namespace korvel::fakeip {
class Pool;
struct Skipper;
}  // namespace korvel::fakeip
namespace korvel::trie {
template <class T>
class DomainTrie;
}
namespace korvel::constant {
class Rule;
namespace provider {
class RuleProvider;
}
}  // namespace korvel::constant

namespace korvel::config {

template <class T>
using Task = boost::asio::awaitable<T>;

struct RawConfig;
class RawPolicy;

// Rule providers by name, as the rule-provider step builds them.
using RuleProviderMap = std::map<std::string, std::shared_ptr<constant::provider::RuleProvider>>;

using IpMatcherPtr = dns::IpMatcherPtr;
using DomainMatcherPtr = dns::DomainMatcherPtr;

// The parsed dns block.
struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::vector<dns::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  Prefix FakeIPRange;  // invalid when not set
  std::shared_ptr<fakeip::Pool> FakeIPPool;
  Prefix FakeIPRange6;
  std::shared_ptr<fakeip::Pool> FakeIPPool6;
  std::shared_ptr<fakeip::Skipper> FakeIPSkipper;
  int FakeIPTTL = 0;
  std::vector<dns::Policy> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

// host + ":" + port unless the text already has a port; IPv6 hosts come back in brackets.
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view port);

// A nameserver text completed into a URL: "system" -> "system://", bare addresses and other texts without a
// scheme get "udp://" (IPv6 in brackets).
std::string parsePureDNSServer(std::string_view server);

// One record per distinct text, in order. respectRules gives servers without a proxy name the name "RULES".
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3,
                                                     const dns::SchemeRegistry& schemes = dns::Schemes());

// Policies in the mapping's order; keys are a domain pattern, "geosite:" or "rule-set:" names, or several of
// either joined by ",".
Task<Result<std::vector<dns::Policy>>> parseNameServerPolicy(
    const RawPolicy& policy, const RuleProviderMap& ruleProviders,
    bool respectRules, bool preferH3);

Task<Result<DNS>> parseDNS(const RawConfig& raw, const RuleProviderMap& ruleProviders);

// The fake-ip-filter lines of rule mode: domain-based rules whose target is "fake-ip" or "real-ip".
Task<Result<std::vector<std::shared_ptr<constant::Rule>>>> parseFakeIPRules(const std::vector<std::string>& lines,
                                                                             const RuleProviderMap& ruleProviders);

// Address matchers from "geoip:<codes>", "rule-set:<names>" and prefixes; the prefixes go into cidrSet (a new
// one when null), which comes last. context names the matchers in messages.
Task<Result<std::vector<IpMatcherPtr>>> parseIPCIDR(const std::vector<std::string>& items,
                                                    std::shared_ptr<cidr::IpCidrSet> cidrSet,
                                                    std::string_view context, const RuleProviderMap& ruleProviders);
// Domain matchers from "geosite:<names>", "rule-set:<names>" and domain patterns; the patterns go into
// domainTrie (a new one when null), whose set comes last.
Task<Result<std::vector<DomainMatcherPtr>>> parseDomain(const std::vector<std::string>& items,
                                                        std::shared_ptr<trie::DomainTrie<std::monostate>> domainTrie,
                                                        std::string_view context,
                                                        const RuleProviderMap& ruleProviders);
Result<IpMatcherPtr> parseIPRuleSet(std::string_view name, std::string_view context,
                                    const RuleProviderMap& ruleProviders);
Result<DomainMatcherPtr> parseDomainRuleSet(std::string_view name, std::string_view context,
                                            const RuleProviderMap& ruleProviders);

}  // namespace korvel::config
