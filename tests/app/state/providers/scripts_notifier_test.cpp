// The scripts list: its helpers, and the row writes that follow the list state and undo it when they fail.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/database/scripts_dao.h"
#include "app/state/providers/families.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using testing::drainEvents;

// The update time is the moment of the call, so two scripts with the same id and label need not be
// equal.
models::Script namedScript(std::int64_t id, std::string label) {
  models::Script s;
  s.id = id;
  s.label = std::move(label);
  s.lastUpdateTime = models::DateTime::now();
  return s;
}

using Pairs = std::vector<std::pair<std::int64_t, std::string>>;

// Keeps just id and label, in list order, so comparisons do not depend on the update time.
Pairs pairsOf(const std::vector<models::Script>& list) {
  Pairs out;
  for (const auto& s : list) out.emplace_back(s.id, s.label);
  return out;
}

// Compares two views of the same data: current() is the list held in state, stored() is what the
// table returns. A change should reach the first at once and the second when its write completes.
class ScriptsNotifierTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    startup();
    // The list is released without a listener.
    sub_ = container_->listen<AsyncValue<ScriptList>>(scriptsProvider, [](const auto&, const auto&) {});
    settleWrites();
  }
  void TearDown() override {
    // The listener goes first, so that the base teardown does not run with it still attached.
    sub_.close();
    StateTest::TearDown();
  }
  void settleWrites() {
    // Alternates a database round trip with event handling, since a finished write delivers its
    // result as an event that may lead to further work.
    for (int round = 0; round < 4; ++round) {
      if (db_) QCoro::waitFor(db().run<int>([](database::Session&) -> database::DbResult<int> { return 0; }));
      drainEvents();
    }
  }
  std::shared_ptr<ScriptsNotifier> scripts() { return container_->notifier(scriptsProvider); }
  Pairs current() { return pairsOf(scripts()->scriptsOrEmpty().items()); }
  // Takes the query's value without checking for an error, so it needs an open database.
  Pairs stored() { return pairsOf(QCoro::waitFor(db().scriptsDao().selectScripts().get()).value()); }

  Subscription sub_;
};

TEST_F(ScriptsNotifierTest, UpsertAndRemoveKeepTheListAndTheTableInStep) {
  EXPECT_TRUE(current().empty());
  EXPECT_FALSE(scripts()->hasScriptNamed(""));

  auto first = QCoro::waitFor(scripts()->upsertScript(namedScript(1, "Rules")));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(QCoro::waitFor(scripts()->upsertScript(namedScript(2, "My script"))));
  settleWrites();
  // The same id replaces in place, at once; the row is updated, not added.
  auto renaming = scripts()->upsertScript(namedScript(1, "Renamed"));
  const Pairs both{{1, "Renamed"}, {2, "My script"}};
  EXPECT_EQ(current(), both);
  ASSERT_TRUE(QCoro::waitFor(std::move(renaming)));
  EXPECT_EQ(stored(), both);
  settleWrites();
  EXPECT_EQ(current(), both);  // the table's list, delivered after the writes, agrees

  // Names match exactly: case and trailing spaces count, and the old label is free again after the
  // rename.
  EXPECT_TRUE(scripts()->hasScriptNamed("My script"));
  EXPECT_FALSE(scripts()->hasScriptNamed("my script"));
  EXPECT_FALSE(scripts()->hasScriptNamed("My script "));
  EXPECT_FALSE(scripts()->hasScriptNamed("Rules"));

  auto removing = scripts()->removeScript(1);
  const Pairs rest{{2, "My script"}};
  EXPECT_EQ(current(), rest);
  auto removed = QCoro::waitFor(std::move(removing));
  ASSERT_TRUE(removed);
  // The result is the number of rows deleted. Removing an unknown id gives 0 and counts as
  // success.
  EXPECT_EQ(*removed, 1);
  auto absent = QCoro::waitFor(scripts()->removeScript(99));
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, 0);
  EXPECT_EQ(stored(), rest);
  settleWrites();
  EXPECT_EQ(current(), rest);
}

TEST_F(ScriptsNotifierTest, AFailedWritePutsThePreviousListBackAndReportsIt) {
  ASSERT_TRUE(QCoro::waitFor(scripts()->upsertScript(namedScript(1, "Rules"))));
  settleWrites();
  // Closing the database makes both later writes fail, while script 1 is already in the list.
  QCoro::waitFor(db().closeDatabase());

  std::vector<Pairs> seen;
  auto watch = container_->listen<AsyncValue<ScriptList>>(
      scriptsProvider, [&](const auto&, const AsyncValue<ScriptList>& next) {
        if (const auto* list = next.valueOrNull()) seen.push_back(pairsOf(list->items()));
      });
  auto added = QCoro::waitFor(scripts()->upsertScript(namedScript(2, "New")));
  ASSERT_FALSE(added);
  EXPECT_FALSE(added.error().message.empty());
  auto removed = QCoro::waitFor(scripts()->removeScript(1));
  ASSERT_FALSE(removed);
  const Pairs before{{1, "Rules"}};
  EXPECT_EQ(current(), before);
  // Each change showed at once and was undone.
  EXPECT_EQ(seen, (std::vector<Pairs>{{{1, "Rules"}, {2, "New"}}, before, {}, before}));
  // The callback writes to `seen`, so it is detached while that vector still exists.
  watch.close();
}

}  // namespace
}  // namespace tarvolen::state
