/*
 * Covers stored profiles, proxy groups, whole configurations, single rule lines and the id
 * generator. Reading a configuration brings several of these together: its groups and rule lines
 * become records, and each one without an id receives a fresh one. The readers name the key that
 * failed, down to the index in a list. The generator is tested with a clock that the test moves by
 * hand, so its ids can be computed exactly.
 */
#include "app/models/profile.h"

#include <set>

#include <gtest/gtest.h>

#include "app/models/snowflake.h"
#include "tests/app/models/test_support.h"

namespace tarvolen::models {
namespace {

TEST(Profile, ReadsWithFallbacksAndWritesEveryKey) {
  auto p = profileFromJson(json::parse(R"({"id":7,"label":null,"autoUpdateDuration":86400000000,
      "unfoldSet":["A","A","B"],"selectedMap":{"Proxy":"HK"},"lastUpdateDate":"2024-05-01T10:00:00.000Z"})"));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->label, "");
  EXPECT_EQ(p->url, "");
  // The number in the JSON counts microseconds: 86400000000 is 24 hours.
  EXPECT_EQ(p->autoUpdateDuration, std::chrono::hours(24));
  EXPECT_TRUE(p->autoUpdate);
  EXPECT_EQ(p->overwriteType, OverwriteType::standard);
  // Duplicates collapse, and sets compare without regard to order, so "B","A" equals what was
  // read.
  EXPECT_EQ(p->unfoldSet, (Set<std::string>{"B", "A"}));
  EXPECT_EQ(json::serialize(profileToJson(*p)),
            R"({"id":7,"label":"","currentGroupName":null,"url":"","lastUpdateDate":"2024-05-01T10:00:00.000Z",)"
            R"("autoUpdateDuration":86400000000,"subscriptionInfo":null,"autoUpdate":true,"selectedMap":{"Proxy":"HK"},)"
            R"("unfoldSet":["A","B"],"overwriteType":"standard","scriptId":null,"order":null})");
  // The written form must read back to an equal profile, or a save followed by a load would change
  // it.
  EXPECT_EQ(profileFromJson(profileToJson(*p)), *p);

  struct Bad {
    const char* json;
    const char* path;
  };
  // Only "id" and "autoUpdateDuration" are required. An id given as text is not converted, and a
  // bad entry in a map or list fails the whole profile with its own path.
  for (const Bad& b : {Bad{R"({"id":1})", "autoUpdateDuration"}, Bad{R"({"autoUpdateDuration":1})", "id"},
                       Bad{R"({"id":"1","autoUpdateDuration":1})", "id"},
                       Bad{R"({"id":1,"autoUpdateDuration":1,"overwriteType":"Script"})", "overwriteType"},
                       Bad{R"({"id":1,"autoUpdateDuration":1,"lastUpdateDate":"May 1st"})", "lastUpdateDate"},
                       Bad{R"({"id":1,"autoUpdateDuration":1,"selectedMap":{"a":1}})", "selectedMap.a"},
                       Bad{R"({"id":1,"autoUpdateDuration":1,"unfoldSet":["a",2]})", "unfoldSet.[1]"}}) {
    auto bad = profileFromJson(json::parse(b.json));
    ASSERT_FALSE(bad.has_value()) << b.json;
    EXPECT_EQ(bad.error().path, b.path) << b.json;
  }
  EXPECT_EQ(json::serialize(subscriptionInfoToJson(SubscriptionInfo{})), R"({"upload":0,"download":0,"total":0,"expire":0})");
  EXPECT_EQ(subscriptionInfoFromJson(json::parse(R"({"total":5})")), (SubscriptionInfo{0, 0, 5, 0}));
}

TEST(ProxyGroup, KernelKeysNewIdsAndStrictTypes) {
  const auto text = R"({"name":"Auto","type":"url-test","proxies":["a"],"disable-udp":true,"max-failed-times":3,
      "expected-status":"204","include-all":false})";
  // The same text is read twice to show that the ids differ although the contents are equal.
  auto a = proxyGroupFromJson(json::parse(text));
  auto b = proxyGroupFromJson(json::parse(text));
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_NE(a->id, b->id);  // a group without "id" gets a new one on every read
  EXPECT_EQ(a->type, GroupType::URLTest);
  EXPECT_EQ(a->disableUDP, true);
  EXPECT_EQ(a->maxFailedTimes, 3);
  EXPECT_EQ(proxyGroupFromJson(json::parse(R"({"id":42,"name":"G","type":"relay"})"))->id, 42);

  auto written = proxyGroupToJson(*a);
  // Unset fields are written as null, so the count stays at 22 however few keys were read.
  EXPECT_EQ(written.size(), 22u);
  EXPECT_EQ(written.at("type"), json::value("url-test"));
  EXPECT_EQ(json::serialize(written.at("exclude-filter")), "null");
  // The written JSON contains the generated id, which is why this read gives an equal group and
  // not one with yet another id.
  EXPECT_EQ(proxyGroupFromJson(written), *a);

  // Types are stricter than in groupFromJson: "Selector" is refused and only the JSON text
  // "select" is read. A numeric status is not turned into a text.
  for (const char* bad : {R"({"type":"select"})", R"({"name":"G"})", R"({"name":"G","type":"selector"})",
                          R"({"name":"G","type":"Selector"})", R"({"name":"G","type":"select","expected-status":204})",
                          R"({"name":"G","type":"select","proxies":"a"})"}) {
    EXPECT_FALSE(proxyGroupFromJson(json::parse(bad)).has_value()) << bad;
  }
}

TEST(VexloConfig, ReadsGroupsRuleLinesAndSectionNames) {
  auto c = vexloConfigFromJson(json::parse(R"({
      "proxy-groups":[{"name":"P","type":"select","proxies":["HK"]}],
      "rules":["DOMAIN-SUFFIX,example.com,P","RULE-SET,ads,REJECT,no-resolve","MATCH,DIRECT"],
      "proxies":[{"name":"HK","type":"ss"}],
      "proxy-providers":{"p1":{"type":"http"},"p2":{"type":"file"}},
      "sub-rules":{"s1":[]},
      "proxyTypeMap":{"HK":"ss"}})"));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // Of the provider and sub-rule sections only the names are kept, in the order of the keys.
  EXPECT_EQ(c->proxyProviders, (List<std::string>{"p1", "p2"}));
  EXPECT_TRUE(c->ruleProviders.isEmpty());
  EXPECT_EQ(c->subRules, (List<std::string>{"s1"}));
  ASSERT_EQ(c->rules.size(), 3u);
  std::set<std::int64_t> ids{c->rules[0].id, c->rules[1].id, c->rules[2].id, c->proxyGroups[0].id};
  EXPECT_EQ(ids.size(), 4u);  // every rule line and the id-less group get their own id
  // For a rule set the second part names the provider, so it goes there and the content stays
  // unset.
  EXPECT_EQ(c->rules[1].ruleProvider, "ads");
  EXPECT_EQ(c->rules[1].content, std::nullopt);
  EXPECT_TRUE(c->rules[1].noResolve);
  const auto written = vexloConfigToJson(*c);
  // The names are written as a list, but the reader wants an object under this key, as the table
  // below shows. This output is therefore not valid input for vexloConfigFromJson.
  EXPECT_EQ(json::serialize(written.at("proxy-providers")), R"(["p1","p2"])");
  // The line says DOMAIN-SUFFIX, while the JSON uses the text with the underscore.
  EXPECT_EQ(written.at("rules").at(0).at("ruleAction"), json::value("DOMAIN_SUFFIX"));

  auto empty = vexloConfigFromJson(json::object{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->rules.isEmpty());

  struct Bad {
    const char* json;
    const char* path;
  };
  // A single bad group or rule line fails the whole configuration. "justone" has no second part
  // and is refused.
  for (const Bad& b : {Bad{R"({"proxy-groups":[{"name":"P","type":"select"},{"type":"select"}]})", "proxy-groups.[1].name"},
                       Bad{R"({"proxy-groups":[{"name":"P","type":"chain"}]})", "proxy-groups.[0].type"},
                       Bad{R"({"rules":["MATCH,DIRECT",5]})", "rules.[1]"},
                       Bad{R"({"rules":["justone"]})", "rules.[0]"},
                       Bad{R"({"proxy-providers":["p1"]})", "proxy-providers"},
                       Bad{R"({"proxyTypeMap":{"a":1}})", "proxyTypeMap.a"}}) {
    auto bad = vexloConfigFromJson(json::parse(b.json));
    ASSERT_FALSE(bad.has_value()) << b.json;
    EXPECT_EQ(bad.error().path, b.path) << b.json;
  }
}

TEST(RuleLine, Parts) {
  struct Case {
    const char* line;
    Rule expected;
  };
  // Commas inside parentheses do not split, so "(NETWORK,UDP)" stays one part. The empty part in
  // "RULE-SET,,ads,REJECT" is skipped. MATCH has a single part after the action, which fills both
  // content and target. An unknown action reads as DOMAIN, and an empty line as DOMAIN with the
  // target DIRECT.
  for (const Case& c : {
           Case{"DOMAIN-SUFFIX,example.com,Proxy", {.ruleAction = RuleAction::DOMAIN_SUFFIX, .content = "example.com",
                                                    .ruleTarget = "Proxy"}},
           Case{"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,src", {.ruleAction = RuleAction::IP_CIDR, .content = "10.0.0.0/8",
                                                             .ruleTarget = "DIRECT", .noResolve = true, .src = true}},
           Case{"RULE-SET,,ads,REJECT", {.ruleAction = RuleAction::RULE_SET, .ruleTarget = "REJECT", .ruleProvider = "ads"}},
           Case{"SUB-RULE,(NETWORK,UDP),s1", {.ruleAction = RuleAction::SUB_RULE, .content = "(NETWORK,UDP)", .subRule = "s1"}},
           Case{"MATCH,DIRECT", {.ruleAction = RuleAction::MATCH, .content = "DIRECT", .ruleTarget = "DIRECT"}},
           Case{"NOPE,x,Proxy", {.ruleAction = RuleAction::DOMAIN, .content = "x", .ruleTarget = "Proxy"}},
           Case{"", {.ruleAction = RuleAction::DOMAIN, .ruleTarget = "DIRECT"}},
       }) {
    auto r = parseRuleLine(c.line, 9);
    ASSERT_TRUE(r.has_value()) << c.line;
    // The id comes from the caller, not from the line, so it is added here instead of in each row.
    EXPECT_EQ(*r, c.expected.copyWith(&Rule::id, std::int64_t{9})) << c.line;
  }
  // After the action only an empty part and a flag are left, so nothing can serve as the target
  // and the line is refused.
  EXPECT_FALSE(parseRuleLine("MATCH,,no-resolve", 1).has_value());
  EXPECT_EQ(json::serialize(ruleToJson(*parseRuleLine("MATCH,DIRECT", 1))),
            R"({"id":1,"ruleAction":"MATCH","content":"DIRECT","ruleTarget":"DIRECT","ruleProvider":null,)"
            R"("subRule":null,"noResolve":false,"src":false,"order":null})");
}

TEST(Snowflake, LayoutSequenceAndClockChecks) {
  std::int64_t now = SnowflakeIdGenerator::kEpochMs + 5;
  // The generator reads "now" by reference, so changing the variable moves its clock.
  SnowflakeIdGenerator gen([&] { return now; });
  // The milliseconds since kEpochMs sit above bit 22, the fixed 0x1000 is bit 12 and the sequence
  // fills the 12 bits below: 5 * 4194304 + 4096 = 20975616. The next id in the same millisecond is
  // one higher.
  EXPECT_EQ(gen.next(), (5 << 22) | 0x1000);
  EXPECT_EQ(gen.next(), (5 << 22) | 0x1000 | 1);
  now += 1;
  // A new millisecond starts the sequence at 0 again.
  EXPECT_EQ(gen.next(), (6 << 22) | 0x1000);
  now -= 3;
  // The last id was made at 6 and the clock now says 3, hence the 3 milliseconds in the message.
  // Refusing prevents an id from being issued twice.
  auto back = gen.next();
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message, "Clock moved backwards. Refusing to generate id for 3 milliseconds");

  // The 4097th id of one millisecond waits for the next one.
  std::int64_t t = SnowflakeIdGenerator::kEpochMs, calls = 0;
  // With one clock read per id, the first 4097 reads return t. The 4097th id thus finds its
  // millisecond used up and has to read again, and that read gives t + 1.
  SnowflakeIdGenerator busy([&] { return ++calls > 4097 ? t + 1 : t; });
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(busy.next().has_value());
  EXPECT_EQ(busy.next(), (std::int64_t{1} << 22) | 0x1000);
}

}  // namespace
}  // namespace tarvolen::models
