/*
 * Translates provider enums to display texts and configuration words to enums. Each String
 * overload reads a constant table whose row order is checked at compile time, while the parsers
 * compare against separate lower-case words. The two spellings are therefore not interchangeable:
 * String gives "Domain", which ParseBehavior refuses.
 */
#include "korvel/constant/provider/provider.h"

#include <array>
#include <string>

#include "korvel/constant/enum_table.h"

namespace korvel::constant::provider {
namespace {

constexpr std::array<Named<ProviderType>, kProviderTypeCount> providerTexts{{
    {ProviderType::Proxy, "Proxy"},
    {ProviderType::Rule, "Rule"},
}};
// Rows must follow the enum, so adding or moving a value means changing the table as well, or the
// build stops here.
static_assert(InEnumOrder(providerTexts), "one text per provider type, in the enum's order");

constexpr std::array<Named<VehicleType>, kVehicleTypeCount> vehicleTexts{{
    {VehicleType::File, "File"},
    {VehicleType::HTTP, "HTTP"},
    {VehicleType::Compatible, "Compatible"},
    {VehicleType::Inline, "Inline"},
}};
static_assert(InEnumOrder(vehicleTexts), "one text per vehicle type, in the enum's order");

constexpr std::array<Named<RuleBehavior>, kRuleBehaviorCount> behaviorTexts{{
    {RuleBehavior::Domain, "Domain"},
    {RuleBehavior::IPCIDR, "IPCIDR"},
    {RuleBehavior::Classical, "Classical"},
}};
static_assert(InEnumOrder(behaviorTexts), "one text per rule behavior, in the enum's order");

constexpr std::array<Named<RuleFormat>, kRuleFormatCount> formatTexts{{
    {RuleFormat::YamlRule, "YamlRule"},
    {RuleFormat::TextRule, "TextRule"},
    {RuleFormat::MrsRule, "MrsRule"},
}};
static_assert(InEnumOrder(formatTexts), "one text per rule format, in the enum's order");

}  // namespace

std::string_view String(ProviderType t) { return TextOf(t, providerTexts, "Unknown"); }
std::string_view String(VehicleType t) { return TextOf(t, vehicleTexts, "Unknown"); }
std::string_view String(RuleBehavior b) { return TextOf(b, behaviorTexts, "Unknown"); }
std::string_view String(RuleFormat f) { return TextOf(f, formatTexts, "Unknown"); }

uint8_t Byte(RuleBehavior b) {
  // Compared at full width, because narrowing first would turn 256 into 0, the code of Domain.
  auto i = static_cast<int64_t>(b);
  // The bound is written out, so a behavior added after Classical gets 255 until it is raised.
  return i >= 0 && i <= 2 ? static_cast<uint8_t>(i) : 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view s) {
  if (s == "domain") return RuleBehavior::Domain;
  if (s == "ipcidr") return RuleBehavior::IPCIDR;
  if (s == "classical") return RuleBehavior::Classical;
  return Fail("unsupported behavior type: " + std::string(s));
}

Result<RuleFormat> ParseRuleFormat(std::string_view s) {
  // A missing format means YAML, but only the exact word is accepted otherwise: "yml" and "YAML"
  // fail.
  if (s.empty() || s == "yaml") return RuleFormat::YamlRule;
  if (s == "text") return RuleFormat::TextRule;
  if (s == "mrs") return RuleFormat::MrsRule;
  return Fail("unsupported format type: " + std::string(s));
}

}  // namespace korvel::constant::provider
