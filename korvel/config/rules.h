// The routing steps of the configuration: the rule providers, the named sub-rule lists and the main rule list,
// each line checked against the proxies, providers and sub-rules it names before it is built.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/common/structure/text_list.h"

namespace korvel::constant {
class Proxy;
class Rule;
}  // namespace korvel::constant
namespace korvel::constant::provider {
class RuleProvider;
}  // namespace korvel::constant::provider

namespace korvel::config {

struct RawConfig;

// The same types as the tunnel's tables and the rule kinds' sub-rule map, spelled here to keep this header light.
using ProxyMap = std::map<std::string, std::shared_ptr<constant::Proxy>>;
using RuleProviderMap = std::map<std::string, std::shared_ptr<constant::provider::RuleProvider>>;
using RuleList = std::vector<std::shared_ptr<constant::Rule>>;
using SubRulesMap = std::map<std::string, RuleList, std::less<>>;
// SUB-RULE rules refer to the map without owning it: whoever keeps the rules keeps this pointer too.
using SubRulesPtr = std::shared_ptr<SubRulesMap>;

// Every entry of rule-providers, built with the rule parser for classical lines and the rule bundle; the first
// failing entry's error is returned as it is. The tunnel becomes the one rule sets look providers up in.
Result<RuleProviderMap> parseRuleProviders(const RawConfig& cfg);

// Every list of sub-rules, built under "sub-rules[<name>]", then checked for references that are missing or loop.
Result<SubRulesPtr> parseSubRules(const RawConfig& cfg, const ProxyMap& proxies, const RuleProviderMap& ruleProviders);

// One list of rule lines, in order; the first bad line ends it with "<format>[<i>] [<line>] error: ...". Only
// the list named exactly "rules" has its rules wrapped with the hit counters and the switch.
Result<RuleList> parseRules(const std::vector<std::string>& rules, const ProxyMap& proxies,
                            const RuleProviderMap& ruleProviders, const SubRulesPtr& subRules, std::string_view format);
// The same over lines handed over: each is given back once built, and the list is left empty.
Result<RuleList> parseRules(std::vector<std::string>&& rules, const ProxyMap& proxies,
                            const RuleProviderMap& ruleProviders, const SubRulesPtr& subRules, std::string_view format);
// The same over packed lines.
Result<RuleList> parseRules(const structure::TextList& rules, const ProxyMap& proxies,
                            const RuleProviderMap& ruleProviders, const SubRulesPtr& subRules, std::string_view format);

// Fails when a SUB-RULE line reachable from name points at a missing sub-rule ("sub-rule[%d:%s] error: [%s] not
// found") or leads back to a name on the path ("sub-rule error: circular references [a->b->a]").
Error verifySubRuleCircularReferences(const std::string& name, const SubRulesMap& subRules,
                                      std::vector<std::string> path);

}  // namespace korvel::config
