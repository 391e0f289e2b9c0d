// The import of converted legacy data and the replacement of a profile's override, on a real database file.
#include "app/database/bulk_import.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/database/row_mappings.h"
#include "app/database/rules_dao.h"
#include "db_test_support.h"

namespace tarvolen::database {
namespace {

using models::GroupType;
using models::Profile;
using models::ProfileRuleLink;
using models::ProxyGroup;
using models::Rule;
using models::RuleScene;
using testing::link;
using models::Script;
using testing::await;

// The url is built from the id, so the profiles of one test differ in more than their key.
Profile profile(std::int64_t id, std::string label) {
  Profile p;
  p.id = id;
  p.label = std::move(label);
  p.url = "https://sub.example.org/" + std::to_string(id);
  return p;
}

Script script(std::int64_t id) {
  Script s;
  s.id = id;
  s.label = "script " + std::to_string(id);
  return s;
}

Rule rule(std::int64_t id) {
  Rule r;
  r.id = id;
  r.content = "host" + std::to_string(id) + ".example";
  r.ruleTarget = "Proxy";
  return r;
}

// Seeding passes the owner to proxyGroupToCompanion separately, and the imports and replacements
// below take groups without one, so profileId can stay empty.
ProxyGroup selectorGroup(std::int64_t id, std::string name, std::optional<std::int64_t> profileId = std::nullopt) {
  ProxyGroup g;
  g.id = id;
  g.name = std::move(name);
  g.type = GroupType::Selector;
  g.profileId = profileId;
  return g;
}

class BulkImportTest : public testing::DatabaseTest {
 protected:
  // Two profiles with scripts, rules, links and groups of their own.
  void seed() {
    ASSERT_TRUE(await(db().insertRow(tables::profiles(), profileToCompanion(profile(1, "old one")))));
    ASSERT_TRUE(await(db().insertRow(tables::profiles(), profileToCompanion(profile(2, "old two")))));
    ASSERT_TRUE(await(db().insertRow(tables::scripts(), scriptToCompanion(script(5)))));
    for (int id : {10, 11, 12, 13}) ASSERT_TRUE(await(db().insertRow(tables::rules(), ruleToCompanion(rule(id)))));
    // The first link has neither profile nor scene and is stored under the bare rule id, "10". The
    // others combine the three parts, as in "1_11_custom". Profile 1 owns rules 11 and 12, profile
    // 2 owns rule 13.
    for (const auto& l : {link(10, std::nullopt, std::nullopt, "a0"), link(11, 1, RuleScene::custom, "a0"),
                          link(12, 1, RuleScene::custom, "a1"), link(13, 2, RuleScene::custom, "a0")})
      ASSERT_TRUE(await(db().insertRow(tables::profileRuleMapping(), ruleLinkToCompanion(l))));
    ASSERT_TRUE(await(db().insertRow(tables::proxyGroups(), proxyGroupToCompanion(selectorGroup(100, "G1"), 1, "a0"))));
    ASSERT_TRUE(await(db().insertRow(tables::proxyGroups(), proxyGroupToCompanion(selectorGroup(101, "G2"), 2, "a0"))));
  }

  // Every table's rows in a fixed order, for before/after comparisons.
  std::string snapshot() {
    // The final ORDER BY covers the whole union: first the letter naming the table, then the id.
    // Scripts have no fourth value and give NULL, because every part needs the same number of
    // columns.
    return cli(R"(SELECT 'p', id, label, "order" FROM profiles UNION ALL SELECT 's', id, label, NULL FROM scripts )"
               R"(UNION ALL SELECT 'r', id, content, rule_target FROM rules )"
               R"(UNION ALL SELECT 'l', id, rule_id, "order" FROM profile_rule_mapping )"
               R"(UNION ALL SELECT 'g', id, profile_id || ':' || name, "order" FROM proxy_groups ORDER BY 1, 2)");
  }
};

TEST(MigrationData, TextFormListsTheSixFieldsInOrder) {
  MigrationData data;
  // Only one list is filled; the other fields have to appear in the text even when they are empty.
  data.rules = std::vector<Rule>{rule(1)};
  const std::string text = data.toString();
  EXPECT_TRUE(text.starts_with("MigrationData(configMap: ")) << text;
  for (const char* name : {"configMap", "rules", "scripts", "profiles", "links", "proxyGroups"})
    EXPECT_NE(text.find(std::string(name) + ": "), std::string::npos) << name;
  EXPECT_LT(text.find("links: "), text.find("proxyGroups: "));
}

// The lists are profiles, scripts, rules, links and groups. Groups alone do not count as something
// to import, so the two seeded groups must survive as well.
TEST_F(BulkImportTest, ImportOfNothingWritesNothingNotEvenProxyGroups) {
  seed();
  const std::string before = snapshot();
  ASSERT_TRUE(await(importMigrationData(db(), {}, {}, {}, {}, {selectorGroup(200, "New")})));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(BulkImportTest, ImportReplacesScriptsRulesLinksAndGroupsAndAddsProfiles) {
  seed();
  // Profile 2 exists and is updated, 3 is added and 1 stays, since profiles are merged. The four
  // other tables are emptied first and then hold just what was passed in.
  ASSERT_TRUE(await(importMigrationData(db(), {profile(2, "imported two"), profile(3, "imported three")},
                                        {script(6)}, {rule(11), rule(20)},
                                        // Imported links lose their own order and take their list position.
                                        {link(20, 3, RuleScene::added, "b00"), link(11, std::nullopt, std::nullopt, "a3"),
                                         link(99, 3, RuleScene::custom, "a0")},
                                        {})));
  EXPECT_EQ(cli("SELECT id, label FROM profiles ORDER BY id"), "1|old one\n2|imported two\n3|imported three");
  EXPECT_EQ(cli("SELECT id FROM scripts"), "6");
  EXPECT_EQ(cli("SELECT id FROM rules ORDER BY id"), "11\n20");
  // A link is written even when its rule is not imported.
  EXPECT_EQ(cli(R"(SELECT id, "order" FROM profile_rule_mapping ORDER BY "order")"),
            "3_20_added|a0\n11|a1\n3_99_custom|a2");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM proxy_groups"), "0");
}

// A single filled list is enough to start the import, and then the empty ones count too: they
// clear their tables. Profiles are the exception and stay.
TEST_F(BulkImportTest, ImportOfOnlyLinksEmptiesScriptsRulesAndGroups) {
  seed();
  ASSERT_TRUE(await(importMigrationData(db(), {}, {}, {},
                                        {link(10, std::nullopt, std::nullopt, "b00"), link(12, 1, RuleScene::custom, "a3")},
                                        {})));
  EXPECT_EQ(cli("SELECT COUNT(*) FROM scripts"), "0");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM rules"), "0");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM proxy_groups"), "0");
  EXPECT_EQ(cli("SELECT id FROM profiles ORDER BY id"), "1\n2");
  EXPECT_EQ(cli(R"(SELECT id, "order" FROM profile_rule_mapping ORDER BY id)"), "10|a0\n1_12_custom|a1");
}

TEST_F(BulkImportTest, ReplacingAnOverrideSwapsTheProfilesGroupsAndCustomRules) {
  seed();
  ASSERT_TRUE(
      await(replaceProfileOverride(db(), 1, {selectorGroup(300, "B"), selectorGroup(301, "A")}, {rule(30), rule(12)})));
  // B comes first because it was first in the list, not by name. The group of profile 2 is
  // untouched.
  EXPECT_EQ(cli(R"(SELECT profile_id, name, "order" FROM proxy_groups ORDER BY profile_id, "order")"),
            "1|B|a0\n1|A|a1\n2|G2|a0");
  // Rule 12 was at a1 before and is again, now because it is second in the new list. The link
  // without a profile and the one of profile 2 remain.
  EXPECT_EQ(cli(R"(SELECT id, "order" FROM profile_rule_mapping ORDER BY id)"),
            "10|a0\n1_12_custom|a1\n1_30_custom|a0\n2_13_custom|a0");
  EXPECT_EQ(cli("SELECT id FROM rules ORDER BY id"), "10\n12\n13\n30");  // 11 lost its last link

  // Empty lists remove the override altogether. Rules 12 and 30 lose their last link and go too,
  // while 10 and 13 are still linked elsewhere.
  ASSERT_TRUE(await(replaceProfileOverride(db(), 1, {}, {})));
  EXPECT_EQ(cli("SELECT profile_id, name FROM proxy_groups"), "2|G2");
  EXPECT_EQ(cli("SELECT id FROM profile_rule_mapping ORDER BY id"), "10\n2_13_custom");
  EXPECT_EQ(cli("SELECT id FROM rules ORDER BY id"), "10\n13");
}

// A statement that fails late in the batch, after others changed rows: the batch leaves no trace.
TEST_F(BulkImportTest, AFailingBatchLeavesEveryTableAsItWas) {
  seed();
  const std::string before = snapshot();
  // The file is shared with the application's connection, which sees the trigger from its next statement on.
  ASSERT_EQ(cli("CREATE TRIGGER refuse_groups BEFORE INSERT ON proxy_groups "
                "BEGIN SELECT RAISE(ABORT, 'no new groups'); END;"),
            "");
  // Every list is filled, so the batch has other tables to change besides the groups that the
  // trigger refuses.
  auto imported = await(importMigrationData(db(), {profile(4, "four")}, {script(7)}, {rule(40)},
                                            {link(40, 4, RuleScene::added)}, {selectorGroup(400, "X")}));
  ASSERT_FALSE(imported);
  EXPECT_NE(imported.error().message.find("no new groups"), std::string::npos) << imported.error().message;
  EXPECT_EQ(snapshot(), before);

  // The first trigger has to go so that this time the groups can be written and the failure comes
  // from the links.
  ASSERT_EQ(cli("DROP TRIGGER refuse_groups; CREATE TRIGGER refuse_links BEFORE INSERT ON profile_rule_mapping "
                "BEGIN SELECT RAISE(ABORT, 'no new links'); END;"),
            "");
  auto replaced = await(replaceProfileOverride(db(), 1, {selectorGroup(300, "B")}, {rule(30)}));
  ASSERT_FALSE(replaced);
  // Snapshots read rows and not the schema, so the trigger that still exists does not disturb the
  // comparison.
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace tarvolen::database
