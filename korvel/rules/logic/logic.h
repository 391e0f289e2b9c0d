// The rules that combine other rules: AND, OR, NOT, and SUB-RULE, which hands a connection to a named set of
// rules when its condition holds. Nested lines are built by the parse function they are given.
#pragma once

#include <mutex>

#include "korvel/rules/common/base.h"

namespace korvel::rules::logic {

using common::MatchResult;
using common::MetadataPtr;
using common::ParseRuleFunc;
using common::RuleMatchHelper;
using common::RulePtr;
using common::SubRulesPtr;
template <class T>
using Task = common::Task<T>;

// The byte positions of a "(" and its ")".
struct Range {
  size_t start = 0;
  size_t end = 0;
};
// Whether r lies strictly inside outer.
inline bool containRange(const Range& outer, const Range& r) { return r.start > outer.start && r.end < outer.end; }

class Logic final : public common::Base {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType tp, SubRulesPtr subRules)
      : payload_(std::move(payload)), adapter_(std::move(adapter)), ruleType_(tp), subRules_(std::move(subRules)) {}

  std::string Adapter() const override { return adapter_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  // AND, OR and NOT give a form built from their rules, e.g. "((Domain,a.test) && (Network,tcp))".
  std::string Payload() const override;
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return ruleType_; }

  const std::vector<RulePtr>& Rules() const { return rules_; }
  // SUB-RULE only: whether the condition holds (the set is not consulted).
  bool ConditionMatch(const MetadataPtr& m, const RuleMatchHelper& h) const;

  // Cuts the bracketed payload into its rules, building each at depth + 1.
  Task<Error> parsePayload(std::string payload, ParseRuleFunc parse, int depth);

 private:
  mutable std::string payload_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::vector<RulePtr> rules_;
  // Not owned: the sets hold SUB-RULE rules themselves, and an owning reference would keep them alive for ever.
  std::weak_ptr<common::SubRulesMap> subRules_;
  mutable std::once_flag payloadOnce_;
};

// depth: how deep this line sits inside other logic rules (0 at the top); past kMaxNesting the line fails.
Task<Result<RulePtr>> NewAND(std::string payload, std::string adapter, ParseRuleFunc parse, int depth = 0);
Task<Result<RulePtr>> NewOR(std::string payload, std::string adapter, ParseRuleFunc parse, int depth = 0);
Task<Result<RulePtr>> NewNOT(std::string payload, std::string adapter, ParseRuleFunc parse, int depth = 0);
Task<Result<RulePtr>> NewSubRule(std::string payload, std::string adapter, SubRulesPtr subRules, ParseRuleFunc parse,
                                 int depth = 0);

// The first rule of the named set that matches, following nested SUB-RULEs and skipping PASS-RULE targets; no
// match past kMaxNesting sets deep.
MatchResult matchSubRules(const MetadataPtr& m, const RuleMatchHelper& h, std::string_view name,
                          const common::SubRulesMap& subRules, int depth = 0);

}  // namespace korvel::rules::logic
