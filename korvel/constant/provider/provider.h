// The kinds, content sources, entry behaviours and file formats of providers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::constant::provider {

// Each enum ends in Count, not a value but how many there are, which sizes its table of texts.
enum class ProviderType : int64_t { Proxy, Rule, Count };
inline constexpr size_t kProviderTypeCount = static_cast<size_t>(ProviderType::Count);
// "Proxy", "Rule"; "Unknown" outside the table.
std::string_view String(ProviderType t);

enum class VehicleType : int64_t { File, HTTP, Compatible, Inline, Count };
inline constexpr size_t kVehicleTypeCount = static_cast<size_t>(VehicleType::Count);
// "File", "HTTP", "Compatible", "Inline"; "Unknown" outside the table.
std::string_view String(VehicleType t);

enum class RuleBehavior : int64_t { Domain, IPCIDR, Classical, Count };
inline constexpr size_t kRuleBehaviorCount = static_cast<size_t>(RuleBehavior::Count);
// "Domain", "IPCIDR", "Classical"; "Unknown" outside the table.
std::string_view String(RuleBehavior b);
// The one-byte code of binary rule sets: 0, 1, 2, and 255 for any other value.
uint8_t Byte(RuleBehavior b);
// "domain", "ipcidr", "classical", case-sensitively; else "unsupported behavior type: <s>".
Result<RuleBehavior> ParseBehavior(std::string_view s);

enum class RuleFormat : int64_t { YamlRule, TextRule, MrsRule, Count };
inline constexpr size_t kRuleFormatCount = static_cast<size_t>(RuleFormat::Count);
// "YamlRule", "TextRule", "MrsRule"; "Unknown" outside the table.
std::string_view String(RuleFormat f);
// "" and "yaml", "text", "mrs", case-sensitively; else "unsupported format type: <s>".
Result<RuleFormat> ParseRuleFormat(std::string_view s);

}  // namespace korvel::constant::provider
