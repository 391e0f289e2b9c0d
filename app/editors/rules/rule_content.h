// The rule vocabulary of the rule dialog: the types a user may pick, their labels and examples, and the content
// check (CIDR masks, and the characters the kernel's rule line cannot carry).
#pragma once

#include <vector>

#include <QString>

#include "app/models/enums.h"

namespace tarvolen::editors {

enum class RuleContentValidation { valid, empty, cidrMaskMissing, cidrInvalid, forbiddenCharacters };

inline constexpr int kRuleContentMaxLength = 1024;

// Every type in declaration order but MATCH, RULE-SET and SUB-RULE.
std::vector<models::RuleAction> plainRuleActions();
// "Match domain suffix (DOMAIN-SUFFIX)".
QString ruleActionLabel(models::RuleAction type);
QString ruleActionDescription(models::RuleAction type);
// The content field's hint for the type.
QString ruleContentExample(models::RuleAction type);
// Whether the kernel keeps commas inside this type's payload (its logic and regular-expression types).
bool ruleContentTakesCommas(models::RuleAction type);

// Blank → empty; for IP-CIDR, IP-CIDR6 and SRC-IP-CIDR an address and a mask in range; a comma (outside the types
// that take them) or any control or line-separator character → forbiddenCharacters: the kernel would read the
// rest as the target, or a payload that never matches.
RuleContentValidation validateRuleContent(models::RuleAction type, const QString& text);
// The text shown under the field, or "" for valid.
QString ruleContentErrorText(RuleContentValidation v);

}  // namespace tarvolen::editors
