/*
 * Builds and evaluates the rules that compare one metadata field of a connection with values fixed
 * at construction. The New functions turn the payload text into enum values or a list of names and
 * return an error for text they cannot use, so Match only compares and never parses. A hit carries
 * the rule's target, a miss an empty one. No Match here uses the helper, so testing these rules
 * starts no lookup.
 */
#include "korvel/rules/common/inbound.h"

#include <algorithm>

namespace korvel::rules::common {
namespace {

// The result is a view into s and lives no longer than the caller's text. Blank input returns
// early, which keeps npos out of the length arithmetic.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Cuts at each slash and trims the pieces: "a / b" gives "a" and "b". One empty piece fails the
// whole payload, so a returned list holds at least one name.
Result<std::vector<std::string>> splitNames(std::string_view payload, const char* emptyText) {
  std::vector<std::string> out;
  for (size_t pos = 0;;) {
    size_t slash = payload.find('/', pos);
    auto part = trim(payload.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (part.empty()) return Fail(emptyText);
    out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    // After a trailing slash pos equals the payload's size, where substr still yields an empty
    // view, so "a/" is refused on the next round.
    pos = slash + 1;
  }
  return out;
}

}  // namespace

MatchResult NetworkType::Match(const MetadataPtr& m, const RuleMatchHelper&) const {
  if (m->NetWork != network_) return {false, {}};
  return {true, target_};
}

Result<RulePtr> NewNetworkType(std::string_view payload, std::string target) {
  auto u = Upper(payload);
  if (u == "TCP") return std::make_shared<NetworkType>(constant::NetWork::TCP, std::move(target));
  if (u == "UDP") return std::make_shared<NetworkType>(constant::NetWork::UDP, std::move(target));
  return Fail("unsupported network type, only TCP/UDP");
}

MatchResult InType::Match(const MetadataPtr& m, const RuleMatchHelper&) const {
  if (std::find(types_.begin(), types_.end(), m->Type) == types_.end()) return {false, {}};
  return {true, target_};
}

Result<RulePtr> NewInType(std::string_view payload, std::string target) {
  auto names = splitNames(payload, "in type couldn't be empty");
  if (!names) return Fail(names.error());
  std::vector<constant::Type> types;
  for (auto& n : *names) {
    n = Upper(n);
    // SOCKS stands for both protocol versions and adds two entries, so it is handled before
    // ParseType.
    if (n == "SOCKS") {
      types.push_back(constant::Type::SOCKS4);
      types.push_back(constant::Type::SOCKS5);
      continue;
    }
    auto t = constant::ParseType(n);
    if (!t) return Fail(t.error());
    types.push_back(*t);
  }
  return std::make_shared<InType>(std::move(types), Upper(payload), std::move(target));
}

MatchResult InNamed::Match(const MetadataPtr& m, const RuleMatchHelper&) const {
  // The comparison below is exact, so case counts here, unlike in the type and network payloads.
  const std::string& v = tp_ == constant::RuleType::InUser ? m->InUser : m->InName;
  if (std::find(names_.begin(), names_.end(), v) == names_.end()) return {false, {}};
  return {true, target_};
}

Result<RulePtr> NewInUser(std::string_view payload, std::string target) {
  auto names = splitNames(payload, "in user couldn't be empty");
  if (!names) return Fail(names.error());
  return std::make_shared<InNamed>(constant::RuleType::InUser, std::move(*names), std::string(payload),
                                   std::move(target));
}

Result<RulePtr> NewInName(std::string_view payload, std::string target) {
  auto names = splitNames(payload, "in name couldn't be empty");
  if (!names) return Fail(names.error());
  return std::make_shared<InNamed>(constant::RuleType::InName, std::move(*names), std::string(payload),
                                   std::move(target));
}

RulePtr NewMatch(std::string target) { return std::make_shared<MatchAll>(std::move(target)); }

Result<RulePtr> NewUid(std::string_view, std::string) { return Fail("uid rule not support this platform"); }

}  // namespace korvel::rules::common
