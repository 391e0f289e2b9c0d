// The binary rule-set format: a Zstandard stream of a short header (magic, behavior byte, entry count, extra
// data) followed by the set's own binary form. Only domain and ipcidr sets can be stored this way.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvel/rules/provider/strategy.h"

namespace korvel::rules::provider {

// The most bytes a binary rule set may unpack to, header and extra data included.
inline constexpr int64_t kMaxMrsContent = int64_t{256} << 20;

// Fills the freshly reset strategy from a binary rule set. A classical strategy fails with "invalid format".
Result<StrategyPtr> rulesMrsParse(std::span<const uint8_t> content, StrategyPtr strategy);

// The unpacked file of a finished domain or ipcidr strategy: header, extraLen zero bytes of extra data, body.
Result<std::vector<uint8_t>> MrsPlain(const ruleStrategy& s, int64_t extraLen = 0);
// The same, Zstandard-compressed: a file the reader takes.
Result<std::vector<uint8_t>> WriteMrs(const ruleStrategy& s);

}  // namespace korvel::rules::provider
