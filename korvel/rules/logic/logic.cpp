/*
 * Builds the rules that combine other rules and evaluates them against a connection. Each
 * constructor goes through newLogic, which creates the Logic object, has parsePayload cut the
 * payload into its top-level brackets and checks the number of rules found. The text of each
 * bracket goes to the given parse function, which may come back here for a nested logic line, with
 * depth bounding the recursion. Matching stops at the first rule that settles the answer; a
 * SUB-RULE whose condition holds goes on into matchSubRules.
 */
#include "korvel/rules/logic/logic.h"

#include <algorithm>
#include <atomic>

#include "korvel/common/base/format.h"
#include "korvel/log/log.h"

namespace korvel::rules::logic {
namespace {

using constant::RuleType;

bool pending(const RuleMatchHelper& h) { return h.Pending && h.Pending(); }

// The bracket ranges of payload, sorted by start.
Result<std::vector<Range>> format(std::string_view payload) {
  // Holds the positions of brackets still open, so a ')' pairs with the latest '('. Ranges
  // therefore arrive in closing order: "((a),(b))" gives {1,3}, {5,7}, {0,8}, and the sort moves
  // {0,8} to the front.
  std::vector<size_t> open;
  std::vector<Range> ranges;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
    } else if (payload[i] == ')') {
      // Brackets are counted wherever they stand, so an unpaired one inside a nested payload, such
      // as a regular expression, fails the whole line.
      if (open.empty()) return Fail("missing '('");
      ranges.push_back({open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return Fail("format error is missing )");
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

// The top-level ranges: not the one spanning the whole payload, none inside another. Brackets nest, so a range
// can only lie inside the last one selected.
std::vector<Range> findSubRuleRange(std::string_view payload, const std::vector<Range>& ranges) {
  std::vector<Range> out;
  for (const auto& r : ranges) {
    if (r.start == 0 && r.end == payload.size() - 1) continue;
    if (!out.empty() && containRange(out.back(), r)) continue;
    out.push_back(r);
  }
  return out;
}

Task<Result<RulePtr>> payloadToRule(std::string text, ParseRuleFunc parse, int depth) {
  auto line = common::ParseRulePayload(text, false);
  if (line.Type.empty()) co_return Fail(Sprintf("[%s] format is error", text));
  // A nested line gets an empty target and no sub-rule sets, because the enclosing rule asks just
  // whether it matches. SUB-RULE could not find its set under those terms.
  if (line.Type == "MATCH" || line.Type == "SUB-RULE")
    co_return Fail(Sprintf("unsupported rule type [%s] on logic rule", line.Type));
  auto op = parse(std::move(line.Type), std::move(line.Payload), "", std::move(line.Params), nullptr, depth);
  co_return co_await std::move(op);
}

Task<Result<RulePtr>> newLogic(std::string payload, std::string adapter, RuleType tp, SubRulesPtr subRules,
                               ParseRuleFunc parse, int depth) {
  auto l = std::make_shared<Logic>(payload, std::move(adapter), tp, std::move(subRules));
  // The object above already has its copy of the payload, so Payload() shows the text without
  // these extra brackets. They are needed because findSubRuleRange drops a range spanning
  // everything: "(NETWORK,tcp)" alone would yield no rule, "((NETWORK,tcp))" yields one.
  if (tp == RuleType::SubRules) payload = "(" + payload + ")";
  auto op = l->parsePayload(std::move(payload), std::move(parse), depth);
  if (auto e = co_await std::move(op)) co_return Fail(e);
  size_t n = l->Rules().size();
  if (tp == RuleType::NOT && n != 1) co_return Fail("not rule must contain one rule");
  if (tp == RuleType::SubRules && n != 1) co_return Fail("Sub-Rule rule must contain one rule");
  RulePtr r = l;
  co_return r;
}

}  // namespace

Task<Error> Logic::parsePayload(std::string payload, ParseRuleFunc parse, int depth) {
  // Checked before any cutting, so that lines nested through the parse function end in an error
  // instead of ever deeper recursion.
  if (depth >= common::kMaxNesting)
    co_return Error(Sprintf("logic rules nest deeper than %d levels", common::kMaxNesting));
  // The first and last bracket need not be a pair: "(a),(b)" passes and gives two rules. "()"
  // passes too and gives none, which NOT and SUB-RULE then refuse by their count.
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') co_return Error("payload format error");
  auto ranges = format(payload);
  if (!ranges) co_return ranges.error();
  for (const auto& r : findSubRuleRange(payload, *ranges)) {
    // Takes the text between the brackets: in "((A,x))" the range {1,5} gives three bytes from
    // position 2, "A,x".
    auto op = payloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse, depth + 1);
    auto rule = co_await std::move(op);
    if (!rule) co_return rule.error();
    rules_.push_back(std::move(*rule));
  }
  co_return Error();
}

bool Logic::ConditionMatch(const MetadataPtr& m, const RuleMatchHelper& h) const {
  return !rules_.empty() && rules_[0]->Match(m, h).first;
}

MatchResult Logic::Match(const MetadataPtr& m, const RuleMatchHelper& h) const {
  switch (ruleType_) {
    case RuleType::AND:
      for (const auto& r : rules_)
        if (!r->Match(m, h).first) return {false, {}};
      return {true, adapter_};
    case RuleType::OR:
      for (const auto& r : rules_) {
        if (r->Match(m, h).first) return {true, adapter_};
        // The walk matches this rule again once the lookup it asked for has run.
        if (pending(h)) return {false, {}};
      }
      return {false, {}};
    case RuleType::NOT:
      if (rules_.size() != 1 || rules_[0]->Match(m, h).first) return {false, {}};
      return {true, adapter_};
    case RuleType::SubRules: {
      // The lock keeps the sets alive for the whole walk. Once their owner has released them, the
      // rule matches nothing.
      auto sets = subRules_.lock();
      if (!sets || !ConditionMatch(m, h)) return {false, {}};
      // For SUB-RULE adapter_ is the name of the set to walk, and the target returned comes from
      // the rule that matched there.
      return matchSubRules(m, h, adapter_, *sets);
    }
    default:
      return {false, {}};
  }
}

std::string Logic::Payload() const {
  if (ruleType_ == RuleType::SubRules) return payload_;
  // The text is built on the first call and kept, so Payload() must not be called until
  // parsePayload has filled rules_. call_once also makes concurrent first callers wait for the one
  // build.
  std::call_once(payloadOnce_, [this] {
    auto item = [](const RulePtr& r) { return "(" + std::string(constant::String(r->RuleType())) + "," + r->Payload() + ")"; };
    if (ruleType_ == RuleType::NOT) {
      payload_ = "(!" + (rules_.empty() ? std::string() : item(rules_[0])) + ")";
      return;
    }
    std::string sep = ruleType_ == RuleType::AND ? " && " : " || ";
    std::string out = "(";
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (i) out += sep;
      out += item(rules_[i]);
    }
    payload_ = out + ")";
  });
  return payload_;
}

// Names are collected through nested logic rules and may repeat. A SUB-RULE reports those of its
// condition, not those of the set it leads to.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    auto names = r->ProviderNames();
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

MatchResult matchSubRules(const MetadataPtr& m, const RuleMatchHelper& h, std::string_view name,
                          const common::SubRulesMap& subRules, int depth) {
  if (depth >= common::kMaxNesting) {
    // Sets that name each other in a circle end here; said once, not for every connection.
    static std::atomic<bool> logged{false};
    // exchange returns the earlier value, so of several threads arriving together one logs.
    if (!logged.exchange(true))
      log::Warnln("[Rule] sub-rule set %s lies more than %d sets deep; no match", name, common::kMaxNesting);
    return {false, {}};
  }
  auto it = subRules.find(name);
  if (it == subRules.end()) return {false, {}};
  for (const auto& r : it->second) {
    MatchResult res;
    if (r->RuleType() == RuleType::SubRules) {
      // A nested set decides for this one once its condition holds, even when it finds nothing.
      auto* nested = dynamic_cast<const Logic*>(r.get());
      bool cond = nested ? nested->ConditionMatch(m, h) : r->Match(m, h).first;
      if (pending(h)) return {false, {}};
      if (!cond) continue;
      res = matchSubRules(m, h, r->Adapter(), subRules, depth + 1);
    } else {
      res = r->Match(m, h);
      if (pending(h)) return {false, {}};
      if (!res.first) continue;
    }
    // A pass target sends the walk on to the next rule. An unmatched result can get here only from
    // a nested set, and it falls through to the return, ending this set as well.
    if (res.first && (res.second == "PASS-RULE" || (h.CheckPassRule && h.CheckPassRule(res.second)))) continue;
    return res;
  }
  return {false, {}};
}

Task<Result<RulePtr>> NewAND(std::string payload, std::string adapter, ParseRuleFunc parse, int depth) {
  return newLogic(std::move(payload), std::move(adapter), RuleType::AND, nullptr, std::move(parse), depth);
}
Task<Result<RulePtr>> NewOR(std::string payload, std::string adapter, ParseRuleFunc parse, int depth) {
  return newLogic(std::move(payload), std::move(adapter), RuleType::OR, nullptr, std::move(parse), depth);
}
Task<Result<RulePtr>> NewNOT(std::string payload, std::string adapter, ParseRuleFunc parse, int depth) {
  return newLogic(std::move(payload), std::move(adapter), RuleType::NOT, nullptr, std::move(parse), depth);
}
// The rule keeps a weak reference to subRules, so the caller must keep the map owned elsewhere for
// as long as the rule is to match.
Task<Result<RulePtr>> NewSubRule(std::string payload, std::string adapter, SubRulesPtr subRules, ParseRuleFunc parse,
                                 int depth) {
  return newLogic(std::move(payload), std::move(adapter), RuleType::SubRules, std::move(subRules), std::move(parse),
                  depth);
}

}  // namespace korvel::rules::logic
