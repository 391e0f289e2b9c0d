/*
 * Checks the profile list provider against a real database file: how labels are kept distinct, how
 * a change appears in memory before it is stored, and how a failed write is undone. The label
 * checks call plain functions on hand-made lists, while the fixture tests go through a container
 * that startup() must create first. Changes go in through the notifier and current() shows them at
 * once. After settle() has let the queued jobs and watched query finish, stored() reads the rows
 * directly, so the two lists can be compared.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/database/profiles_dao.h"
#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using models::Profile;
using testing::drainEvents;
using testing::waitUntil;

Profile profile(std::int64_t id, std::string label, std::optional<std::int64_t> order = std::nullopt) {
  Profile p;
  p.id = id;
  p.label = std::move(label);
  p.order = order;
  return p;
}

std::vector<std::string> labels(const ProfileList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.label);
  return out;
}

// Id 9 is not in the list, so its label competes with all five entries, while id 1 is compared
// only with the others. A blank label falls back to the id's text only when that text is taken: id
// 12 collides with the stored "12" and becomes "12(1)", but "13" is free, so id 13 keeps its two
// spaces.
TEST(ProfileLabels, StoredLabelsStayDistinct) {
  const ProfileList list{profile(1, "Work"), profile(2, "Work(1)"), profile(3, "12"), profile(4, "Plan(99)"),
                         profile(5, "Year(2024)")};
  struct Case {
    std::string label;
    std::int64_t id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Work", 9, "Work(2)"},         // Work and Work(1) taken
      {"Work(1)", 9, "Work(2)"},
      {"Work ", 9, "Work(2)"},        // compared trimmed
      {"Home ", 9, "Home "},          // free: kept as given
      {"", 12, "12(1)"},              // blank: the id's text
      {"  ", 13, "  "},
      {"Plan(99)", 9, "Plan(100)"},
      {"Year(2024)", 9, "Year(2025)"},
      {"Work", 1, "Work"},            // never renumbered because of itself
      {"Big(123456789012345678901234567890)", 9, "Big(123456789012345678901234567890)"},
  };
  for (const auto& c : cases) EXPECT_EQ(uniqueProfileLabel(list, c.label, c.id), c.expected) << c.label;

  // Only a number in brackets at the very end counts as a copy number. It is read as a value, so
  // 007 becomes 8, whereas "Work(2) copy" ends in plain text and gets a new "(1)".
  EXPECT_EQ(nextCopyLabel("Work"), "Work(1)");
  EXPECT_EQ(nextCopyLabel("Work(9)"), "Work(10)");
  EXPECT_EQ(nextCopyLabel("Work(007)"), "Work(8)");
  EXPECT_EQ(nextCopyLabel("Work(2) copy"), "Work(2) copy(1)");
  // A copy number beyond 64 bits is counted up as text.
  EXPECT_EQ(nextCopyLabel("Big(999999999999999999999999999999)"), "Big(1000000000000000000000000000000)");
  // The same label stayed unchanged in the table above because nobody held it. Here profile 1
  // does, so the number goes up by one as text, from ...890 to ...891.
  const ProfileList big{profile(1, "Big(123456789012345678901234567890)")};
  EXPECT_EQ(uniqueProfileLabel(big, "Big(123456789012345678901234567890)", 2), "Big(123456789012345678901234567891)");
  EXPECT_EQ(firstNonBlankText(std::nullopt, {std::nullopt, " ", " x "}), "x");
}

class ProfilesTest : public testing::StateTest {
 protected:
  // Keeps the shared pointer in notifier_ so that the returned reference stays valid after the
  // call. A test that wants the notifier gone must therefore reset notifier_ as well as the
  // container.
  ProfilesNotifier& profiles() {
    notifier_ = container_->notifier(profilesProvider);
    return *notifier_;
  }
  ProfileList current() { return container_->read(profilesProvider); }
  ProfileList stored() {
    return QCoro::waitFor(db().profilesDao().selectProfilesOrdered().get()).value();
  }
  // Lets the writes issued so far finish and the watched query's new results arrive: one round lets the writes
  // announce, the next the re-runs deliver, and a re-run asked for while one ran needs one more (jobs run in order).
  void settle() {
    for (int round = 0; round < 4; ++round) {
      // An empty job queued behind the earlier writes, so waiting for it means they have run. Its
      // result is ignored, which lets settle() be used after closeDatabase() too.
      if (db_) QCoro::waitFor(db().run<int>([](database::Session&) -> database::DbResult<int> { return 0; }));
      drainEvents();
    }
  }
  std::shared_ptr<ProfilesNotifier> notifier_;
};

TEST_F(ProfilesTest, ANewProfileShowsFirstThenAtItsStoredPlace) {
  auto& c = startup();
  std::vector<std::vector<std::string>> seen;
  auto sub = c.listen<ProfileList>(profilesProvider,
                                   [&](const ProfileList&, const ProfileList& next) { seen.push_back(labels(next)); });
  profiles().putProfile(profile(1, "A", 0));
  profiles().putProfile(profile(2, "B", 1));
  settle();
  profiles().putProfile(profile(3, "C"));  // no order: stored after the ordered ones
  // A new id goes to the front of the in-memory list, whatever its order. The stored order
  // replaces this once the watched query delivers.
  EXPECT_EQ(labels(current()), (std::vector<std::string>{"C", "A", "B"}));
  ASSERT_TRUE(waitUntil([&] { return labels(current()) == std::vector<std::string>{"A", "B", "C"}; }));
  EXPECT_EQ(labels(stored()), (std::vector<std::string>{"A", "B", "C"}));

  // Another one labelled A is stored as A(1); the same id again keeps its place and its label.
  profiles().putProfile(profile(4, "A", 3));
  profiles().putProfile(profile(2, "B", 1).copyWith(&Profile::url, std::string("https://sub.invalid")));
  EXPECT_EQ(labels(current()), (std::vector<std::string>{"A(1)", "A", "B", "C"}));
  settle();
  // Orders 0, 1 and 3 sort before a missing one, so A(1) moves from the front to third place,
  // ahead of C.
  EXPECT_EQ(labels(stored()), (std::vector<std::string>{"A", "B", "A(1)", "C"}));
  EXPECT_EQ(current(), stored());
}

TEST_F(ProfilesTest, ReorderingTheCurrentListWritesNothingAndAnnouncesNothing) {
  auto& c = startup();
  profiles().putProfile(profile(1, "A", 0));
  profiles().putProfile(profile(2, "B", 1));
  settle();
  int announced = 0, events = 0;
  auto s1 = c.listen<ProfileList>(profilesProvider, [&](const ProfileList&, const ProfileList&) { ++announced; });
  auto s2 = c.listen<AsyncValue<ProfileList>>(profilesStreamProvider, [&](const auto&, const auto&) { ++events; });
  // A and B already have orders 0 and 1, equal to their positions, so no row differs.
  profiles().reorderProfiles(current());
  settle();
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(events, 0);  // an empty batch changes no table

  // A real reorder writes the moved ones, a profile without an order always.
  profiles().putProfile(profile(3, "C"));
  settle();
  const ProfileList now = current();
  // The list A, B, C is turned round: C goes from no order to 0 and A from 0 to 2, while B stays
  // at 1.
  profiles().reorderProfiles(ProfileList{now[2], now[1], now[0]});
  settle();
  EXPECT_EQ(labels(stored()), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(stored()[0].order, 0);
}

TEST_F(ProfilesTest, RemovingAProfileTakesItsLinksAndGroupsAlong) {
  startup();
  profiles().putProfile(profile(5, "P", 0));
  models::Rule rule;
  rule.id = 50;
  rule.content = "example.org";
  ASSERT_TRUE(QCoro::waitFor(db().rulesDao().upsertAddedRule(5, rule)));
  models::ProxyGroup group;
  group.name = "G";
  ASSERT_TRUE(QCoro::waitFor(db().proxyGroupsDao().insertProxyGroupRow(5, std::nullopt, group)));
  profiles().removeProfile(5);
  EXPECT_TRUE(current().isEmpty());
  settle();
  EXPECT_TRUE(stored().isEmpty());
  // Both queries ask for rows under id 5, so a link or group left behind by the removal would show
  // up here.
  EXPECT_EQ(QCoro::waitFor(db().proxyGroupsDao().proxyGroupCountQuery(5).get()).value(), 0);
  EXPECT_TRUE(QCoro::waitFor(db().rulesDao().profileRulesQuery(5, models::RuleScene::added).get()).value().empty());
}

TEST_F(ProfilesTest, AFailedWriteRestoresTheListAndTheProcessLives) {
  QStringList logged;
  AppLogger::instance().setConsole([&](const QString& line) { logged << line; });
  startup();
  profiles().putProfile(profile(1, "A", 0));
  settle();
  const ProfileList before = current();
  // With the database closed, the writes that follow fail, while the provider still holds its
  // list.
  QCoro::waitFor(db().closeDatabase());
  std::vector<std::vector<std::string>> seen;
  auto sub = container_->listen<ProfileList>(
      profilesProvider, [&](const ProfileList&, const ProfileList& next) { seen.push_back(labels(next)); });
  profiles().putProfile(profile(2, "B", 1));
  EXPECT_EQ(current().size(), 2u);  // optimistic
  settle();
  EXPECT_EQ(current(), before);
  // Exactly two announcements: the optimistic list with B in front, then the rollback to A alone.
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"B", "A"}, {"A"}}));
  EXPECT_EQ(logged.filter(QStringLiteral("[APP] profiles.put failed: ")).size(), 1) << logged.join('\n').toStdString();

  // An awaited write hands its failure to the caller, after the rollback.
  auto result = QCoro::waitFor(profiles().updateProfileWithAsync(
      1, [](const Profile& p) { return p.copyWith(&Profile::label, std::string("renamed")); }));
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_EQ(current(), before);
  // An unknown id changes and writes nothing.
  auto missing = QCoro::waitFor(profiles().updateProfileWithAsync(99, [](const Profile& p) { return p; }));
  // The outer result reports success and the inner optional is empty, which tells "no such
  // profile" apart from a failed write.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Released while the write is pending: the late failure finds nothing to restore.
  sub.close();
  profiles().removeProfile(1);
  // Both owners held by the fixture must let go, or the notifier would outlive the container and
  // still have a list to restore.
  notifier_.reset();
  container_.reset();
  settle();
  EXPECT_EQ(logged.filter(QStringLiteral("profiles.remove failed: ")).size(), 1);
  // Replaces the callback that writes into the local logged list, since the logger outlives this
  // test.
  AppLogger::instance().setConsole([](const QString& line) { fprintf(stderr, "%s\n", qPrintable(line)); });
}

TEST_F(ProfilesTest, UpdatesReplaceInPlaceAndSetCurrentGroupNameWritesOnlyAChange) {
  models::Config config;
  config.currentProfileId = 2;
  auto& c = startup(config);
  // Sets the list in memory only. That is why just one row is stored further down: profile 2,
  // written by the update.
  profiles().setProfilesState(ProfileList{profile(1, "A", 0), profile(2, "B", 1)});
  profiles().updateProfileWith(2, [](const Profile& p) { return p.copyWith(&Profile::label, std::string("A")); });
  EXPECT_EQ(labels(current()), (std::vector<std::string>{"A", "A"}));  // a transform's label is not numbered
  settle();

  auto proxies = c.notifier(proxiesActionProvider);
  proxies->setCurrentGroupName("Proxy");
  // The name lands on profile 2 because the start-up config made it the current one.
  EXPECT_EQ(c.read(currentProfileProvider)->currentGroupName, "Proxy");
  settle();
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].currentGroupName, "Proxy");
  int announced = 0;
  auto sub = c.listen<ProfileList>(profilesProvider, [&](const ProfileList&, const ProfileList&) { ++announced; });
  c.notifier(proxiesActionProvider)->setCurrentGroupName("Proxy");
  settle();
  EXPECT_EQ(announced, 0);
}

}  // namespace
}  // namespace tarvolen::state
