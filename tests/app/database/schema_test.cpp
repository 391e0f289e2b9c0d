// Table definitions, converters, companions and the row mapping, without a database file.
#include "app/database/schema.h"

#include <QSqlField>

#include <gtest/gtest.h>

#include "app/database/order_keys.h"
#include "app/database/session.h"

namespace tarvolen::database {
namespace {

using models::OverwriteType;

// Stands in for a row of a query result. Each value keeps the type it is given, and an empty
// QVariant plays the part of SQL NULL.
QSqlRecord record(std::initializer_list<std::pair<QString, QVariant>> cells) {
  QSqlRecord r;
  for (const auto& [name, value] : cells) {
    QSqlField f(name);
    f.setValue(value);
    r.append(f);
  }
  return r;
}

// A null pointer means the column is not in the list, which is different from a pointer to a null
// QVariant, a column written as SQL NULL. The pointer leads into the given list and is no longer
// valid once that list is assigned again.
const QVariant* valueOf(const ColumnValues& values, std::string_view column) {
  for (const auto& [name, v] : values)
    if (name == column) return &v;
  return nullptr;
}

// The statements are compared as whole text, so a change in spacing, quoting or column order fails
// too. IF NOT EXISTS leaves a table that is already in a file as it was, so a column changed in
// the definition does not reach such a file through this statement.
TEST(Schema, CreateStatementsHaveTheStoredForm) {
  EXPECT_EQ(tables::rules().createStatement(),
            "CREATE TABLE IF NOT EXISTS \"rules\" (\"id\" INTEGER NOT NULL, \"rule_action\" TEXT NOT NULL, "
            "\"content\" TEXT NULL, \"rule_target\" TEXT NULL, \"rule_provider\" TEXT NULL, \"sub_rule\" TEXT NULL, "
            "\"no_resolve\" INTEGER NOT NULL DEFAULT 0 CHECK (\"no_resolve\" IN (0, 1)), "
            "\"src\" INTEGER NOT NULL DEFAULT 0 CHECK (\"src\" IN (0, 1)), PRIMARY KEY (\"id\"));");
  EXPECT_EQ(tables::profileRuleMapping().createStatement(),
            "CREATE TABLE IF NOT EXISTS \"profile_rule_mapping\" (\"id\" TEXT NOT NULL, "
            "\"profile_id\" INTEGER NULL REFERENCES profiles (id) ON DELETE CASCADE, "
            "\"rule_id\" INTEGER NOT NULL REFERENCES rules (id) ON DELETE CASCADE, \"scene\" TEXT NULL, "
            "\"order\" TEXT NULL, PRIMARY KEY (\"id\"));");
  EXPECT_EQ(tables::iconRecords().createStatement(),
            "CREATE TABLE IF NOT EXISTS \"icon_records\" (\"url\" TEXT NOT NULL, \"last_accessed\" INTEGER NOT NULL, "
            "PRIMARY KEY (\"url\"));");
  const std::string profiles = tables::profiles().createStatement();
  // Unlike the two flags of the rules table, this one has no DEFAULT, which is why an insert
  // without it is refused in the validation test.
  EXPECT_NE(profiles.find("\"auto_update\" INTEGER NOT NULL CHECK (\"auto_update\" IN (0, 1)), "), std::string::npos);
  EXPECT_NE(profiles.find("\"order\" INTEGER NULL, PRIMARY KEY (\"id\"));"), std::string::npos);
  const std::string groups = tables::proxyGroups().createStatement();
  // The stored name sets an underscore before each of the letters u, d and p.
  EXPECT_NE(groups.find("\"disable_u_d_p\" INTEGER NULL CHECK (\"disable_u_d_p\" IN (0, 1))"), std::string::npos);

  std::vector<std::string_view> order;
  for (const auto& e : schemaEntities()) order.push_back(e.name);
  // Tables come before the indexes, as SQLite can index only a table that exists, and profiles and
  // rules come before the link table that refers to them.
  EXPECT_EQ(order, (std::vector<std::string_view>{"profiles", "scripts", "rules", "profile_rule_mapping",
                                                   "proxy_groups", "icon_records", "idx_rule_target",
                                                   "idx_profile_scene_order", "idx_profile_name_order",
                                                   "last_accessed_url"}));
}

TEST(Schema, ColumnValuesWriteStoredFormsAndOnlyPresentMembers) {
  // A companion member has three states: absent, and then its column is not written; present with
  // none, written as NULL; and present with a value, written in its stored form. Empty collections
  // are values, so they become "{}" and "[]" and not NULL.
  auto c = ProfilesCompanion::insert("Home", "", OverwriteType::custom, 1800000, true, {}, {});
  c.subscriptionInfo = present(std::optional<models::SubscriptionInfo>());
  auto values = companionValues(tables::profiles().def(), c);
  EXPECT_EQ(valueOf(values, "selected_map")->toString(), "{}");
  EXPECT_EQ(valueOf(values, "unfold_set")->toString(), "[]");
  EXPECT_EQ(valueOf(values, "overwrite_type")->toString(), "custom");
  EXPECT_EQ(valueOf(values, "auto_update")->toLongLong(), 1);
  ASSERT_NE(valueOf(values, "subscription_info"), nullptr);
  EXPECT_TRUE(valueOf(values, "subscription_info")->isNull());  // SQL NULL, not the text null
  EXPECT_EQ(valueOf(values, "id"), nullptr);                      // absent: left to SQLite
  EXPECT_EQ(valueOf(values, "order"), nullptr);

  // Collections keep their order and are compact JSON; the subscription has its four keys in order.
  c.selectedMap = Map<std::string, std::string>{{"b", "1"}, {"a", "x\"y"}};
  // The second "Z" is dropped and the first keeps its place; sorting would put "A" in front. The
  // map likewise keeps "b" before "a".
  c.unfoldSet = Set<std::string>{"Z", "A", "Z"};
  c.subscriptionInfo = present(std::optional<models::SubscriptionInfo>(models::SubscriptionInfo{1, 2, 3, 4}));
  values = companionValues(tables::profiles().def(), c);
  EXPECT_EQ(valueOf(values, "selected_map")->toString(), R"({"b":"1","a":"x\"y"})");
  EXPECT_EQ(valueOf(values, "unfold_set")->toString(), R"(["Z","A"])");
  EXPECT_EQ(valueOf(values, "subscription_info")->toString(), R"({"upload":1,"download":2,"total":3,"expire":4})");

  // A present none is NULL in a companion; a row record leaves a none member out.
  RulesCompanion rc = RulesCompanion::insert(models::RuleAction::DOMAIN_SUFFIX);
  rc.content = present(std::optional<std::string>());
  values = companionValues(tables::rules().def(), rc);
  ASSERT_NE(valueOf(values, "content"), nullptr);
  EXPECT_TRUE(valueOf(values, "content")->isNull());
  EXPECT_EQ(valueOf(values, "rule_action")->toString(), "DOMAIN_SUFFIX");
  RawRule raw;
  raw.id = 4;
  values = rowValues(tables::rules().def(), raw);
  // The row record has no way to ask for NULL: its none is simply not in the list, so setting a
  // column to NULL takes a companion.
  EXPECT_EQ(valueOf(values, "content"), nullptr);
  // The flag is a plain bool that starts as false, so it is written even though nobody set it.
  EXPECT_EQ(valueOf(values, "no_resolve")->toLongLong(), 0);

  // A proxy group's absent member list is NULL, an empty one "[]".
  ProxyGroupsCompanion gc = ProxyGroupsCompanion::insert("G", "select");
  gc.proxies = present(std::optional<List<std::string>>());
  gc.use = present(std::optional<List<std::string>>(List<std::string>{}));
  values = companionValues(tables::proxyGroups().def(), gc);
  EXPECT_TRUE(valueOf(values, "proxies")->isNull());
  EXPECT_EQ(valueOf(values, "use")->toString(), "[]");
}

// The fraction is cut off, not rounded: 0.75 seconds after noon is stored as noon, where rounding
// would give one second past. Two times within the same second are therefore equal once stored.
TEST(Schema, DateTimesAreWholeSecondsReadBackAsLocalTime) {
  const DateTime noon = DateTime::local(2024, 5, 6, 12, 0, 0, 750000);
  const QVariant stored = convert::toSql(noon);
  EXPECT_EQ(stored.toLongLong() * 1'000'000, noon.microsecondsSinceEpoch - 750000);
  auto back = convert::readDateTime(stored, "t");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, DateTime::local(2024, 5, 6, 12, 0, 0));
  // A count of seconds since the epoch holds no time zone, so the reader has to pick one, and it
  // picks local time.
  EXPECT_FALSE(back->isUtc);
}

// The second argument tells an insert from an update. The result has one message for each refused
// column, and an empty list means the write may go ahead.
TEST(Schema, ValidationRefusesMissingRequiredColumnsOnInsert) {
  auto c = ProfilesCompanion::insert("P", "u", OverwriteType::standard, 0, true, {}, {});
  EXPECT_TRUE(tables::profiles().validateWrite(c, true).empty());
  c.autoUpdate.reset();
  auto failures = tables::profiles().validateWrite(c, true);
  ASSERT_EQ(failures.size(), 1u);
  // The message gives the member name, autoUpdate, and not the column name, auto_update.
  EXPECT_NE(failures[0].find("autoUpdate"), std::string::npos);
  // An update may leave any column out.
  EXPECT_TRUE(tables::profiles().validateWrite(ProfilesCompanion{}, false).empty());
  // A present NULL in a NOT NULL column without a converter is refused whatever the write.
  ColumnValues nullLabel{{"label", QVariant()}};
  EXPECT_EQ(tables::scripts().validateWrite(nullLabel, false).size(), 1u);
  // The link table needs its key and rule on insert.
  EXPECT_EQ(tables::profileRuleMapping().validateWrite(ProfileRuleLinksCompanion{}, true).size(), 2u);
}

TEST(Schema, MapRowReadsConvertedColumnsAndFailsOnBadStoredValues) {
  // Builds a full profile row in which only the converted columns and the label vary, so each bad
  // row below has a single thing wrong with it.
  auto profileRow = [](QVariant overwrite, QVariant selected, QVariant unfold, QVariant label = "L") {
    return record({{"id", 3},
                   {"label", label},
                   {"current_group_name", QVariant()},
                   {"url", ""},
                   {"last_update_date", QVariant()},
                   {"overwrite_type", overwrite},
                   {"script_id", QVariant()},
                   {"auto_update_duration_millis", 60000},
                   {"subscription_info", R"({"upload":5})"},
                   {"auto_update", 7},
                   {"selected_map", selected},
                   {"unfold_set", unfold},
                   {"order", QVariant()}});
  };
  auto good = tables::profiles().mapRow(profileRow("standard", R"({"g":"p"})", R"(["a","a","b"])"));
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->overwriteType, OverwriteType::standard);
  EXPECT_TRUE(good->autoUpdate);  // any number but 0 is true
  // The stored list repeats "a", and reading it into a set leaves "a" and "b".
  EXPECT_EQ(good->unfoldSet.size(), 2u);
  ASSERT_TRUE(good->subscriptionInfo);
  EXPECT_EQ(good->subscriptionInfo->upload, 5);
  // The stored object has only "upload"; the missing numbers are read as 0 and are no error.
  EXPECT_EQ(good->subscriptionInfo->total, 0);
  EXPECT_FALSE(good->order);

  struct Bad {
    const char* what;
    QSqlRecord row;
    const char* mentions;
  };
  // Stored text is matched strictly: enum names by case, map values and set members by being
  // strings. The error has to help find the cell, so it names the column, or for the enum the text
  // it could not read. The last row has nothing but an id, and its error names label, the column
  // that follows id.
  const Bad bad[] = {
      {"enum name in another case", profileRow("Standard", "{}", "[]"), "Standard"},
      {"map that is a list", profileRow("standard", "[]", "[]"), "selected_map"},
      {"map with a number value", profileRow("standard", R"({"a":1})", "[]"), "selected_map"},
      {"set with a number", profileRow("standard", "{}", R"(["a",1])"), "unfold_set"},
      {"text that is no JSON", profileRow("standard", "{", "[]"), "selected_map"},
      {"NULL in a NOT NULL column", profileRow("standard", "{}", "[]", QVariant()), "label"},
      {"missing column", record({{"id", 1}}), "label"},
  };
  for (const auto& b : bad) {
    auto r = tables::profiles().mapRow(b.row);
    // The error may be read only from a failed result, so a row that is accepted must stop the
    // test here.
    ASSERT_FALSE(r) << b.what;
    EXPECT_NE(r.error().message.find(b.mentions), std::string::npos) << b.what << ": " << r.error().message;
  }
}

// Both tables of the join have an id, and the prefix "table." keeps the two apart, so one record
// can be read once for the rule and once for the link.
TEST(Schema, MapRowWithPrefixReadsTheJoinedColumns) {
  auto row = record({{"rules.id", 5},
                     {"rules.rule_action", "MATCH"},
                     {"rules.no_resolve", 0},
                     {"rules.src", 1},
                     {"profile_rule_mapping.id", "5"},
                     {"profile_rule_mapping.rule_id", 5}});
  auto rule = tables::rules().mapRow(row, "rules");
  ASSERT_TRUE(rule) << rule.error().message;
  EXPECT_EQ(rule->id, 5);
  EXPECT_EQ(rule->ruleAction, models::RuleAction::MATCH);
  EXPECT_TRUE(rule->src);
  // The record has no rules.content at all. A nullable column that is missing reads as none, while
  // a missing required one, such as label in the test above, is an error.
  EXPECT_FALSE(rule->content);
  auto link = tables::profileRuleMapping().mapRow(row, "profile_rule_mapping");
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_EQ(link->id, "5");
  EXPECT_FALSE(link->profileId);
  EXPECT_FALSE(link->scene);
  EXPECT_FALSE(tables::rules().mapRow(row));  // unprefixed names are not there
  // The prefix changes only the names in the result; the columns are still taken from "rules".
  // Reading such a row takes mapRow with the same prefix, "r".
  EXPECT_EQ(tables::rules().selectColumns("r").substr(0, 24), "\"rules\".\"id\" AS \"r.id\", ");
}

TEST(Schema, CompanionTextShowsPresentAndAbsentValues) {
  auto c = IconRecordsCompanion::insert("https://x/i.png", 12);
  c.lastAccessed.reset();
  // The icon table has a text primary key, so SQLite keeps a separate rowid for it, and the
  // companion lists that as well.
  EXPECT_EQ(c.toString(),
            "IconRecordsCompanion(url: Value(https://x/i.png), lastAccessed: Value.absent(), rowid: Value.absent())");
  RulesCompanion r;
  r.content = present(std::optional<std::string>());
  // The text keeps a written NULL, "Value(null)", apart from a column left out, "Value.absent()".
  EXPECT_NE(r.toString().find("content: Value(null)"), std::string::npos);
}

TEST(Schema, RowRecordsHaveJsonAndTextForms) {
  RawScript script{3, "s", DateTime::fromMilliseconds(1'700'000'000'123)};
  script.lastUpdateTime.microsecondsSinceEpoch += 999;  // rounded down to the millisecond
  // The JSON form is not the stored form: keys are member names, flags are true or false instead
  // of 1 or 0, times are milliseconds instead of seconds, and a none is written as null instead of
  // being left out.
  EXPECT_EQ(boost::json::serialize(rowToJson(script)), R"({"id":3,"label":"s","lastUpdateTime":1700000000123})");
  RawProfileRuleLink link{"5", std::nullopt, 5, std::nullopt, "a0"};
  EXPECT_EQ(boost::json::serialize(rowToJson(link)),
            R"({"id":"5","profileId":null,"ruleId":5,"scene":null,"order":"a0"})");
  RawRule rule;
  rule.ruleAction = models::RuleAction::DOMAIN_SUFFIX;
  rule.src = true;
  EXPECT_EQ(boost::json::serialize(rowToJson(rule)),
            R"({"id":0,"ruleAction":"DOMAIN_SUFFIX","content":null,"ruleTarget":null,"ruleProvider":null,)"
            R"("subRule":null,"noResolve":false,"src":true})");
  EXPECT_EQ(link.toString(), "RawProfileRuleLink(id: 5, profileId: null, ruleId: 5, scene: null, order: a0)");
}

// Two descriptors are equal when both the table and the name it goes by in the statement match.
// SQLite calls the row that an upsert could not insert "excluded", so under that alias the table
// must count as another one, though actualName still gives "rules".
TEST(Schema, DescriptorsCompareByKindAndAliasedName) {
  EXPECT_EQ(tables::rules(), tables::rules().aliased("rules"));
  EXPECT_FALSE(tables::rules() == tables::rules().aliased("excluded"));
  EXPECT_EQ(tables::rules().aliased("excluded").aliasedName(), "excluded");
  EXPECT_EQ(tables::rules().aliased("excluded").actualName(), "rules");
  EXPECT_FALSE(tables::rules() == static_cast<const TableDescriptor&>(tables::scripts()));
}

// A delete of a profile or rule is also announced for the tables tied to it, so queries that watch
// only those run again. The names are sorted because only the set of tables matters, not its
// order.
TEST(UpdatePropagation, DeletesWidenToLinksAndGroups) {
  auto names = [](const TableUpdates& u) {
    std::vector<std::string> out;
    for (const auto& x : u) out.push_back(x.table);
    std::sort(out.begin(), out.end());
    return out;
  };
  using K = UpdateKind;
  EXPECT_EQ(names(propagateUpdates({{"profiles", K::delete_}})),
            (std::vector<std::string>{"profile_rule_mapping", "profiles", "proxy_groups"}));
  EXPECT_EQ(names(propagateUpdates({{"rules", K::delete_}})),
            (std::vector<std::string>{"profile_rule_mapping", "rules"}));
  // "any" may stand for a delete, so it widens in the same way; an insert or update, as in the
  // last case, names just its own table.
  EXPECT_EQ(names(propagateUpdates({{"rules", K::any}})), (std::vector<std::string>{"profile_rule_mapping", "rules"}));
  EXPECT_EQ(names(propagateUpdates({{"profiles", K::insert}, {"rules", K::update}})),
            (std::vector<std::string>{"profiles", "rules"}));
}

// The digits run 0-9, A-Z, a-z, which is also their byte order, and the first letter grows with
// the number of digits after it: a0 to az are 62 keys, then b00 to bzz are 3844. Because "a" sorts
// before "b", the step from "az" to "b00" keeps text order, which a plain longer number would not.
TEST(OrderKeys, CountUpInBase62AndStayInTextOrder) {
  EXPECT_TRUE(generateOrderKeys(0).empty());
  EXPECT_TRUE(generateOrderKeys(-3).empty());
  EXPECT_EQ(generateOrderKeys(1), std::vector<std::string>{"a0"});
  const auto twelve = generateOrderKeys(12);
  EXPECT_EQ(twelve[9], "a9");
  // The twelfth key has the digit 11: after 9 comes A for 10, then B.
  EXPECT_EQ(twelve.back(), "aB");
  // 62 and 3844 keys make 3906, so 4000 also cover the step from "bzz" to "c000".
  const auto many = generateOrderKeys(4000);
  EXPECT_EQ(many[61], "az");
  EXPECT_EQ(many[62], "b00");
  EXPECT_EQ(many[63], "b01");
  EXPECT_EQ(nextOrderKey("bzz"), "c000");
  // The comparison is strict, so a repeated key fails as well as one out of order.
  for (std::size_t i = 1; i < many.size(); ++i) ASSERT_LT(many[i - 1], many[i]) << i;
}

}  // namespace
}  // namespace tarvolen::database
