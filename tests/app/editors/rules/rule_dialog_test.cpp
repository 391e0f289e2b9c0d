// The rule dialog's checks and the rule it gives back, the content rules per type, the policy list, the order
// keys between two neighbours and the rows' target colours.
#include <optional>
#include <string>
#include <vector>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/database/order_keys.h"
#include "app/editors/rules/rule_content.h"
#include "app/editors/rules/rule_dialog_state.h"
#include "app/editors/rules/rule_rows.h"
#include "app/ui_kit/color/blend.h"
#include "app/ui_kit/color/hct.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::editors {
namespace {

using models::Rule;
using models::RuleAction;
using V = RuleContentValidation;

// Content and target may be absent here, unlike an empty text: a MATCH rule has no content and a
// SUB_RULE no target.
Rule rule(std::int64_t id, RuleAction type, std::optional<std::string> content, std::optional<std::string> target) {
  Rule r;
  r.id = id;
  r.ruleAction = type;
  r.content = std::move(content);
  r.ruleTarget = std::move(target);
  return r;
}

TEST(RuleContent, EdgeCases) {
  struct Case {
    RuleAction type;
    QString text;
    V expected;
  } cases[] = {
      {RuleAction::DOMAIN, "", V::empty},
      {RuleAction::DOMAIN, "   ", V::empty},
      {RuleAction::DOMAIN, "example.com", V::valid},
      {RuleAction::DOMAIN_SUFFIX, " example.com ", V::valid},
      {RuleAction::DOMAIN_SUFFIX, "a.com,REJECT", V::forbiddenCharacters},
      {RuleAction::DOMAIN_SUFFIX, "a.com\nb.com", V::forbiddenCharacters},
      {RuleAction::DOMAIN_SUFFIX, "a.com\r", V::forbiddenCharacters},
      {RuleAction::DOMAIN_SUFFIX, QString("a.com") + QChar(0x2028), V::forbiddenCharacters},
      {RuleAction::DOMAIN_SUFFIX, QString("a") + QChar(0) + "b", V::forbiddenCharacters},
      {RuleAction::DOMAIN_KEYWORD, "a\tb", V::forbiddenCharacters},
      {RuleAction::DOMAIN_REGEX, "^a{1,3}\\.com$", V::valid},
      {RuleAction::PROCESS_NAME_REGEX, "a{1,2}", V::valid},
      {RuleAction::DOMAIN_REGEX, "a\nb", V::forbiddenCharacters},
      {RuleAction::IP_CIDR, "192.168.1.0/24", V::valid},
      {RuleAction::IP_CIDR, "192.168.1.0", V::cidrMaskMissing},
      {RuleAction::IP_CIDR, "192.168.1.0/", V::cidrMaskMissing},
      {RuleAction::IP_CIDR, "192.168.1.0/33", V::cidrInvalid},
      {RuleAction::IP_CIDR, "192.168.1.0/-1", V::cidrInvalid},
      {RuleAction::IP_CIDR, "300.1.1.1/8", V::cidrInvalid},
      {RuleAction::IP_CIDR, "1.1.1.1/0", V::valid},
      {RuleAction::IP_CIDR, "1.1.1.1/32", V::valid},
      {RuleAction::IP_CIDR6, "2001:db8::/32", V::valid},
      {RuleAction::IP_CIDR6, "2001:db8::/129", V::cidrInvalid},
      {RuleAction::IP_CIDR6, "2001:db8::/128", V::valid},
      {RuleAction::SRC_IP_CIDR, "10.0.0.0/8", V::valid},
      {RuleAction::SRC_IP_CIDR, "10.0.0.0/8/1", V::cidrMaskMissing},
      {RuleAction::IP_CIDR, "1.1.1.1/8,no-resolve", V::forbiddenCharacters},
      {RuleAction::GEOIP, "CN", V::valid},
      {RuleAction::DST_PORT, "443", V::valid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validateRuleContent(c.type, c.text), c.expected)
        << models::valueName(c.type) << " " << c.text.toStdString();
  EXPECT_EQ(ruleContentErrorText(V::forbiddenCharacters), "Rule content cannot contain commas or line breaks");
  EXPECT_EQ(ruleContentErrorText(V::empty), "Rule content cannot be empty");
  EXPECT_EQ(ruleContentErrorText(V::cidrMaskMissing), "Enter a valid CIDR, for example 192.168.1.1/32");
  // A valid result has an empty text, so the dialog can use the same call to clear an error.
  EXPECT_EQ(ruleContentErrorText(V::valid), "");
  const auto types = plainRuleActions();
  // These types need more than a plain content text or none at all, so the list offered for a new
  // rule leaves them out.
  for (RuleAction excluded : {RuleAction::MATCH, RuleAction::RULE_SET, RuleAction::SUB_RULE})
    EXPECT_EQ(std::count(types.begin(), types.end(), excluded), 0);
  EXPECT_EQ(types.front(), RuleAction::DOMAIN);
}

// The dialog state reads from the container, so even these tests without a window need the
// providers started.
class RuleDialogTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    startup();
  }
};

TEST_F(RuleDialogTest, ConfirmChecksTheFieldsAndGivesTheRuleBack) {
  // Without a rule the dialog adds one and starts from its defaults, DOMAIN and DIRECT.
  RuleDialogState d(*container_, std::nullopt, std::nullopt);
  QSignalSpy accepted(&d, &RuleDialogState::accepted);
  EXPECT_EQ(d.title(), "Add rule");
  EXPECT_EQ(d.type(), RuleAction::DOMAIN);
  EXPECT_EQ(d.policy(), "DIRECT");
  EXPECT_EQ(d.contentMaxLength(), 1024);

  struct Case {
    const char* what;
    RuleAction type;
    QString content, policy;
    QString contentError, policyError;
  } cases[] = {
      {"empty content", RuleAction::DOMAIN, "", "DIRECT", "Rule content cannot be empty", ""},
      {"empty policy", RuleAction::DOMAIN, "a.com", "  ", "", "Proxy policy cannot be empty"},
      {"both", RuleAction::DOMAIN, " ", "", "Rule content cannot be empty", "Proxy policy cannot be empty"},
      {"comma", RuleAction::DOMAIN_SUFFIX, "a.com,b", "DIRECT", "Rule content cannot contain commas or line breaks",
       ""},
      {"line break", RuleAction::DOMAIN, "a.com\nMATCH", "DIRECT",
       "Rule content cannot contain commas or line breaks", ""},
      {"cidr", RuleAction::IP_CIDR, "10.0.0.1", "REJECT", "Enter a valid CIDR, for example 192.168.1.1/32", ""},
  };
  // One dialog goes through all the cases, so each round also shows that the errors of the round
  // before are gone: "empty policy" expects no content error right after "empty content" set one.
  for (const auto& c : cases) {
    d.setType(c.type);
    d.setContent(c.content);
    d.setPolicy(c.policy);
    EXPECT_FALSE(d.submit()) << c.what;
    EXPECT_EQ(d.contentError(), c.contentError) << c.what;
    EXPECT_EQ(d.policyError(), c.policyError) << c.what;
    // A refused submit must leave no result, or a caller that reads result() after closing would
    // store a rule that failed the checks.
    EXPECT_FALSE(d.result()) << c.what;
  }
  EXPECT_EQ(accepted.count(), 0);
  d.setContent(QString(2000, 'a'));
  EXPECT_EQ(d.content().size(), 1024) << "the field holds at most its length";

  d.setType(RuleAction::IP_CIDR);
  d.setContent("10.0.0.0/8");
  d.setPolicy("Proxy");
  d.setNoResolve(true);
  ASSERT_TRUE(d.submit());
  EXPECT_EQ(accepted.count(), 1);
  ASSERT_TRUE(d.result());
  // A new rule gets its id in the dialog, before anything is stored, and 0 would mean that none
  // was given.
  EXPECT_NE(d.result()->id, 0);
  EXPECT_EQ(d.result()->ruleAction, RuleAction::IP_CIDR);
  EXPECT_EQ(d.result()->content, std::optional<std::string>("10.0.0.0/8"));
  EXPECT_EQ(d.result()->ruleTarget, std::optional<std::string>("Proxy"));
  EXPECT_TRUE(d.result()->noResolve);
  EXPECT_FALSE(d.result()->src);
}

TEST_F(RuleDialogTest, AnEditedRuleKeepsItsIdRuleSetAndSubRule) {
  // The provider and the sub-rule have no part in the content or policy edited here, yet they must
  // come through submit() unchanged, or saving a small edit would drop them.
  Rule r = rule(42, RuleAction::DOMAIN_SUFFIX, "old.com", "REJECT");
  r.ruleProvider = "set";
  r.subRule = "sub";
  r.src = true;
  RuleDialogState d(*container_, r, std::nullopt);
  EXPECT_EQ(d.title(), "Edit rule");
  EXPECT_EQ(d.content(), "old.com");
  EXPECT_EQ(d.policy(), "REJECT");
  EXPECT_TRUE(d.src());
  d.setContent("new.com");
  ASSERT_TRUE(d.submit());
  EXPECT_EQ(d.result()->id, 42);
  EXPECT_EQ(d.result()->ruleProvider, std::optional<std::string>("set"));
  EXPECT_EQ(d.result()->subRule, std::optional<std::string>("sub"));
  EXPECT_EQ(d.result()->content, std::optional<std::string>("new.com"));

  // Another rule: the typed text goes and the fields start from it; the same rule again changes nothing.
  d.setContent("typed");
  // Setting the rule the dialog already has is ignored. Without that, a repeated update from the
  // page would wipe what the user is typing.
  d.setRule(r);
  EXPECT_EQ(d.content(), "typed");
  Rule other = rule(43, RuleAction::MATCH, std::nullopt, "DIRECT");
  d.setRule(other);
  EXPECT_EQ(d.content(), "");
  // The result of the earlier submit belonged to rule 42 and must not be read as the answer for
  // rule 43.
  EXPECT_FALSE(d.result());
  EXPECT_EQ(d.type(), RuleAction::MATCH);
  EXPECT_EQ(d.typeList().front(), RuleAction::MATCH) << "an edited type outside the list is offered first";
  d.setRule(std::nullopt);
  EXPECT_EQ(d.title(), "Add rule");
  EXPECT_EQ(d.type(), RuleAction::DOMAIN);
}

TEST(RulePolicies, EachOnceBuiltInsFirstSelectedLast) {
  models::VexloConfig config;
  // The built-ins come first in a fixed order, so the "DIRECT" in the given names adds nothing.
  // "Proxy" and "Auto" keep their given order, and "Custom", found nowhere else, is added at the
  // end so that the rule's present target can still be shown.
  const auto list = rulePolicyList({"Proxy", "DIRECT", "Auto"}, &config, nullptr, "Custom");
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"DIRECT", "REJECT", "MATCH", "Proxy", "Auto", "Custom"}));
  // The selected "DIRECT" is already a built-in, so the list stays at three.
  const auto none = rulePolicyList({}, nullptr, nullptr, "DIRECT");
  EXPECT_EQ(none.size(), 3u);
}

// The first letter of a key fixes the length of its whole part: "a" is followed by one digit, "b"
// by two, so "az" goes on to "b00". Digits run 0-9, A-Z, a-z, and anything after the whole part is
// a fraction. V is digit 31 of 62, so halfway between "a0" and "a1" is "a0V", and halfway between
// "a0" and "a0V" is "a0G", digit 16.
TEST(OrderKeys, Between) {
  using database::orderKeyBetween;
  struct Case {
    // A missing key is an open end: no a means before everything, no b means after everything, and
    // neither gives the first key, "a0".
    std::optional<std::string> a, b;
    std::optional<std::string> key;  // none: an error
  } cases[] = {
      {std::nullopt, std::nullopt, "a0"},
      {"a0", std::nullopt, "a1"},
      {std::nullopt, "a0", "Zz"},
      {"a0", "a1", "a0V"},
      {"a1", "a2", "a1V"},
      {"a0V", "a1", "a0l"},
      {"Zz", "a0", "Zz" "V"},
      {"az", std::nullopt, "b00"},
      {"a0", "a0V", "a0G"},
      {"a1", "a0", std::nullopt},      // out of order
      {"a0", "a0", std::nullopt},      // equal
      {"a0V", "a0V", std::nullopt},    // equal fractions
      {"", std::nullopt, std::nullopt},  // malformed
      {"a", std::nullopt, std::nullopt},
      {"a0!", std::nullopt, std::nullopt},
      {"a00", std::nullopt, std::nullopt},  // a fraction may not end with 0
      {std::nullopt, "b0", std::nullopt},   // head letter and length disagree
      {"A00000000000000000000000000", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = orderKeyBetween(c.a, c.b);
    const std::string what = c.a.value_or("-") + " | " + c.b.value_or("-");
    if (!c.key) {
      EXPECT_FALSE(got) << what << " gave " << got.value_or("");
      continue;
    }
    ASSERT_TRUE(got) << what << ": " << got.error();
    EXPECT_EQ(*got, *c.key) << what;
    // Compared as plain strings, because that byte order is the one the keys are made for.
    if (c.a) {
      EXPECT_LT(*c.a, *got) << what;
    }
    if (c.b) {
      EXPECT_LT(*got, *c.b) << what;
    }
  }
  // Many inserts at the same place stay strictly between.
  std::string lo = "a0", hi = "a1";
  for (int i = 0; i < 200; ++i) {
    auto k = orderKeyBetween(lo, hi);
    ASSERT_TRUE(k) << k.error();
    ASSERT_LT(lo, *k);
    ASSERT_LT(*k, hi);
    // The upper end moves down to each new key, "a0V", then "a0G" and so on, so the gap above "a0"
    // keeps shrinking. The keys must grow longer and never run out or touch an end.
    hi = *k;
  }
}

TEST(RuleRows, TargetColoursAndMarks) {
  RuleThemeColours theme;
  theme.primary = 0xFF6750A4;
  theme.secondary = 0xFF625B71;
  theme.error = 0xFFB3261E;
  // An empty function stands for having no check at hand; only the built-in targets pass then.
  const auto none = RuleCheck();
  const auto direct = ruleTargetStyle(rule(1, RuleAction::DOMAIN, "a", "DIRECT"), true, none, theme);
  EXPECT_FALSE(direct.invalid);
  // The expected colour goes through the same harmonizeColor, so this checks which base colour is
  // chosen. How far the hue turns is tested on its own below.
  EXPECT_EQ(direct.colour, color::harmonizeColor(kDirectGreen, theme.primary));
  const auto reject = ruleTargetStyle(rule(1, RuleAction::DOMAIN, "a", "REJECT"), true, none, theme);
  EXPECT_FALSE(reject.invalid);
  EXPECT_EQ(reject.colour, color::harmonizeColor(kRejectOrange, theme.primary));
  const auto match = ruleTargetStyle(rule(1, RuleAction::DOMAIN, "a", "MATCH"), true, none, theme);
  EXPECT_FALSE(match.invalid);
  const auto unknown = ruleTargetStyle(rule(1, RuleAction::DOMAIN, "a", "Gone"), true, none, theme);
  EXPECT_TRUE(unknown.invalid) << "no check: any other target is invalid";
  // The check answers true for a bad target. This one returns false for "Proxy", so a name that is
  // not built in becomes valid.
  const auto known = ruleTargetStyle(rule(1, RuleAction::DOMAIN, "a", "Proxy"), true,
                                     [](const Rule& r) { return r.ruleTarget != "Proxy"; }, theme);
  EXPECT_FALSE(known.invalid);

  Rule sub = rule(2, RuleAction::SUB_RULE, "(DOMAIN,a)", std::nullopt);
  sub.subRule = "inner";
  // A SUB_RULE names its sub-rule where other rules name a policy, so the row shows that in the
  // target's place.
  EXPECT_EQ(shownRuleTarget(sub), std::optional<std::string>("inner"));
  Rule set = rule(3, RuleAction::RULE_SET, std::nullopt, "DIRECT");
  set.ruleProvider = "ads";
  // A RULE_SET has no content of its own; the provider's name is shown instead.
  EXPECT_EQ(shownRulePayload(set), "ads");
  EXPECT_EQ(shownRulePayload(rule(4, RuleAction::DOMAIN, "a.com", "DIRECT")), "a.com");
}

double hueOf(color::Argb c) { return color::Hct::fromArgb(c).hue(); }
// Hues lie on a circle, so the shorter way round counts: 350 and 10 differ by 340, which gives 360
// - 340 = 20.
double hueGap(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180 ? 360 - d : d;
}

TEST(Harmonize, TurnsHalfTheGapAtMostFifteenDegrees) {
  // Colours of chosen hues at a middle chroma and tone.
  const color::Argb source = color::Hct::from(100, 40, 50).toArgb();
  const color::Argb far = color::Hct::from(200, 40, 50).toArgb();
  const color::Argb near = color::Hct::from(120, 40, 50).toArgb();
  const color::Argb farMoved = color::harmonizeColor(far, source);
  // Half of 100 would be 50, so the limit of 15 decides. The tolerance of one degree covers
  // rounding to 8-bit channels and back.
  EXPECT_NEAR(hueGap(hueOf(farMoved), hueOf(far)), 15.0, 1.0) << "a 100 degree gap turns 15";
  // The size of the turn says nothing about its direction, so this checks that the colour moved
  // towards the source.
  EXPECT_LT(hueGap(hueOf(farMoved), hueOf(source)), hueGap(hueOf(far), hueOf(source)));
  const color::Argb nearMoved = color::harmonizeColor(near, source);
  EXPECT_NEAR(hueGap(hueOf(nearMoved), hueOf(near)), 10.0, 1.0) << "a 20 degree gap turns 10";
  // With no gap the colour must come back bit for bit, without even a rounding step.
  EXPECT_EQ(color::harmonizeColor(source, source), source);
}

}  // namespace
}  // namespace tarvolen::editors
