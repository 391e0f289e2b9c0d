// ParseRule: one rule object from the parts of a rule line, by its type keyword. Logic rules get it as the
// parse function of their nested lines.
#pragma once

#include <optional>

#include "korvel/rules/common/base.h"

namespace korvel::rules {

using common::ParseRulePayload;
using common::RulePayload;
using common::SubRulesMap;
using common::SubRulesPtr;

// A line keyword and the rule type it builds (IP-CIDR6 is a second keyword of IPCIDR), in the enum's order.
struct RuleKeyword {
  std::string_view keyword;
  constant::RuleType type;
};
std::vector<RuleKeyword> RuleKeywords();

// tp must be upper case, as ParseRulePayload gives it. Errors: "missing subsequent parameters: %s",
// "unsupported rule type: %s", or the kind's own. depth: how deep the line sits inside logic rules.
common::Task<Result<constant::RulePtr>> ParseRule(std::string tp, std::string payload, std::string target,
                                                  std::vector<std::string> params, SubRulesPtr subRules,
                                                  int depth = 0);

// ParseRule as a plain call for the lines that wait for nothing: kinds that load no geodata and hold no nested
// lines, and the refused ones. None for the others, whose parts are then left as they were for ParseRule.
std::optional<Result<constant::RulePtr>> TryParseRuleNow(std::string& tp, std::string& payload, std::string& target,
                                                         std::vector<std::string>& params);

}  // namespace korvel::rules
