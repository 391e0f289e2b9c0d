// How a rule row shows its target: the built-in targets in their harmonised colours and never invalid, any other
// target judged by the list's check.
#pragma once

#include <functional>
#include <optional>

#include "app/models/profile.h"
#include "app/ui_kit/color/hct.h"

namespace tarvolen::editors {

inline constexpr color::Argb kDirectGreen = 0xFF4CAF50;
inline constexpr color::Argb kRejectOrange = 0xFFFF9800;

struct RuleThemeColours {
  color::Argb primary = 0;
  std::optional<color::Argb> tertiary;
  color::Argb secondary = 0;
  color::Argb error = 0;
};

struct RuleTargetStyle {
  bool invalid = false;
  color::Argb colour = 0;
  friend bool operator==(const RuleTargetStyle&, const RuleTargetStyle&) = default;
};

using RuleCheck = std::function<bool(const models::Rule&)>;
// `isInvalid` absent: every target but the built-in ones counts as invalid.
RuleTargetStyle ruleTargetStyle(const models::Rule& rule, bool matchIsBuiltIn, const RuleCheck& isInvalid,
                                const RuleThemeColours& theme);
// The target a row shows: the sub-rule of a SUB-RULE rule, else the rule's target.
std::optional<std::string> shownRuleTarget(const models::Rule& rule);
// The payload a row shows: the rule set of a RULE-SET rule, else the content.
std::string shownRulePayload(const models::Rule& rule);

}  // namespace tarvolen::editors
