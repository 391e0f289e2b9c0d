// Profiles, scripts, proxy groups and icon records through their access objects, on a real file.
#include <QDateTime>

#include <gtest/gtest.h>

#include "app/database/icon_records_dao.h"
#include "app/database/profiles_dao.h"
#include "app/database/proxy_groups_dao.h"
#include "app/database/row_mappings.h"
#include "app/database/scripts_dao.h"
#include "app/state/utils/clock.h"
#include "db_test_support.h"

namespace tarvolen::database {
namespace {

using models::Profile;
using models::ProxyGroup;
using testing::await;
using testing::waitUntil;

// The 30 minutes are 1,800,000 in the stored milliseconds. Without an order the profile has no
// position and sorts last.
Profile profile(std::int64_t id, std::optional<std::int64_t> order = std::nullopt) {
  Profile p;
  p.id = id;
  p.label = "P" + std::to_string(id);
  p.autoUpdateDuration = std::chrono::minutes(30);
  p.order = order;
  return p;
}

// Proxies left out are stored as NULL, which is different from an empty list.
ProxyGroup group(std::int64_t id, std::string name, std::optional<List<std::string>> proxies = std::nullopt) {
  ProxyGroup g;
  g.id = id;
  g.name = std::move(name);
  g.proxies = std::move(proxies);
  return g;
}

std::vector<std::int64_t> ids(const std::vector<Profile>& ps) {
  std::vector<std::int64_t> out;
  for (const auto& p : ps) out.push_back(p.id);
  return out;
}

class DaosTest : public testing::DatabaseTest {};

TEST_F(DaosTest, ProfilesComeOrderedByOrderThenIdWithNullsLast) {
  // Inserted out of order on purpose. Profiles 5 and 4 share order 2, so their ids decide between
  // them.
  for (auto [id, order] : std::initializer_list<std::pair<std::int64_t, std::optional<std::int64_t>>>{
           {5, 2}, {3, std::nullopt}, {9, 0}, {4, 2}})
    ASSERT_TRUE(await(db().insertRow(db().profiles(), profileToCompanion(profile(id, order)))));
  auto list = await(db().profilesDao().selectProfilesOrdered().get());
  ASSERT_TRUE(list) << list.error().message;
  // SQLite puts NULL first in an ascending sort, so the query has to move profile 3 to the end
  // explicitly.
  EXPECT_EQ(ids(*list), (std::vector<std::int64_t>{9, 4, 5, 3}));

  // Reordering writes only the moved rows with their new positions, as one batch.
  ASSERT_TRUE(await(db().profilesDao().writeProfileRows(
      {profileToCompanion(profile(3), 0), profileToCompanion(profile(9), 1)})));
  list = await(db().profilesDao().selectProfilesOrdered().get());
  // Profiles 3 and 9 now have orders 0 and 1. Rows 4 and 5 were not written and still share order
  // 2, which keeps them behind in id order.
  EXPECT_EQ(ids(*list), (std::vector<std::int64_t>{3, 9, 4, 5}));
}

TEST_F(DaosTest, ProfileRowsKeepDurationsTimesAndOrderInTheirStoredUnits) {
  EXPECT_EQ(*profileToCompanion(profile(1)).autoUpdateDurationMillis, 1800000);
  // An order passed as the second argument replaces the one in the model; without it the model's
  // own order is used, as the next check shows.
  EXPECT_EQ(*profileToCompanion(profile(1), 5).order, std::optional<std::int64_t>(5));
  EXPECT_EQ(*profileToCompanion(profile(1, 3)).order, std::optional<std::int64_t>(3));

  Profile p = profile(1, 3);
  p.autoUpdateDuration = std::chrono::microseconds(1'234'567'890);  // truncated to whole milliseconds
  // The column holds whole seconds. The fraction is cut off and not rounded, so the stored time
  // stays at second 15.
  p.lastUpdateDate = DateTime::local(2024, 3, 1, 8, 30, 15, 999000);
  p.selectedMap = Map<std::string, std::string>{{"G", "n1"}};
  p.unfoldSet = Set<std::string>{"G"};
  p.subscriptionInfo = models::SubscriptionInfo{10, 20, 30, 40};
  p.overwriteType = models::OverwriteType::script;
  p.scriptId = 12;
  ASSERT_TRUE(await(db().insertRow(db().profiles(), profileToCompanion(p))));
  EXPECT_EQ(cli("SELECT auto_update_duration_millis, last_update_date, overwrite_type, selected_map, unfold_set, "
                "subscription_info FROM profiles;"),
            "1234567|" + std::to_string(DateTime::local(2024, 3, 1, 8, 30, 15).microsecondsSinceEpoch / 1'000'000) +
                R"(|script|{"G":"n1"}|["G"]|{"upload":10,"download":20,"total":30,"expire":40})");

  auto list = await(db().profilesDao().selectProfilesOrdered().get());
  ASSERT_TRUE(list && list->size() == 1);
  Profile back = list->front();
  EXPECT_EQ(back.autoUpdateDuration, std::chrono::milliseconds(1234567));
  EXPECT_EQ(back.lastUpdateDate, DateTime::local(2024, 3, 1, 8, 30, 15));
  // The duration and the time are set to what the columns can hold, so that the comparison of
  // whole objects proves every other field came back exactly.
  p.autoUpdateDuration = std::chrono::milliseconds(1234567);
  p.lastUpdateDate = DateTime::local(2024, 3, 1, 8, 30, 15);
  EXPECT_EQ(back, p);

  // An upsert on an existing id changes the row in place and keeps absent columns.
  ProfilesCompanion rename;
  // The required columns have to be filled even for an update, since the statement starts as an
  // insert and must be valid as one.
  rename.id = 1;
  rename.label = "renamed";
  rename.url = "https://sub";
  rename.overwriteType = models::OverwriteType::standard;
  rename.autoUpdateDurationMillis = 1;
  rename.autoUpdate = false;
  rename.selectedMap = Map<std::string, std::string>{};
  rename.unfoldSet = Set<std::string>{};
  ASSERT_TRUE(await(db().insertRow(db().profiles(), rename)));
  // Order 3 and script 12 were absent from the companion and are still there. Deleting and
  // reinserting the row would have reset both to NULL.
  EXPECT_EQ(cli("SELECT COUNT(*), label, url, \"order\", script_id FROM profiles;"), "1|renamed|https://sub|3|12");
}

TEST_F(DaosTest, ScriptsSyncReplacesTheWholeTable) {
  const DateTime t = DateTime::local(2024, 1, 2, 3, 4, 5);
  Batch first;
  // Only adds statements to the batch; the table changes when the batch is committed.
  db().scriptsDao().syncScripts(first, {{1, "one", t}, {2, "two", t}, {3, "three", t}});
  ASSERT_TRUE(await(db().commit(std::move(first))));
  Batch second;
  // Scripts 1 and 2 are missing from the list and go, 3 is updated and 4 is added.
  db().scriptsDao().syncScripts(second, {{3, "three!", t}, {4, "four", t}});
  ASSERT_TRUE(await(db().commit(std::move(second))));
  auto list = await(db().scriptsDao().selectScripts().get());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (models::Script{3, "three!", t}));
  EXPECT_EQ((*list)[1].id, 4);
  Batch none;
  // An empty list is a real instruction to clear the table, not a call to be ignored.
  db().scriptsDao().syncScripts(none, {});
  ASSERT_TRUE(await(db().commit(std::move(none))));
  EXPECT_EQ(cli("SELECT COUNT(*) FROM scripts;"), "0");
}

TEST_F(DaosTest, ProxyGroupsAreSavedInOrderWithFreshKeysAndRealIds) {
  auto& dao = db().proxyGroupsDao();
  Batch batch;
  // An id of -1 marks a group that has not been stored yet. Two of them in one list must not
  // collide, so the database has to choose their ids, while 55 is kept.
  dao.saveProxyGroupsInOrder(batch, 7,
                             {group(-1, "new A", List<std::string>{"x"}), group(-1, "new B"), group(55, "kept")});
  // An id of 0 is treated as new in the same way.
  dao.saveProxyGroupsInOrder(batch, 8, {group(0, "other profile")});
  ASSERT_TRUE(await(db().commit(std::move(batch))));
  auto groups = await(dao.profileProxyGroupsQuery(7).get());
  ASSERT_TRUE(groups) << groups.error().message;
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0].name, "new A");
  EXPECT_EQ((*groups)[0].order, std::optional<std::string>("a0"));
  // The keys follow the list position: a0, a1 and then a2 for the third group.
  EXPECT_EQ((*groups)[2].order, std::optional<std::string>("a2"));
  EXPECT_EQ((*groups)[2].id, 55);
  // The two new groups got two different real ids; none is stored as -1 or 0.
  EXPECT_GT((*groups)[0].id, 0);
  EXPECT_GT((*groups)[1].id, 0);
  EXPECT_NE((*groups)[0].id, (*groups)[1].id);
  EXPECT_EQ((*groups)[0].profileId, std::optional<std::int64_t>(7));
  EXPECT_EQ((*groups)[0].proxies, (std::optional<List<std::string>>(List<std::string>{"x"})));
  EXPECT_FALSE((*groups)[1].proxies);
  EXPECT_EQ(cli("SELECT COUNT(*) FROM proxy_groups WHERE id <= 0;"), "0");
  EXPECT_EQ(await(dao.proxyGroupCountQuery(7).get()), 3);

  // Saving again replaces the profile's groups and leaves the other profile's.
  Batch again;
  dao.saveProxyGroupsInOrder(again, 7, {group(55, "kept")});
  ASSERT_TRUE(await(db().commit(std::move(again))));
  // The two groups that are no longer in the list are gone, and the group of profile 8 is still
  // counted.
  EXPECT_EQ(await(dao.proxyGroupCountQuery(7).get()), 1);
  EXPECT_EQ(await(dao.proxyGroupCountQuery(8).get()), 1);

  // A single new group inserted by the editor gets a real id too, reported back as the row id.
  auto rowId = await(dao.insertProxyGroupRow(7, "a5", group(-1, "edited")));
  ASSERT_TRUE(rowId) << rowId.error().message;
  EXPECT_GT(*rowId, 0);
  // Looking the row up by the returned number proves that it is the stored id and not a count of
  // changed rows.
  EXPECT_EQ(cli(QStringLiteral("SELECT name FROM proxy_groups WHERE id = %1;").arg(*rowId)), "edited");

  // Without a profile, every group of every profile is replaced.
  Batch all;
  dao.saveProxyGroupsInOrder(all, std::nullopt, {});
  ASSERT_TRUE(await(db().commit(std::move(all))));
  EXPECT_EQ(cli("SELECT COUNT(*) FROM proxy_groups;"), "0");
}

TEST_F(DaosTest, StoredGroupTypesReadBackThroughTheirAliases) {
  struct Case {
    const char* stored;
    // No value means that the stored text has no matching type and the read must fail.
    std::optional<models::GroupType> read;
  };
  const Case cases[] = {{"URLTest", models::GroupType::URLTest},  {"selector", models::GroupType::Selector},
                        {"load-balance", models::GroupType::LoadBalance}, {"relay", models::GroupType::Relay},
                        {"round-robin", std::nullopt}};
  auto& dao = db().proxyGroupsDao();
  for (const auto& c : cases) {
    // Each round reuses id 1 and must see a single row.
    ASSERT_TRUE(await(db().executeCustomUpdate(QStringLiteral("DELETE FROM proxy_groups"), {})));
    // The type goes in as raw text, past the conversion from the model, so that spellings other
    // than the one written today can be tried.
    auto row = ProxyGroupsCompanion::insert("G", c.stored);
    row.id = 1;
    row.profileId = present(std::optional<std::int64_t>(1));
    ASSERT_TRUE(await(db().insertRow(db().proxyGroups(), row)));
    auto groups = await(dao.profileProxyGroupsQuery(1).get());
    if (!c.read) {
      ASSERT_FALSE(groups) << c.stored;  // one bad row fails the whole read
      EXPECT_NE(groups.error().message.find("round-robin"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(groups) << c.stored << ": " << groups.error().message;
    EXPECT_EQ(groups->front().type, *c.read) << c.stored;
  }
  // Written back, the type is the kernel text.
  EXPECT_EQ(*proxyGroupToCompanion(group(1, "G").copyWith(&ProxyGroup::type, models::GroupType::URLTest), 1).type,
            "url-test");
}

TEST_F(DaosTest, RenamingAProxyReplacesWholeNamesAndWakesWatchers) {
  auto& dao = db().proxyGroupsDao();
  Batch batch;
  // Traps for a replacement by plain text: AB contains A, and the name in G2 has quotes of its
  // own, so its JSON text contains a quoted A as well. G3 has no list at all.
  dao.saveProxyGroupsInOrder(batch, 1,
                             {group(1, "G1", List<std::string>{"AB", "A"}), group(2, "G2", List<std::string>{"\"A\"", "C"}),
                              group(3, "G3")});
  dao.saveProxyGroupsInOrder(batch, 2, {group(4, "other", List<std::string>{"A"})});
  ASSERT_TRUE(await(db().commit(std::move(batch))));

  std::vector<std::vector<ProxyGroup>> seen;
  auto watch = dao.profileProxyGroupsQuery(1).watch([&](const auto& r) { seen.push_back(*r); });
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 1; }));

  // The new name comes before the old one: A becomes B in the groups of profile 1.
  auto changed = await(dao.renameProxyInGroups(1, "B", "A"));
  ASSERT_TRUE(changed) << changed.error().message;
  // G1 is the only match. Group 4 does contain A but belongs to profile 2.
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(cli("SELECT id || ' ' || ifnull(proxies, 'NULL') FROM proxy_groups ORDER BY id;"),
            "1 [\"AB\",\"B\"]\n2 [\"\\\"A\\\"\",\"C\"]\n3 NULL\n4 [\"A\"]");
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back()[0].proxies, (std::optional<List<std::string>>(List<std::string>{"AB", "B"})));
}

// Replaces the application's clock with one that moves only when told to, so the stored access
// times can be checked exactly.
class IconRecordsTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    state::setAppClock(&clock_);
  }
  void TearDown() override {
    // The application clock is a plain pointer to a member of this fixture and has to be taken
    // back before the fixture is destroyed.
    state::setAppClock(nullptr);
    DatabaseTest::TearDown();
  }
  std::string urls(const DbResult<std::vector<IconRecord>>& r) {
    std::string out;
    for (const auto& rec : *r) out += (out.empty() ? "" : ",") + rec.url;
    return out;
  }
  state::VirtualClock clock_{QDateTime::fromMSecsSinceEpoch(1'000'000)};
};

TEST_F(IconRecordsTest, SearchListsMatchesNewestFirst) {
  auto& dao = db().iconRecordsDao();
  // The clock moves 10 ms after each save, so the three records get 1000000, 1000010 and 1000020,
  // and it stands at 1000030 afterwards.
  for (const char* url : {"https://a/Flag.png", "https://b/cat.svg", "https://c/flag.svg"}) {
    ASSERT_TRUE(await(dao.saveIconRecord(url)));
    clock_.advance(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(urls(await(dao.searchIconRecords("").get())), "https://c/flag.svg,https://b/cat.svg,https://a/Flag.png");
  // Upper and lower case are treated alike, in the search text and in the stored url.
  EXPECT_EQ(urls(await(dao.searchIconRecords("FLAG").get())), "https://c/flag.svg,https://a/Flag.png");
  EXPECT_EQ(cli("SELECT last_accessed FROM icon_records WHERE url = 'https://b/cat.svg';"), "1000010");

  // Touching a known url changes nothing; saving it again moves it to the front.
  ASSERT_TRUE(await(dao.touchIconRecord("https://a/Flag.png")));
  // The clock has moved on by 30 ms, yet the old time is still there: a touch adds a missing
  // record but does not refresh a known one.
  EXPECT_EQ(cli("SELECT last_accessed FROM icon_records WHERE url = 'https://a/Flag.png';"), "1000000");
  ASSERT_TRUE(await(dao.saveIconRecord("https://a/Flag.png")));
  // The first url is 18 characters long, so this compares just the front of the list.
  EXPECT_EQ(urls(await(dao.searchIconRecords("").get())).substr(0, 18), "https://a/Flag.png");
  ASSERT_TRUE(await(dao.touchIconRecord("https://d/new.png")));
  EXPECT_EQ(cli("SELECT last_accessed FROM icon_records WHERE url = 'https://d/new.png';"), "1000030");
}

TEST_F(IconRecordsTest, SavingBeyondTheLimitDropsTheLeastRecentlyUsed) {
  Batch fill;
  // Fills the table to the limit of 1000, with u0 at time 100 as the oldest and u999 at 1099 as
  // the newest.
  for (int i = 0; i < IconRecordsDao::kRecordLimit; ++i)
    fill.upsert(db().iconRecords(), IconRecordsCompanion::insert("u" + std::to_string(i), 100 + i));
  ASSERT_TRUE(await(db().commit(std::move(fill))));
  auto& dao = db().iconRecordsDao();

  ASSERT_TRUE(await(dao.saveIconRecord("u500")));  // known: nothing goes
  EXPECT_EQ(cli("SELECT COUNT(*) FROM icon_records;"), "1000");
  // The save counts as a use: u500 now has the clock's time, far above the 1099 of the newest
  // filled row.
  EXPECT_EQ(cli("SELECT last_accessed FROM icon_records WHERE url = 'u500';"), "1000000");

  ASSERT_TRUE(await(dao.saveIconRecord("fresh")));
  EXPECT_EQ(cli("SELECT COUNT(*) FROM icon_records;"), "1000");
  // One of the two is left. The next check finds u1 as the oldest record, so it is u0 that made
  // room.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM icon_records WHERE url IN ('u0', 'fresh');"), "1");
  EXPECT_EQ(cli("SELECT url FROM icon_records ORDER BY last_accessed ASC LIMIT 1;"), "u1");
}

}  // namespace
}  // namespace tarvolen::database
