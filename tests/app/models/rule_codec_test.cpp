/*
 * Checks the conversion of a rule line into a rule and back into text. Most lines make the round
 * trip, so a failure may lie in either direction; the other tests look at the parsed fields alone,
 * at the text of a hand-built rule, and at lines that must be refused.
 */
#include <gtest/gtest.h>

#include "app/models/profile.h"

namespace tarvolen::models {
namespace {

// Line in, rule text out: options survive only on the types that take them, parts are trimmed, logical payloads
// keep their commas.
TEST(RuleCodec, LineToRuleToText) {
  struct Case {
    const char* line;
    const char* text;
  };
  // Several rows change on the way: an unknown type becomes DOMAIN, an empty line becomes DOMAIN
  // with the target DIRECT, and a single part after MATCH serves as both content and target.
  for (const Case& c : {
           Case{"IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve", "IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve"},
           Case{"IP-CIDR6,::1/128,DIRECT,no-resolve", "IP-CIDR6,::1/128,DIRECT,no-resolve"},
           Case{"GEOIP,CN,DIRECT,no-resolve", "GEOIP,CN,DIRECT,no-resolve"},
           Case{"IP-ASN,13335,Proxy,src", "IP-ASN,13335,Proxy,src"},
           Case{"SRC-IP-ASN,13335,Proxy,no-resolve", "SRC-IP-ASN,13335,Proxy,no-resolve"},
           Case{"IP-SUFFIX,8.8.8.8/24,Proxy,no-resolve", "IP-SUFFIX,8.8.8.8/24,Proxy,no-resolve"},
           Case{"RULE-SET,ads,REJECT,no-resolve", "RULE-SET,ads,REJECT,no-resolve"},
           Case{"DOMAIN-SUFFIX,example.com,Proxy,no-resolve", "DOMAIN-SUFFIX,example.com,Proxy"},
           Case{"SRC-IP-CIDR,10.0.0.0/8,DIRECT,src", "SRC-IP-CIDR,10.0.0.0/8,DIRECT"},
           Case{"DOMAIN-SUFFIX, example.com , Proxy ", "DOMAIN-SUFFIX,example.com,Proxy"},
           Case{"NOPE,x,Proxy", "DOMAIN,x,Proxy"},
           Case{"", "DOMAIN,DIRECT"},
           Case{"MATCH,Proxy", "MATCH,Proxy,Proxy"},
           Case{"AND,((DOMAIN,baidu.com),(NETWORK,UDP)),REJECT", "AND,((DOMAIN,baidu.com),(NETWORK,UDP)),REJECT"},
           Case{"OR,((DOMAIN,a.com),(DOMAIN,b.com)),Proxy", "OR,((DOMAIN,a.com),(DOMAIN,b.com)),Proxy"},
           Case{"NOT,((DST-PORT,443)),DIRECT", "NOT,((DST-PORT,443)),DIRECT"},
           Case{"SUB-RULE,(OR,((NETWORK,TCP),(NETWORK,UDP))),sub1", "SUB-RULE,(OR,((NETWORK,TCP),(NETWORK,UDP))),sub1"},
       }) {
    auto rule = parseRuleLine(c.line, 1);
    ASSERT_TRUE(rule.has_value()) << c.line;
    EXPECT_EQ(ruleToText(*rule), c.text) << c.line;
  }
}

TEST(RuleCodec, FieldsOfSpecialTypes) {
  // The part after the type goes to ruleProvider here and content stays unset.
  auto set = parseRuleLine("RULE-SET,ads,REJECT", 1);
  EXPECT_EQ(set->ruleProvider, "ads");
  EXPECT_FALSE(set->content.has_value());
  auto sub = parseRuleLine("SUB-RULE,(NETWORK,UDP),s1", 1);
  // The last part names the sub-rule and not a target, so ruleTarget stays unset.
  EXPECT_EQ(sub->subRule, "s1");
  EXPECT_FALSE(sub->ruleTarget.has_value());
  EXPECT_EQ(sub->content, "(NETWORK,UDP)");
  auto logical = parseRuleLine("AND,((DOMAIN,a),(NETWORK,UDP)),Proxy", 1);
  EXPECT_EQ(logical->ruleAction, RuleAction::AND);
  EXPECT_EQ(logical->ruleTarget, "Proxy");
  // A rule built by the editor, not parsed.
  Rule r{.ruleAction = RuleAction::RULE_SET, .ruleTarget = "Proxy", .ruleProvider = "set", .noResolve = true,
         .src = true};
  // With no content set, the provider is written in its place. The options follow in a fixed
  // order, src before no-resolve.
  EXPECT_EQ(ruleToText(r), "RULE-SET,set,Proxy,src,no-resolve");
}

TEST(RuleCodec, OnePartLinesFail) {
  // Empty parts and options do not count, so "DOMAIN,," and "AND,src" are left with the type
  // alone, which is refused.
  for (const char* line : {"MATCH", "DOMAIN,,", "justone", "MATCH,,no-resolve", "AND,src"}) {
    auto rule = parseRuleLine(line, 1);
    ASSERT_FALSE(rule.has_value()) << line;
    EXPECT_EQ(rule.error().kind, ReadError::Kind::invalidArgument);
  }
}

}  // namespace
}  // namespace tarvolen::models
