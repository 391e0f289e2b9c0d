// Rules and their links on a real database file: the list queries, the effective list of a profile, and the
// writes on rules and links.
#include "app/database/rules_dao.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_test_support.h"

namespace tarvolen::database {
namespace {

using models::ProfileRuleLink;
using models::Rule;
using models::RuleAction;
using models::RuleScene;
using testing::link;
using testing::await;
using testing::waitUntil;

// The content is built from the id, so rows can be told apart in the file. The rules table has no
// order column: an order given here is stored only by a write that also makes a link, such as
// upsertCustomRule, and is lost when the rule goes through addRule alone.
Rule rule(std::int64_t id, std::string target, std::optional<std::string> order = std::nullopt) {
  Rule r;
  r.id = id;
  r.ruleAction = RuleAction::DOMAIN_SUFFIX;
  r.content = "host" + std::to_string(id) + ".example";
  r.ruleTarget = std::move(target);
  r.order = std::move(order);
  return r;
}

// "id:order" of each rule, the order "-" when none.
std::vector<std::string> idsAndOrders(const DbResult<std::vector<Rule>>& rules) {
  std::vector<std::string> out;
  // A failed query becomes a single "error: ..." entry, so the comparison in the test fails and
  // prints the message instead of reading a list that is not there.
  if (!rules) {
    out.push_back("error: " + rules.error().message);
    return out;
  }
  for (const auto& r : *rules) out.push_back(std::to_string(r.id) + ":" + r.order.value_or("-"));
  return out;
}

// Rows are put in with insertRow on the table itself, not with the write methods of the DAO, so a
// test of a query does not depend on those writes. Each helper waits for its task on the UI loop,
// so the row is stored before the next statement of the test runs.
class RulesDaoTest : public testing::DatabaseTest {
 protected:
  RulesDao& dao() { return db().dao<RulesDao>(); }

  // ASSERT_TRUE can stand only in a function returning void, and when it fails it leaves this
  // helper, not the test that called it.
  void addRule(const Rule& r) { ASSERT_TRUE(await(db().insertRow(tables::rules(), ruleToCompanion(r)))); }
  // The rule need not exist: the list query test adds a link to rule 99 without one.
  void addLink(const ProfileRuleLink& l) {
    ASSERT_TRUE(await(db().insertRow(tables::profileRuleMapping(), ruleLinkToCompanion(l))));
  }
  std::vector<std::string> effective(std::int64_t profileId) {
    return idsAndOrders(await(dao().effectiveRulesQuery(profileId).get()));
  }
};

// The key joins profile, rule and scene with "_" and leaves out an absent part together with its
// separator. It is the primary key of the link table, so a rule can be in the same list only once,
// while the same rule may be linked globally and in several scenes of a profile.
TEST(RuleLinkKey, JoinsThePresentParts) {
  const struct {
    ProfileRuleLink link;
    std::string key;
  } cases[] = {
      {link(42, std::nullopt, std::nullopt), "42"},
      {link(42, 7, RuleScene::added), "7_42_added"},
      {link(42, 7, RuleScene::custom), "7_42_custom"},
      {link(42, 7, RuleScene::disabled), "7_42_disabled"},
      {link(42, 7, std::nullopt), "7_42"},
      {link(5, std::nullopt, RuleScene::added), "5_added"},
  };
  for (const auto& c : cases) EXPECT_EQ(ruleLinkKey(c.link), c.key) << c.link.toString();

  // The companion takes the given order over the link's own, and writes a missing one as NULL.
  EXPECT_EQ(ruleLinkToCompanion(link(1, 7, RuleScene::added, "a3")).order, present(std::optional<std::string>("a3")));
  EXPECT_EQ(ruleLinkToCompanion(link(1, 7, RuleScene::added, "a3"), "b00").order,
            present(std::optional<std::string>("b00")));
  // A present none differs from an absent column: it is written as NULL, where an absent one would
  // not be written at all.
  EXPECT_EQ(ruleLinkToCompanion(link(1, 7, RuleScene::added)).order, present(std::optional<std::string>()));
}

// The effective list is the global links, minus those the profile has a disabled link for, plus
// the profile's added links. For profile 7 that takes out rule 1 and brings in rule 2.
TEST_F(RulesDaoTest, EffectiveRulesLeaveOutDisabledAndOtherProfilesRules) {
  addRule(rule(1, "Proxy"));
  addRule(rule(2, "DIRECT"));
  addRule(rule(3, "REJECT"));
  addRule(rule(4, "Proxy"));
  addLink(link(1, std::nullopt, std::nullopt, "a0"));     // global
  addLink(link(2, 7, RuleScene::added, "a0"));            // added to 7
  addLink(link(1, 7, RuleScene::disabled));               // 7 switched the global rule off
  addLink(link(3, 7, RuleScene::custom, "a0"));           // custom rules are not part of it
  addLink(link(4, 8, RuleScene::added, "a0"));            // added to another profile

  EXPECT_EQ(effective(7), std::vector<std::string>({"2:a0"}));
  EXPECT_EQ(effective(8), std::vector<std::string>({"1:a0", "4:a0"}));
  // A profile without links of its own still gets the global rules.
  EXPECT_EQ(effective(9), std::vector<std::string>({"1:a0"}));
}

// Rule order is match priority: the kernel takes the first matching line, and the editors show each list by
// ascending key. The effective list keeps that order: the global rules first, each part as its editor shows it.
TEST_F(RulesDaoTest, EffectiveRulesRunInTheEditorsOrderGlobalFirst) {
  // Links go in by rule id, and the expected lists follow neither the ids nor the insertion order,
  // so a query without its sorting fails here.
  for (int id = 1; id <= 4; ++id) addRule(rule(id, "Proxy"));
  addLink(link(1, std::nullopt, std::nullopt, "a1"));
  addLink(link(2, 7, RuleScene::added, "a5"));
  addLink(link(3, std::nullopt, std::nullopt, "a0"));
  addLink(link(4, 7, RuleScene::added, "a0"));

  // Keys are compared only within each part. Sorted by key alone, 4:a0 would come before 1:a1, yet
  // it follows it because it was added by the profile.
  EXPECT_EQ(effective(7), std::vector<std::string>({"3:a0", "1:a1", "4:a0", "2:a5"}));
  EXPECT_EQ(idsAndOrders(await(dao().profileRulesQuery().get())), std::vector<std::string>({"3:a0", "1:a1"}));
  EXPECT_EQ(idsAndOrders(await(dao().profileRulesQuery(7, RuleScene::added).get())),
            std::vector<std::string>({"4:a0", "2:a5"}));
}

TEST_F(RulesDaoTest, ListQueriesSelectTheirLinksAndSkipLinksOfDeletedRules) {
  for (int id = 1; id <= 6; ++id) addRule(rule(id, "Proxy"));
  addLink(link(1, std::nullopt, std::nullopt, "a1"));
  addLink(link(2, std::nullopt, RuleScene::added, "a2"));  // no profile: global whatever the scene
  // SQLite sorts NULL before any text in ascending order.
  addLink(link(3, std::nullopt, std::nullopt));            // no key: first
  addLink(link(4, 7, RuleScene::custom, "a1"));
  addLink(link(5, 7, RuleScene::custom, "a0"));
  addLink(link(6, 7, RuleScene::disabled, "a0"));
  // "Zz" sorts before "a0", since capitals come before small letters in byte order. If this link
  // were not skipped, it would lead the custom list and raise the count to 3.
  addLink(link(99, 7, RuleScene::custom, "Zz"));  // its rule does not exist
  addLink(link(5, 7, std::nullopt, "a0"));

  EXPECT_EQ(idsAndOrders(await(dao().profileRulesQuery().get())),
            std::vector<std::string>({"3:-", "1:a1", "2:a2"}));
  EXPECT_EQ(idsAndOrders(await(dao().profileRulesQuery(7, RuleScene::custom).get())),
            std::vector<std::string>({"5:a0", "4:a1"}));
  // A scene of none selects the links that have no scene. It does not mean every scene, otherwise
  // rules 4 and 6 would be here too.
  EXPECT_EQ(idsAndOrders(await(dao().profileRulesQuery(7, std::nullopt).get())), std::vector<std::string>({"5:a0"}));
  EXPECT_EQ(await(dao().customRuleCountQuery(7).get()), 2);
  EXPECT_EQ(await(dao().disabledRuleIdsQuery(7).get()), std::vector<std::int64_t>({6}));

  // The rule comes back whole, with the order of the link it was reached through.
  Rule full = rule(5, "Proxy");
  full.ruleAction = RuleAction::RULE_SET;
  full.content = std::nullopt;
  full.ruleProvider = "ads";
  full.noResolve = true;
  full.src = true;
  // Rule 5 is already stored, so this insert has to succeed by replacing its row, while both of
  // its links stay in place.
  addRule(full);
  auto custom = await(dao().profileRulesQuery(7, RuleScene::custom).get());
  ASSERT_TRUE(custom);
  // Rule 5 is first because its custom key a0 is below a1 of rule 4. Its order can come only from
  // the link.
  EXPECT_EQ(custom->front(), full.copyWith(&Rule::order, std::string("a0")));
}

TEST_F(RulesDaoTest, UpsertRuleWithLinkWritesTheRuleAndItsLinkTogether) {
  Rule r = rule(1234567, "Proxy", "a3");
  ASSERT_TRUE(await(dao().upsertCustomRule(7, r)));
  EXPECT_EQ(cli(R"(SELECT id, profile_id, rule_id, scene, "order" FROM profile_rule_mapping)"),
            "7_1234567_custom|7|1234567|custom|a3");
  EXPECT_EQ(cli("SELECT id, rule_action, content, rule_target, no_resolve, src FROM rules"),
            "1234567|DOMAIN_SUFFIX|host1234567.example|Proxy|0|0");

  // Saved again with another target and order: the same two rows, changed.
  r.ruleTarget = "DIRECT";
  r.order = "a1";
  ASSERT_TRUE(await(dao().upsertCustomRule(7, r)));
  // Without a profile the link is global: its key is the bare rule id, and its missing order is
  // stored as NULL, which the tool prints as nothing after the "|".
  ASSERT_TRUE(await(dao().upsertRuleWithLink(rule(8, "REJECT"))));
  ASSERT_TRUE(await(dao().upsertAddedRule(3, rule(9, "REJECT", "a0"))));
  // Link ids are text, so "7_1234567_custom" sorts before "8". In the rules table the ids are
  // numbers and 1234567 comes last.
  EXPECT_EQ(cli(R"(SELECT id, "order" FROM profile_rule_mapping ORDER BY id)"), "3_9_added|a0\n7_1234567_custom|a1\n8|");
  EXPECT_EQ(cli("SELECT id, rule_target FROM rules ORDER BY id"), "8|REJECT\n9|REJECT\n1234567|DIRECT");
}

TEST_F(RulesDaoTest, SetRuleLinkOrderChangesOnlyTheLinkOfThatList) {
  addRule(rule(1, "Proxy"));
  addLink(link(1, std::nullopt, std::nullopt, "a0"));
  addLink(link(1, 7, RuleScene::added, "a0"));
  addLink(link(1, 7, RuleScene::custom, "a0"));

  // The result is the number of links changed. Rule 1 is in three lists, and each call must reach
  // only the one row whose key matches.
  EXPECT_EQ(await(dao().updateGlobalRuleOrder("a5", 1)), 1);
  EXPECT_EQ(await(dao().setAddedRuleOrder(7, "a6", 1)), 1);
  // A link that is not there is not created: the call returns 0 and the three rows remain the only
  // ones.
  EXPECT_EQ(await(dao().setCustomRuleOrder(8, "a7", 1)), 0);  // profile 8 has no such link
  EXPECT_EQ(await(dao().updateGlobalRuleOrder("a8", 2)), 0);   // rule 2 is in no list
  EXPECT_EQ(cli(R"(SELECT id, "order" FROM profile_rule_mapping ORDER BY id)"),
            "1|a5\n7_1_added|a6\n7_1_custom|a0");
}

TEST_F(RulesDaoTest, DisabledLinksAreAddedOnceAndRemovedByKey) {
  addRule(rule(1, "Proxy"));
  ASSERT_TRUE(await(dao().addDisabledRuleLink(7, 1)));
  // The second call meets the same primary key, 7_1_disabled, and must succeed without a second
  // row.
  ASSERT_TRUE(await(dao().addDisabledRuleLink(7, 1)));
  EXPECT_EQ(cli(R"(SELECT id, profile_id, rule_id, scene, "order" FROM profile_rule_mapping)"),
            "7_1_disabled|7|1|disabled|");
  EXPECT_EQ(await(dao().removeDisabledRuleLink(7, 1)), true);
  EXPECT_EQ(await(dao().removeDisabledRuleLink(7, 1)), false);
  EXPECT_EQ(cli("SELECT COUNT(*) FROM profile_rule_mapping"), "0");
}

// The link table declares ON DELETE CASCADE, but SQLite follows it only on connections with
// foreign keys switched on, and here all three links stay. The list still shrinks because it skips
// links whose rule is gone.
TEST_F(RulesDaoTest, DeletingRulesKeepsTheirLinksButRerunsLinkWatchers) {
  for (int id = 1; id <= 3; ++id) addRule(rule(id, "Proxy"));
  for (int id = 1; id <= 3; ++id) addLink(link(id, std::nullopt, std::nullopt, "a" + std::to_string(id)));

  std::vector<std::vector<std::string>> seen;
  // The watch is declared after the vector its callback writes to, so it is destroyed first.
  Watch watch = dao().profileRulesQuery().watch([&](const auto& r) { seen.push_back(idsAndOrders(r)); });
  // The first delivery has to arrive before the delete, or the second could not be told from it.
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 1; }));

  EXPECT_EQ(await(dao().deleteRulesWhere({})), 0);
  // Rule 77 does not exist and is not counted, and the empty set above deletes nothing.
  EXPECT_EQ(await(dao().deleteRulesWhere({1, 3, 77})), 2);
  ASSERT_TRUE(waitUntil([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen.back(), std::vector<std::string>({"2:a2"}));
  EXPECT_EQ(cli("SELECT id FROM rules"), "2");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM profile_rule_mapping"), "3");
}

TEST_F(RulesDaoTest, RenameRuleTargetFollowsOnlyTheProfilesCustomRules) {
  for (int id = 1; id <= 5; ++id) addRule(rule(id, id == 5 ? "Other" : "Group A"));
  addLink(link(1, 7, RuleScene::custom, "a0"));
  addLink(link(2, std::nullopt, std::nullopt, "a0"));
  addLink(link(3, 7, RuleScene::added, "a0"));
  addLink(link(4, 8, RuleScene::custom, "a0"));
  addLink(link(5, 7, RuleScene::custom, "a1"));

  // The new name comes first, then the old one. Rules 1 to 4 all carry the old target, but only
  // rule 1 is linked to profile 7 as custom.
  EXPECT_EQ(await(dao().renameRuleTarget(7, "Group B", "Group A")), 1);
  EXPECT_EQ(cli("SELECT id, rule_target FROM rules ORDER BY id"),
            "1|Group B\n2|Group A\n3|Group A\n4|Group A\n5|Other");
}

// New keys follow the position in the given list: rule 5 gets a0 although it carries "zz", and
// rule 1 gets a1. Rule 2 leaves the list of profile 7 but survives through its link to profile 8,
// while rule 4, linked nowhere, is deleted.
TEST_F(RulesDaoTest, SaveRulesWithLinksReplacesTheCustomListAndDropsUnlinkedRules) {
  for (int id = 1; id <= 4; ++id) addRule(rule(id, "Proxy"));
  addLink(link(1, 7, RuleScene::custom, "a0"));
  addLink(link(2, 7, RuleScene::custom, "a1"));
  addLink(link(3, std::nullopt, std::nullopt, "a0"));
  addLink(link(2, 8, RuleScene::custom, "a0"));  // rule 4 has no link at all

  Batch batch;
  dao().saveRulesWithLinks(batch, {rule(5, "DIRECT", "zz"), rule(1, "REJECT")}, 7);
  // The save only fills the batch; the file changes when the commit takes it. The batch is moved
  // away here, so the next save needs a new one.
  ASSERT_TRUE(await(db().commit(std::move(batch))));
  EXPECT_EQ(cli(R"(SELECT id, "order" FROM profile_rule_mapping ORDER BY id)"),
            "3|a0\n7_1_custom|a1\n7_5_custom|a0\n8_2_custom|a0");
  EXPECT_EQ(cli("SELECT id, rule_target FROM rules ORDER BY id"), "1|REJECT\n2|Proxy\n3|Proxy\n5|DIRECT");

  Batch empty;
  dao().saveRulesWithLinks(empty, {}, 7);
  ASSERT_TRUE(await(db().commit(std::move(empty))));
  // An empty list removes all custom links of profile 7, and rules 1 and 5 go with them as nothing
  // else links to them.
  EXPECT_EQ(cli("SELECT id FROM profile_rule_mapping ORDER BY id"), "3\n8_2_custom");
  EXPECT_EQ(cli("SELECT id FROM rules ORDER BY id"), "2\n3");
}

TEST_F(RulesDaoTest, TheEffectiveListIsDeliveredAgainAfterEveryRuleOrLinkChange) {
  addRule(rule(1, "Proxy"));
  addLink(link(1, std::nullopt, std::nullopt, "a0"));
  std::vector<std::vector<std::string>> seen;
  Watch watch = dao().effectiveRulesQuery(7).watch([&](const auto& r) { seen.push_back(idsAndOrders(r)); });
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen.back(), std::vector<std::string>({"1:a0"}));

  ASSERT_TRUE(await(dao().upsertAddedRule(7, rule(2, "DIRECT", "a0"))));
  // The wait is for the content and not for a number of deliveries, as this write touches both
  // rules and links. The keys are equal, and the global rule still comes first.
  ASSERT_TRUE(waitUntil([&] { return seen.back() == std::vector<std::string>({"1:a0", "2:a0"}); }));
  ASSERT_TRUE(await(dao().addDisabledRuleLink(7, 1)));
  ASSERT_TRUE(waitUntil([&] { return seen.back() == std::vector<std::string>({"2:a0"}); }));
  const std::size_t before = seen.size();
  // Only success is checked; no rule has the target "y", so none is renamed.
  ASSERT_TRUE(await(dao().renameRuleTarget(7, "x", "y")));  // a rules write, even one that changes nothing
  ASSERT_TRUE(waitUntil([&] { return seen.size() > before; }));
}

TEST_F(RulesDaoTest, RebuildingTheLinkOrderOnItsOwnRekeysEveryListAndIsAnnounced) {
  for (int id = 1; id <= 3; ++id) addRule(rule(id, "Proxy"));
  addLink(link(1, std::nullopt, std::nullopt, "a5"));
  addLink(link(2, std::nullopt, std::nullopt, "a7"));
  addLink(link(3, 7, RuleScene::added, "Zz"));
  std::vector<std::vector<std::string>> seen;
  Watch watch = dao().profileRulesQuery().watch([&](const auto& r) { seen.push_back(idsAndOrders(r)); });
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 1; }));

  ASSERT_TRUE(await(dao().rebuildRuleLinkOrder()));
  // One run of keys covers all links instead of starting again for each list, so the link of
  // profile 7 gets a2 and not a0.
  EXPECT_EQ(cli(R"(SELECT id, "order" FROM profile_rule_mapping ORDER BY "order")"), "2|a0\n1|a1\n7_3_added|a2");
  ASSERT_TRUE(waitUntil([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen.back(), std::vector<std::string>({"2:a0", "1:a1"}));
}

}  // namespace
}  // namespace tarvolen::database
