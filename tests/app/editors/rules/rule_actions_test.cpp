// The global-rule actions over a real database file, with the core's set-up faked: an edit keeps its place, a
// refused apply puts the stored rule back (read with sqlite3) and shows the core's failure, a new rule that fails
// goes again, a closed database leaves the list as stored, and a move between equal keys puts the list back.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

#include "app/core_link/core_failure.h"
#include "app/editors/rules/global_rule_actions.h"
#include "app/editors/rules/rule_dialog_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/database/rules_dao.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::editors {
namespace {

using models::Profile;
using models::Rule;
using models::RuleAction;

// Builds a DOMAIN_SUFFIX rule. The order is a text key compared by bytes, not a number: "Zz" sorts
// before "a0" because capitals come before small letters, and "a0V" falls between "a0" and "a1".
Rule rule(std::int64_t id, std::string content, std::string target, std::string order) {
  Rule r;
  r.id = id;
  r.ruleAction = RuleAction::DOMAIN_SUFFIX;
  r.content = std::move(content);
  r.ruleTarget = std::move(target);
  r.order = std::move(order);
  return r;
}

// Every service the actions call is replaced by a lambda that records its arguments in a vector,
// while the container and the database file are real. A test sets fill_, answer_ or refuse_,
// awaits one action, then compares the provider's list (listed), the file (table) and the recorded
// calls.
class RuleActionsTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    home_ = QDir(dir_.path()).filePath("home");
    begin();
  }
  // The actions were built on *container_ and the subscriptions came from it, so both go before
  // the base class tears down.
  void TearDown() override {
    actions_.reset();
    keep_.clear();
    StateTest::TearDown();
  }
  // Kept apart from SetUp so that a test can drop the container and open the same folder again
  // without a new temporary directory.
  void begin() {
    startup();
    GlobalRuleServices s;
    s.showRuleDialog = [this](RuleDialogState& d) -> QCoro::Task<void> {
      dialogs_.push_back(d.title());
      // fill_ plays the user while the dialog is open. With no fill_ the dialog closes without a
      // submit, which is how the tests cancel.
      if (fill_) fill_(d);
      co_return;
    };
    s.confirm = [this](QString title, QString message) -> QCoro::Task<bool> {
      confirms_.push_back(title + "|" + message);
      co_return answer_;
    };
    s.showNotice = [this](QString t) { notices_.push_back(t); };
    s.showCoreFailure = [this](const corelink::CoreFailure& f) { coreFailures_.push_back(f.message()); };
    s.logWarning = [this](QString t) { warnings_.push_back(t); };
    s.apply.setupProfile = [this](Profile p) -> QCoro::Task<void> {
      // Recorded before the refusal, so setups_ counts attempts and not only the applies that went
      // through.
      setups_.push_back(p.id);
      if (refuse_) throw corelink::CoreFailure(models::CoreFailureStage::configApply, "core refused the rules");
      co_return;
    };
    s.apply.restoreProfile = [](Profile) -> QCoro::Task<void> { co_return; };
    actions_ = std::make_unique<GlobalRuleActions>(*container_, s);
    Profile p;
    p.id = 7;
    p.label = "p";
    container_->notifier(state::profilesProvider)->putProfile(p);
    // Profile 7 must be the current one for an edit to have something to apply; the tests then
    // expect setups_ to hold 7.
    container_->notifier(state::currentProfileIdProvider)->setState(std::optional<std::int64_t>(7));
    // Kept read, as the page and the shell keep them.
    keep_.clear();
    keep_.push_back(container_->listen<state::AsyncValue<state::RuleList>>(state::globalRulesProvider,
                                                                           [](const auto&, const auto&) {}));
    keep_.push_back(container_->listen<std::optional<Profile>>(state::currentProfileProvider,
                                                                [](const auto&, const auto&) {}));
    // Runs what the new listeners queued. This does not promise that the rule list has been read:
    // store() waits for that itself, and the reopening test relies on starting without it.
    state::testing::drainEvents();
  }
  // The task's result once it is done (its failure thrown again); a task still running after the wait fails the
  // test.
  template <class T>
  struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  // The task and the outcome are taken by value so that they live in the coroutine's own frame. If
  // await() gives up and returns, a task that ends later still writes into a live Outcome.
  template <class T>
  static QCoro::Task<void> settle(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
    try {
      out->value = co_await std::move(task);
    } catch (...) {
      out->error = std::current_exception();
    }
    // Set last, on success and on failure alike, so whoever sees done can read value or error.
    out->done = true;
  }
  // There is no std::optional<void>, so a void task reports through an Outcome<bool> and cannot
  // share settle().
  static QCoro::Task<void> settleVoid(QCoro::Task<void> task, std::shared_ptr<Outcome<bool>> out) {
    try {
      co_await std::move(task);
      out->value = true;
    } catch (...) {
      out->error = std::current_exception();
    }
    out->done = true;
  }
  // The default argument __builtin_LINE() is evaluated at the call, so a timeout names the waiting
  // line in the test and not this helper. T needs a default constructor for the value returned
  // after a timeout.
  template <class T>
  T await(QCoro::Task<T> task, int line = __builtin_LINE()) {
    auto out = std::make_shared<Outcome<T>>();
    auto run = settle<T>(std::move(task), out);
    if (!state::testing::waitUntil([&] { return out->done; })) {
      ADD_FAILURE() << "still running, awaited at line " << line;
      return T{};
    }
    // Throwing again here, outside the coroutine, is what lets EXPECT_ANY_THROW around await() see
    // a task's failure.
    if (out->error) std::rethrow_exception(out->error);
    return *out->value;
  }
  void await(QCoro::Task<void> task, int line = __builtin_LINE()) {
    auto out = std::make_shared<Outcome<bool>>();
    auto run = settleVoid(std::move(task), out);
    if (!state::testing::waitUntil([&] { return out->done; })) {
      ADD_FAILURE() << "still running, awaited at line " << line;
      return;
    }
    if (out->error) std::rethrow_exception(out->error);
  }
  // Writes through the DAO and not through the actions, so setting up a test adds nothing to
  // setups_ or notices_. An ASSERT that fails in here leaves only this helper; the test itself
  // goes on.
  void store(std::vector<Rule> rules) {
    for (const auto& r : rules) {
      auto write = state::stateDatabase().rulesDao().upsertRuleWithLink(r);
      ASSERT_TRUE(await(std::move(write)));
    }
    ASSERT_TRUE(state::testing::waitUntil([&] { return listed().size() == rules.size(); }));
  }
  // The list as the provider holds it in memory, one "content,target" text per rule. A provider
  // without a value, such as one still loading, gives an empty vector.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    const auto v = container_->read(state::globalRulesProvider);
    if (const auto* l = v.valueOrNull())
      for (const auto& r : *l) out.push_back(r.content.value_or("") + "," + r.ruleTarget.value_or(""));
    return out;
  }
  // Gives a copy, so the rule stays usable after the container it came from is gone. An unknown id
  // fails the test but still returns an empty rule.
  Rule listedRule(std::int64_t id) {
    const auto v = container_->read(state::globalRulesProvider);
    if (const auto* l = v.valueOrNull())
      for (const auto& r : *l)
        if (r.id == id) return r;
    ADD_FAILURE() << "no rule " << id;
    return {};
  }
  // What the database file holds, as sqlite3 prints it.
  std::string table() {
    bool done = false;
    // The writes are queued, so the helper first waits until the statements queued so far have
    // run; otherwise sqlite3 could read the file before the write under test.
    auto last = state::testing::afterQueuedStatements(db(), done);
    EXPECT_TRUE(state::testing::waitUntil([&] { return done; }));
    QProcess p;
    // A separate process sees only what has been committed to the file, not what the app holds in
    // memory. Only mappings with a null profile_id are read, which are the global rules.
    p.start("sqlite3", {QDir(home_).filePath("database.sqlite"),
                        "select r.content, r.rule_target, m.\"order\" from rules r join profile_rule_mapping m on "
                        "m.rule_id = r.id where m.profile_id is null order by m.\"order\""});
    EXPECT_TRUE(p.waitForFinished(10000));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
  }

  QString home_;
  std::vector<state::Subscription> keep_;
  std::unique_ptr<GlobalRuleActions> actions_;
  std::function<void(RuleDialogState&)> fill_;
  std::vector<QString> dialogs_, confirms_, notices_, coreFailures_, warnings_;
  std::vector<std::int64_t> setups_;
  bool answer_ = true, refuse_ = false;
};

TEST_F(RuleActionsTest, AnEditKeepsItsPlaceAndAppliesTheProfile) {
  store({rule(1, "a.com", "DIRECT", "a0"), rule(2, "b.com", "DIRECT", "a1")});
  fill_ = [](RuleDialogState& d) {
    d.setContent("c.com");
    d.setPolicy("REJECT");
    d.submit();
  };
  // The new content and target go into the row that held "a0", and the key is not made anew: the
  // first line becomes "c.com|REJECT|a0", still ahead of "a1".
  await(actions_->editGlobalRule(listedRule(1), nullptr));
  EXPECT_EQ(dialogs_, std::vector<QString>{"Edit rule"});
  EXPECT_EQ(table(), "c.com|REJECT|a0\nb.com|DIRECT|a1");
  EXPECT_EQ(setups_, std::vector<std::int64_t>{7});
  // A new rule goes first.
  fill_ = [](RuleDialogState& d) {
    d.setContent("new.com");
    d.submit();
  };
  // No rule means a new one. It goes before the first key, "a0", and the key made for an open
  // start before "a0" is "Zz".
  await(actions_->editGlobalRule(std::nullopt, nullptr));
  EXPECT_EQ(dialogs_.back(), "Add rule");
  EXPECT_EQ(table(), "new.com|DIRECT|Zz\nc.com|REJECT|a0\nb.com|DIRECT|a1");
  // Cancelled: nothing.
  fill_ = nullptr;
  await(actions_->editGlobalRule(std::nullopt, nullptr));
  // Still the two applies from the edit and the new rule: a dialog closed without a submit neither
  // writes nor applies.
  EXPECT_EQ(setups_.size(), 2u);
  EXPECT_TRUE(notices_.empty());
}

TEST_F(RuleActionsTest, ARefusedEditPutsTheStoredRuleBackAndShowsTheCoreFailure) {
  store({rule(1, "a.com", "DIRECT", "a0"), rule(2, "b.com", "DIRECT", "a1")});
  refuse_ = true;
  fill_ = [](RuleDialogState& d) {
    d.setContent("bad.com");
    d.submit();
  };
  await(actions_->editGlobalRule(listedRule(2), nullptr));
  // The file and the list are both checked, since putting back only one of them would leave the
  // page showing something other than what is stored.
  EXPECT_EQ(table(), "a.com|DIRECT|a0\nb.com|DIRECT|a1");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.com,DIRECT", "b.com,DIRECT"}));
  EXPECT_EQ(coreFailures_, std::vector<QString>{"core refused the rules"});
  EXPECT_TRUE(notices_.empty());
  // A new rule that fails goes again.
  await(actions_->editGlobalRule(std::nullopt, nullptr));
  EXPECT_EQ(table(), "a.com|DIRECT|a0\nb.com|DIRECT|a1");
  EXPECT_EQ(coreFailures_.size(), 2u);
  // Not shown once the page has gone.
  await(actions_->editGlobalRule(std::nullopt, [] { return false; }));
  EXPECT_EQ(coreFailures_.size(), 2u);
}

TEST_F(RuleActionsTest, TheFirstWriteAfterReopeningIsAnEdit) {
  store({rule(1, "a.com", "DIRECT", "a0"), rule(2, "b.com", "DIRECT", "a1")});
  const Rule second = listedRule(2);
  // The holders of the container go first, then the container. Events are drained before begin()
  // opens the same folder again, so nothing left over from the old container runs into the new
  // one.
  actions_.reset();
  keep_.clear();
  container_.reset();
  state::testing::drainEvents();
  begin();
  // The list is not read yet: the edit still keeps the rule's place, and a refusal keeps the rule.
  refuse_ = true;
  fill_ = [](RuleDialogState& d) {
    d.setContent("x.com");
    d.submit();
  };
  // The same edit runs twice. The refused run must leave "b.com" at "a1", and only then does the
  // accepted run show "x.com" in that same place.
  await(actions_->editGlobalRule(second, nullptr));
  EXPECT_EQ(table(), "a.com|DIRECT|a0\nb.com|DIRECT|a1");
  refuse_ = false;
  await(actions_->editGlobalRule(second, nullptr));
  EXPECT_EQ(table(), "a.com|DIRECT|a0\nx.com|DIRECT|a1");
}

TEST_F(RuleActionsTest, AClosedDatabaseLeavesTheListAsStored) {
  store({rule(1, "a.com", "DIRECT", "a0"), rule(2, "b.com", "DIRECT", "a1")});
  // Read while the database is still open, since the edit below needs a full rule to start from.
  const Rule first = listedRule(1);
  await(db().closeDatabase());
  fill_ = [](RuleDialogState& d) {
    d.setContent("z.com");
    d.submit();
  };
  // An edit catches the database's failure and shows it as a notice, so this await must not throw.
  // The delete and the move further down let theirs through to the caller.
  await(actions_->editGlobalRule(first, nullptr));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.com,DIRECT", "b.com,DIRECT"}));
  ASSERT_EQ(notices_.size(), 1u) << "the database's text as a notice";
  EXPECT_FALSE(notices_[0].isEmpty());
  // The write failed before the apply, so the core was never asked to set up the profile.
  EXPECT_TRUE(setups_.empty());
  std::vector<std::int64_t> ids{1};
  EXPECT_ANY_THROW(await(actions_->deleteSelectedGlobalRules(ids, nullptr)));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.com,DIRECT", "b.com,DIRECT"}));
  EXPECT_ANY_THROW(await(actions_->moveGlobalRule(0, 1)));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.com,DIRECT", "b.com,DIRECT"}));
}

TEST_F(RuleActionsTest, DeleteAsksFirstAndClearsTheSelection) {
  store({rule(1, "a.com", "DIRECT", "a0"), rule(2, "b.com", "DIRECT", "a1"), rule(3, "c.com", "DIRECT", "a2")});
  int cleared = 0;
  answer_ = false;
  std::vector<std::int64_t> ids{1, 3};
  // A "no" gives false and leaves the callback uncalled, so the page keeps its selection.
  EXPECT_FALSE(await(actions_->deleteSelectedGlobalRules(ids, [&] { ++cleared; })));
  EXPECT_EQ(confirms_, std::vector<QString>{"tip|Are you sure you want to delete the selected Rule?"});
  EXPECT_EQ(cleared, 0);
  answer_ = true;
  EXPECT_TRUE(await(actions_->deleteSelectedGlobalRules(ids, [&] { ++cleared; })));
  EXPECT_EQ(cleared, 1);
  // The rule left over keeps "a1": deleting its neighbours does not renumber the keys.
  EXPECT_EQ(table(), "b.com|DIRECT|a1");
  // Two rules deleted together cost one apply, not one each.
  EXPECT_EQ(setups_, std::vector<std::int64_t>{7});
}

TEST_F(RuleActionsTest, AMoveBetweenEqualKeysPutsTheListBack) {
  store({rule(1, "a.com", "DIRECT", "a0"), rule(2, "b.com", "DIRECT", "a1"), rule(3, "c.com", "DIRECT", "a2")});
  await(actions_->moveGlobalRule(2, 0));
  EXPECT_EQ(table(), "c.com|DIRECT|Zz\na.com|DIRECT|a0\nb.com|DIRECT|a1");
  // The second index counts in the list without the moved rule. With "c.com" taken out, place 1
  // lies between "a0" and "a1", which gives "a0V".
  await(actions_->moveGlobalRule(0, 1));
  EXPECT_EQ(table(), "a.com|DIRECT|a0\nc.com|DIRECT|a0V\nb.com|DIRECT|a1");
  EXPECT_EQ(setups_.size(), 2u);
  // Two rules sharing a key (written by an older version): nothing fits between them.
  store({rule(1, "a.com", "DIRECT", "a0"), rule(2, "b.com", "DIRECT", "a0"), rule(3, "c.com", "DIRECT", "a1")});
  const auto before = listed();
  // With "c.com" taken out, place 1 lies between "a0" and "a0". No key fits strictly between equal
  // keys, so the move throws before any apply and setups_ stays at 2.
  EXPECT_ANY_THROW(await(actions_->moveGlobalRule(2, 1)));
  EXPECT_EQ(listed(), before);
  EXPECT_EQ(setups_.size(), 2u);
}

}  // namespace
}  // namespace tarvolen::editors
