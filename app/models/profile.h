// Profiles and the records that override what a profile brings: rules, proxy groups, scripts and rule links, the
// profile's kernel configuration as read back from the core, and the choices the override editors offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/core_data.h"
#include "app/models/enums.h"
#include "app/models/record.h"
#include "app/models/time_values.h"

namespace tarvolen::models {

struct Profile {
  std::int64_t id = 0;
  std::string label;
  std::optional<std::string> currentGroupName;
  std::string url;  // "" for a local profile
  std::optional<DateTime> lastUpdateDate;
  Duration autoUpdateDuration{0};
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  Map<std::string, std::string> selectedMap;  // group name to the proxy selected in it
  Set<std::string> unfoldSet;
  OverwriteType overwriteType = OverwriteType::standard;
  std::optional<std::int64_t> scriptId;
  std::optional<std::int64_t> order;

  TV_RECORD(Profile, TV_FIELD(id).required(), TV_FIELD(label), TV_FIELD(currentGroupName), TV_FIELD(url),
            TV_FIELD(lastUpdateDate), TV_FIELD(autoUpdateDuration).required(), TV_FIELD(subscriptionInfo),
            TV_FIELD(autoUpdate), TV_FIELD(selectedMap), TV_FIELD(unfoldSet), TV_FIELD(overwriteType),
            TV_FIELD(scriptId), TV_FIELD(order))
};

// An override script; its text lives in the script file named after the id.
struct Script {
  std::int64_t id = 0;
  std::string label;
  DateTime lastUpdateTime;

  TV_RECORD(Script, TV_FIELD(id), TV_FIELD(label), TV_FIELD(lastUpdateTime))
};

// One routing rule.
struct Rule {
  std::int64_t id = 0;
  RuleAction ruleAction = RuleAction::DOMAIN;
  std::optional<std::string> content;     // none for a rule-set rule
  std::optional<std::string> ruleTarget;  // none for a sub-rule rule
  std::optional<std::string> ruleProvider;
  std::optional<std::string> subRule;
  bool noResolve = false;
  bool src = false;
  std::optional<std::string> order;  // order key within its profile link

  TV_RECORD(Rule, TV_FIELD(id), TV_FIELD(ruleAction), TV_FIELD(content), TV_FIELD(ruleTarget),
            TV_FIELD(ruleProvider), TV_FIELD(subRule), TV_FIELD(noResolve), TV_FIELD(src), TV_FIELD(order))
};

// The attachment of a rule to a profile (none: a global rule).
struct ProfileRuleLink {
  std::optional<std::int64_t> profileId;
  std::int64_t ruleId = 0;
  std::optional<RuleScene> scene;
  std::optional<std::string> order;

  TV_RECORD(ProfileRuleLink, TV_FIELD(profileId), TV_FIELD(ruleId), TV_FIELD(scene), TV_FIELD(order))
};

// A proxy group in the kernel's form (hyphenated keys, the type as "select", "url-test", ...).
struct ProxyGroup {
  std::optional<std::int64_t> profileId;
  std::int64_t id = 0;  // proxyGroupFromJson gives a group read without one a new id
  std::string name;
  GroupType type = GroupType::Selector;
  std::optional<List<std::string>> proxies;
  std::optional<List<std::string>> use;
  std::optional<std::int64_t> interval;
  std::optional<bool> lazy;
  std::optional<bool> disableUDP;
  std::optional<std::string> url;
  std::optional<std::int64_t> timeout;
  std::optional<std::int64_t> maxFailedTimes;
  std::optional<std::string> filter;
  std::optional<std::string> excludeFilter;
  std::optional<std::string> excludeType;
  std::optional<std::string> expectedStatus;
  std::optional<bool> includeAll;
  std::optional<bool> includeAllProxies;
  std::optional<bool> includeAllProviders;
  std::optional<bool> hidden;
  std::optional<std::string> icon;
  std::optional<std::string> order;

  TV_RECORD(ProxyGroup, TV_FIELD(profileId), TV_FIELD(id), TV_FIELD(name).required(), TV_FIELD(type).required(),
            TV_FIELD(proxies), TV_FIELD(use), TV_FIELD(interval), TV_FIELD(lazy),
            TV_FIELD(disableUDP).key("disable-udp"), TV_FIELD(url), TV_FIELD(timeout),
            TV_FIELD(maxFailedTimes).key("max-failed-times"), TV_FIELD(filter),
            TV_FIELD(excludeFilter).key("exclude-filter"), TV_FIELD(excludeType).key("exclude-type"),
            TV_FIELD(expectedStatus).key("expected-status"), TV_FIELD(includeAll).key("include-all"),
            TV_FIELD(includeAllProxies).key("include-all-proxies"),
            TV_FIELD(includeAllProviders).key("include-all-providers"), TV_FIELD(hidden), TV_FIELD(icon),
            TV_FIELD(order))
};

namespace detail {
List<ProxyGroup> readProxyGroups(const json::value& v, const JsonContext& ctx);
List<Rule> readRuleLines(const json::value& v, const JsonContext& ctx);
List<std::string> readObjectKeys(const json::value& v, const JsonContext& ctx);
}  // namespace detail

// A profile's kernel configuration as read back from the core.
struct VexloConfig {
  List<ProxyGroup> proxyGroups;
  List<Rule> rules;  // read from rule lines, each with a new id
  List<Proxy> proxies;
  List<std::string> proxyProviders;  // the names (keys) of the configuration's providers, in its order
  List<std::string> ruleProviders;
  List<std::string> subRules;
  Map<std::string, std::string> proxyTypeMap;  // proxy or group name to its type

  TV_RECORD(VexloConfig, TV_FIELD(proxyGroups).key("proxy-groups").reader(&detail::readProxyGroups),
            TV_FIELD(rules).reader(&detail::readRuleLines), TV_FIELD(proxies),
            TV_FIELD(proxyProviders).key("proxy-providers").reader(&detail::readObjectKeys),
            TV_FIELD(ruleProviders).key("rule-providers").reader(&detail::readObjectKeys),
            TV_FIELD(subRules).key("sub-rules").reader(&detail::readObjectKeys), TV_FIELD(proxyTypeMap))
};

// The choices the override editors offer for one profile.
struct CustomOverwriteDate {
  List<Proxy> proxies;
  List<ProxyGroup> proxyGroups;
  Set<std::string> proxyProviders;
  Set<std::string> ruleTargets;  // "DIRECT" and "REJECT" first, then proxy and group names
  Set<std::string> subRules;

  TV_RECORD(CustomOverwriteDate, TV_FIELD(proxies), TV_FIELD(proxyGroups), TV_FIELD(proxyProviders),
            TV_FIELD(ruleTargets), TV_FIELD(subRules))
};

inline Expected<Profile> profileFromJson(const json::value& v) { return fromJson<Profile>(v); }
inline json::object profileToJson(const Profile& p) { return toJson(p); }
// A group read without an "id" gets a new one from the shared id generator.
Expected<ProxyGroup> proxyGroupFromJson(const json::value& v);
inline json::object proxyGroupToJson(const ProxyGroup& g) { return toJson(g); }
// Fails as a whole on any read error inside; provider and sub-rule sections are written as lists of names.
Expected<VexloConfig> vexloConfigFromJson(const json::value& v);
inline json::object vexloConfigToJson(const VexloConfig& c) { return toJson(c); }
inline json::object scriptToJson(const Script& s) { return toJson(s); }
inline json::object ruleToJson(const Rule& r) { return toJson(r); }

// A rule from a kernel rule line ("DOMAIN-SUFFIX,example.com,Proxy,no-resolve"). Without `id` the rule gets a new
// one. An empty line is DOMAIN to "DIRECT"; a line of fewer than two parts fails.
// Parts are trimmed; AND, OR, NOT and SUB-RULE keep everything between the first and the last comma as content.
Expected<Rule> parseRuleLine(std::string_view text, std::optional<std::int64_t> id = std::nullopt);
// The kernel rule line of a rule; "src" and "no-resolve" only on the types that take them.
std::string ruleToText(const Rule& rule);
// GEOIP, IP-ASN, SRC-IP-ASN, IP-CIDR, IP-CIDR6, IP-SUFFIX and RULE-SET take the "src" and "no-resolve" options.
bool ruleActionSupportsNoResolve(RuleAction a);

}  // namespace tarvolen::models
