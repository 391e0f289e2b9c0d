/*
 * Turns kernel configuration JSON into proxy groups, rules and name lists, and turns rules back
 * into kernel lines. The list readers are registered in VexloConfig's field table and signal
 * failure by throwing detail::ReadFailure, while the public functions return an Expected. Rule
 * lines go through parseRuleLine, which puts the payload and target in the same Rule fields that
 * ruleToText picks by action, so a change to one needs the matching change in the other.
 */
#include "app/models/profile.h"

#include <vector>

#include "app/models/snowflake.h"

namespace tarvolen::models {
namespace {

// Runs `read` for element i of a list, putting "[i]" in front of a failure's path.
template <class F>
auto atIndex(std::size_t i, F&& read) {
  // The failure is extended in place and rethrown as the same object: path "name" in element 2
  // leaves as "[2].name", and an empty path leaves as "[2]".
  try {
    return read();
  } catch (detail::ReadFailure& failure) {
    auto& path = failure.error.path;
    path = "[" + std::to_string(i) + "]" + (path.empty() ? "" : "." + path);
    throw;
  }
}

std::int64_t newIdOrThrow() {
  auto id = nextSnowflakeId();
  if (!id) throw detail::ReadFailure{std::move(id.error())};
  return *id;
}

ProxyGroup readProxyGroup(const json::value& v, const JsonContext& ctx) {
  ProxyGroup group = readValue<ProxyGroup>(v, ctx);
  // The JSON is checked again because a ProxyGroup holds 0 both for a missing id and for a written
  // 0; only a missing or null id is replaced.
  const json::value* id = v.get_object().if_contains("id");
  if (!id || id->is_null()) group.id = newIdOrThrow();
  return group;
}

}  // namespace

namespace detail {

List<ProxyGroup> readProxyGroups(const json::value& v, const JsonContext& ctx) {
  if (!v.is_array()) wrongType("a list", v);
  std::vector<ProxyGroup> out;
  std::size_t i = 0;
  for (const auto& e : v.get_array()) {
    out.push_back(atIndex(i, [&] { return readProxyGroup(e, ctx); }));
    ++i;
  }
  return out;
}

List<Rule> readRuleLines(const json::value& v, const JsonContext&) {
  if (!v.is_array()) wrongType("a list", v);
  std::vector<Rule> out;
  std::size_t i = 0;
  for (const auto& e : v.get_array()) {
    out.push_back(atIndex(i, [&] {
      if (!e.is_string()) wrongType("a string", e);
      // No id is passed, so each line takes a fresh one. The first bad line ends the whole list.
      auto rule = parseRuleLine(e.get_string());
      if (!rule) throw ReadFailure{std::move(rule.error())};
      return *rule;
    }));
    ++i;
  }
  return out;
}

List<std::string> readObjectKeys(const json::value& v, const JsonContext&) {
  if (!v.is_object()) wrongType("an object", v);
  std::vector<std::string> keys;
  for (const auto& kv : v.get_object()) keys.emplace_back(kv.key());
  return keys;
}

}  // namespace detail

Expected<ProxyGroup> proxyGroupFromJson(const json::value& v) {
  try {
    return readProxyGroup(v, {});
  } catch (detail::ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

Expected<VexloConfig> vexloConfigFromJson(const json::value& v) { return fromJson<VexloConfig>(v); }

namespace {

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool isLogical(RuleAction a) {
  return a == RuleAction::AND || a == RuleAction::OR || a == RuleAction::NOT || a == RuleAction::SUB_RULE;
}

}  // namespace

bool ruleActionSupportsNoResolve(RuleAction a) {
  switch (a) {
    case RuleAction::GEOIP:
    case RuleAction::IP_ASN:
    case RuleAction::SRC_IP_ASN:
    case RuleAction::IP_CIDR:
    case RuleAction::IP_CIDR6:
    case RuleAction::IP_SUFFIX:
    case RuleAction::RULE_SET:
      return true;
    default:
      return false;
  }
}

Expected<Rule> parseRuleLine(std::string_view text, std::optional<std::int64_t> id) {
  Rule rule;
  // Runs only on the successful exits, so a rejected line uses up no id.
  auto withId = [&]() -> Expected<Rule> {
    if (id) return rule.copyWith(&Rule::id, *id);
    auto fresh = nextSnowflakeId();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return rule.copyWith(&Rule::id, *fresh);
  };
  if (text.empty()) {
    rule.ruleTarget = "DIRECT";
    return withId();
  }
  // Options are recognised before trimming, as the kernel writes them.
  std::vector<std::string> parts;
  // Options and empty parts never reach `parts`: "DOMAIN-SUFFIX,example.com,Proxy,no-resolve"
  // leaves three entries, so the last one is the target.
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (part == "no-resolve")
      rule.noResolve = true;
    else if (part == "src")
      rule.src = true;
    else if (!part.empty())
      parts.emplace_back(trimmed(part));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() < 2)
    return std::unexpected(
        ReadError{ReadError::Kind::invalidArgument, "Invalid rule: " + std::string(text), {}});
  for (RuleAction a : enumValues<RuleAction>()) {
    if (ruleKeyword(a) == parts.front()) {
      rule.ruleAction = a;
      break;
    }
  }
  if (rule.ruleAction == RuleAction::SUB_RULE)
    rule.subRule = parts.back();
  else
    rule.ruleTarget = parts.back();
  if (isLogical(rule.ruleAction)) {
    // The payload of a logical line holds commas of its own: it is everything between the keyword and the target.
    const auto first = text.find(',');
    const auto last = text.rfind(',');
    // "AND,((DOMAIN,a.com),(NETWORK,UDP)),Proxy" gives "((DOMAIN,a.com),(NETWORK,UDP))". With a
    // single comma first equals last, and the length is set to 0 because last - first - 1 would
    // wrap around.
    rule.content = std::string(trimmed(text.substr(first + 1, last > first ? last - first - 1 : 0)));
    rule.noResolve = rule.src = false;
  } else if (rule.ruleAction == RuleAction::RULE_SET) {
    rule.ruleProvider = parts[1];
  } else {
    rule.content = parts[1];
  }
  return withId();
}

std::string ruleToText(const Rule& rule) {
  std::string out = ruleKeyword(rule.ruleAction);
  const auto& payload = rule.ruleAction == RuleAction::RULE_SET ? rule.ruleProvider : rule.content;
  if (payload && !payload->empty()) out += "," + *payload;
  const auto& target = rule.ruleAction == RuleAction::SUB_RULE ? rule.subRule : rule.ruleTarget;
  if (target && !target->empty()) out += "," + *target;
  if (ruleActionSupportsNoResolve(rule.ruleAction)) {
    if (rule.src) out += ",src";
    if (rule.noResolve) out += ",no-resolve";
  }
  return out;
}

}  // namespace tarvolen::models
