/*
 * Works out what a rule's row displays, its target, payload, colour and validity, from the rule,
 * the theme and the caller's check, without keeping state.
 */
#include "app/editors/rules/rule_rows.h"

#include <algorithm>
#include <cctype>

#include "app/ui_kit/color/blend.h"

namespace tarvolen::editors {

using models::RuleAction;

RuleTargetStyle ruleTargetStyle(const models::Rule& rule, bool matchIsBuiltIn, const RuleCheck& isInvalid,
                                const RuleThemeColours& theme) {
  const color::Argb accent = theme.tertiary.value_or(theme.secondary);
  // A SUB_RULE skips the built-in names, so its style comes from the check whatever its target
  // says.
  if (rule.ruleAction != RuleAction::SUB_RULE) {
    std::string t = rule.ruleTarget.value_or("");
    // Case is ignored, so "direct" counts as DIRECT. toupper takes an unsigned char because a
    // negative value, from a non-ASCII byte, would be undefined.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (t == "DIRECT") return {false, color::harmonizeColor(kDirectGreen, theme.primary)};
    if (t == "REJECT") return {false, color::harmonizeColor(kRejectOrange, theme.primary)};
    if (matchIsBuiltIn && t == "MATCH") return {false, accent};
  }
  const bool invalid = isInvalid ? isInvalid(rule) : true;
  return {invalid, invalid ? theme.error : accent};
}

std::optional<std::string> shownRuleTarget(const models::Rule& rule) {
  return rule.ruleAction == RuleAction::SUB_RULE ? rule.subRule : rule.ruleTarget;
}

std::string shownRulePayload(const models::Rule& rule) {
  return (rule.ruleAction == RuleAction::RULE_SET ? rule.ruleProvider : rule.content).value_or("");
}

}  // namespace tarvolen::editors
