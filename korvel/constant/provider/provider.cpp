#include "korvel/constant/provider/provider.h"

#include <array>
#include <string>

namespace korvel::constant::provider {
namespace {

template <class E, size_t N>
std::string_view lookup(E v, const std::array<std::string_view, N>& texts) {
  auto i = static_cast<int64_t>(v);
  if (i < 0 || i >= static_cast<int64_t>(N)) return "Unknown";
  return texts[static_cast<size_t>(i)];
}

constexpr std::array<std::string_view, 2> providerTexts = {"Proxy", "Rule"};
constexpr std::array<std::string_view, 4> vehicleTexts = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<std::string_view, 3> behaviorTexts = {"Domain", "IPCIDR", "Classical"};
constexpr std::array<std::string_view, 3> formatTexts = {"YamlRule", "TextRule", "MrsRule"};

}  // namespace

std::string_view String(ProviderType t) { return lookup(t, providerTexts); }
std::string_view String(VehicleType t) { return lookup(t, vehicleTexts); }
std::string_view String(RuleBehavior b) { return lookup(b, behaviorTexts); }
std::string_view String(RuleFormat f) { return lookup(f, formatTexts); }

uint8_t Byte(RuleBehavior b) {
  auto i = static_cast<int64_t>(b);
  return i >= 0 && i <= 2 ? static_cast<uint8_t>(i) : 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view s) {
  if (s == "domain") return RuleBehavior::Domain;
  if (s == "ipcidr") return RuleBehavior::IPCIDR;
  if (s == "classical") return RuleBehavior::Classical;
  return Fail("unsupported behavior type: " + std::string(s));
}

Result<RuleFormat> ParseRuleFormat(std::string_view s) {
  if (s.empty() || s == "yaml") return RuleFormat::YamlRule;
  if (s == "text") return RuleFormat::TextRule;
  if (s == "mrs") return RuleFormat::MrsRule;
  return Fail("unsupported format type: " + std::string(s));
}

}  // namespace korvel::constant::provider
