// Filling a strategy from a rule-set content (YAML list, plain text lines or the binary format) or from the
// lines written in the configuration.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "korvel/rules/provider/strategy.h"

namespace korvel::rules::provider {

// Content errors: "file must have a `payload` field" (YAML without a list head whose last line has no line
// feed), "invalid format", or the binary reader's. Single refused entries are only logged.
Result<StrategyPtr> rulesParse(std::span<const uint8_t> content, StrategyPtr strategy, cp::RuleFormat format);
// Every non-empty line as it is.
StrategyPtr rulesParseInline(const std::vector<std::string>& lines, StrategyPtr strategy);

}  // namespace korvel::rules::provider
