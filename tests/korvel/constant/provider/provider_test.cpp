/*
 * Checks the provider enumerations: their texts, the byte value of a rule behavior, and the
 * parsers that turn configuration words into values or an error quoting the word. The parsers
 * match letter case exactly, and their words differ from the texts String returns.
 */
#include <gtest/gtest.h>

#include "korvel/constant/provider/provider.h"

namespace korvel::constant::provider {
namespace {

TEST(ProviderEnums, Texts) {
  EXPECT_EQ(String(ProviderType::Rule), "Rule");
  EXPECT_EQ(String(static_cast<ProviderType>(2)), "Unknown");
  EXPECT_EQ(String(VehicleType::Inline), "Inline");
  EXPECT_EQ(String(static_cast<VehicleType>(-1)), "Unknown");
  EXPECT_EQ(String(RuleFormat::MrsRule), "MrsRule");
  EXPECT_EQ(String(static_cast<RuleFormat>(3)), "Unknown");
  EXPECT_EQ(String(RuleBehavior::IPCIDR), "IPCIDR");
  EXPECT_EQ(Byte(RuleBehavior::Classical), 2);
  // Byte marks a value with no name as 255 instead of passing on its low byte, so 5 does not come
  // out as 5.
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(5)), 255);
  EXPECT_EQ(String(static_cast<RuleBehavior>(5)), "Unknown");
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(-1)), 255);
}

TEST(ProviderEnums, Parsers) {
  EXPECT_EQ(ParseBehavior("domain").value(), RuleBehavior::Domain);
  EXPECT_EQ(ParseBehavior("ipcidr").value(), RuleBehavior::IPCIDR);
  EXPECT_EQ(ParseBehavior("classical").value(), RuleBehavior::Classical);
  EXPECT_EQ(ParseBehavior("Domain").error().Text(), "unsupported behavior type: Domain");

  // An absent format means YAML, but that default covers empty text alone: "YAML" in capitals is
  // an error.
  EXPECT_EQ(ParseRuleFormat("").value(), RuleFormat::YamlRule);
  EXPECT_EQ(ParseRuleFormat("yaml").value(), RuleFormat::YamlRule);
  EXPECT_EQ(ParseRuleFormat("text").value(), RuleFormat::TextRule);
  EXPECT_EQ(ParseRuleFormat("mrs").value(), RuleFormat::MrsRule);
  EXPECT_EQ(ParseRuleFormat("YAML").error().Text(), "unsupported format type: YAML");
}

}  // namespace
}  // namespace korvel::constant::provider
