// The override page over a real database file: the mode shown and set, when the quick-fill card shows, and the
// quick fill itself, whose failure in the middle of its batch leaves the file as it was (sqlite3 .dump).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/order_keys.h"
#include "app/editors/override/added_rules_section.h"
#include "app/editors/override/custom_rules_state.h"
#include "app/editors/override/global_rule_switches.h"
#include "app/editors/rules/rule_dialog_state.h"
#include "app/editors/override/override_page_state.h"
#include "app/editors/override/profile_id_scope.h"
#include "app/editors/override/rule_editor_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/qml/state_scope.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"

// Drives the state objects behind the override pages, and the QML pages themselves, against a real
// database file. A test changes something through a state object or a DAO, waits until the
// database streams the result back into the providers of container_, and then checks both the
// state object and the file, which the sqlite() helper reads with a separate tool. Writes are made
// to fail with a trigger or by closing the database, to show that a change displayed at once is
// taken back with a notice. The configuration comes from config_ through the loader set in SetUp,
// so a test fills config_ before it builds the page.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_ProxyGroupsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_OverridePlugin)

namespace tarvolen::editors {
namespace {

// The SQL texts and the QML snippets below spell this id out as 7, so they have to change along
// with it.
constexpr std::int64_t kProfile = 7;

// Takes the configuration by value, so the coroutine frame owns its copy and a later assignment to
// config_ can't reach into a load under way.
QCoro::Task<models::VexloConfig> configNow(models::VexloConfig config) { co_return config; }
QCoro::Task<bool> yes() { co_return true; }
QCoro::Task<bool> no() { co_return false; }
// Stands for a dialog that has already closed: the task is finished when the caller gets it.
QCoro::Task<void> configNowVoid() { co_return; }

class OverridePageTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    tarvolen::testing::quickApp("app_editors_override_test");
    StateTest::SetUp();
    // No coroutine lambda with captures: its frame would point into a closure that may be gone.
    state::setVexloConfigLoader([this](std::int64_t) { return configNow(config_); });
    startup();
    models::Profile p;
    p.id = kProfile;
    p.label = "p";
    container_->notifier(state::profilesProvider)->putProfile(p);
    OverridePageState::Services s;
    // Records the question and agrees at once; a test that wants a refusal passes its own
    // services.
    s.confirm = [this](QString m) {
      asked_.push_back(m.toStdString());
      return yes();
    };
    s.showNotice = [this](QString t) { notices_.push_back(t.toStdString()); };
    services_ = s;
  }
  // The page holds a reference to the container, so it goes before the base class tears down. The
  // loader captured this fixture and is taken out for the same reason.
  void TearDown() override {
    page_.reset();
    state::setVexloConfigLoader({});
    StateTest::TearDown();
  }
  // Built on first use, so a test can set config_ beforehand. After page_.reset() the next call
  // builds a new page that starts without counts.
  OverridePageState& page() {
    if (!page_) page_ = std::make_unique<OverridePageState>(*container_, kProfile, services_);
    return *page_;
  }
  // Runs the sqlite3 tool on the database file and returns its trimmed output, with columns parted
  // by "|" and rows by newlines, as in "Z|a0\nA|a1". The tool is another process and sees just
  // what is committed, so the helper first waits until the statements already queued by the
  // application have run. It can't be used once a test has closed the database, as that wait goes
  // through db().
  std::string sqlite(const QStringList& args) {
    bool done = false;
    auto last = state::testing::afterQueuedStatements(db(), done);
    EXPECT_TRUE(state::testing::waitUntil([&] { return done; }));
    QProcess p;
    p.start("sqlite3", QStringList{QDir(dir_.path()).filePath("home/database.sqlite")} + args);
    EXPECT_TRUE(p.waitForFinished(10000));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
  }
  static models::VexloConfig filled() {
    models::VexloConfig c;
    std::vector<models::ProxyGroup> groups;
    // The names are out of alphabetical order on purpose: a result of Z before A can then only
    // come from the position in the configuration.
    for (const char* n : {"Z", "A"}) {
      models::ProxyGroup g;
      // Gives the ids 100 and 101; a later test stores another profile's group under 100 to
      // provoke a clash.
      g.id = groups.size() + 100;
      g.name = n;
      groups.push_back(g);
    }
    c.proxyGroups = models::List<models::ProxyGroup>(groups);
    models::Rule r;
    r.id = 200;
    r.ruleAction = models::RuleAction::MATCH;
    r.ruleTarget = "Z";
    c.rules = models::List<models::Rule>({r});
    return c;
  }

  // Read each time the loader is called, not when it is assigned. A change after the configuration
  // has loaded needs an invalidate of its provider to be seen.
  models::VexloConfig config_;
  OverridePageState::Services services_;
  std::unique_ptr<OverridePageState> page_;
  std::vector<std::string> asked_, notices_;
};

TEST_F(OverridePageTest, AProfileWithoutAModeIsStandardAndACardSetsIt) {
  EXPECT_EQ(page().mode(), "standard");
  EXPECT_EQ(page().modeDescription().toStdString(),
            "Standard mode, override basic configuration, provide simple rule addition capability");
  page().setMode("custom");
  EXPECT_EQ(page().mode(), "custom");
  // The choice must also reach the file, not just the provider that page() reads.
  EXPECT_EQ(sqlite({"select overwrite_type from profiles where id = 7"}), "custom");
}

TEST_F(OverridePageTest, TheSelectedScriptTappedClearsItAndTheModeStaysScript) {
  // A copy of the stored profile, so that putting it back changes the mode and the script and
  // keeps the other fields.
  models::Profile p = *container_->read(state::profileProvider(std::optional<std::int64_t>(kProfile)));
  p.overwriteType = models::OverwriteType::script;
  p.scriptId = 5;
  container_->notifier(state::profilesProvider)->putProfile(p);
  // The page takes the id as text. "5" matches the stored 5, so the tap clears it; "6" then
  // differs from the empty selection and is set.
  page().toggleScript("5");
  EXPECT_EQ(page().scriptId(), std::nullopt);
  EXPECT_EQ(page().mode(), "script");
  page().toggleScript("6");
  EXPECT_EQ(page().scriptId(), std::optional<std::int64_t>(6));
  EXPECT_EQ(sqlite({"select overwrite_type, ifnull(script_id, '-') from profiles where id = 7"}), "script|6");
}

TEST_F(OverridePageTest, TheQuickFillCardShowsForNoGroupsBesideConfigurationGroups) {
  config_ = filled();
  // Before the counts have come (-1) the card stays away.
  EXPECT_EQ(page().groupCount(), -1);
  // Minus one means not counted yet, which has to be kept apart from a counted zero: zero is what
  // brings the card up.
  EXPECT_FALSE(page().showQuickFill());
  ASSERT_TRUE(state::testing::waitUntil([&] { return page().groupCount() == 0 && page().configHasGroups(); }));
  EXPECT_TRUE(page().showQuickFill());
  page_.reset();
  config_ = models::VexloConfig{};
  // Makes the provider load again, now from the empty config_; otherwise the groups of the first
  // half would still count.
  container_->invalidate(state::vexloConfigProvider(kProfile));
  // Both counts must have arrived, so that the hidden card below is due to the configuration
  // without groups and not to counts still at -1.
  ASSERT_TRUE(state::testing::waitUntil([&] { return page().groupCount() == 0 && page().ruleCount() == 0; }));
  // Nothing signals that a configuration has no groups, so pending events are run before the two
  // negative checks.
  state::testing::drainEvents();
  EXPECT_FALSE(page().configHasGroups());
  EXPECT_FALSE(page().showQuickFill());
}

TEST_F(OverridePageTest, AFailureInTheBatchLeavesTheDatabaseAndThenTheFillReplacesBoth) {
  config_ = filled();
  ASSERT_TRUE(state::testing::waitUntil([&] { return page().showQuickFill(); }));
  // The groups go first; the links after them are refused, so everything rolls back.
  sqlite({"create trigger refuse before insert on profile_rule_mapping begin select raise(abort, 'refused'); end;"});
  // Taken after the trigger was made, since .dump prints triggers too and the two dumps have to
  // differ in nothing but what the fill leaves behind.
  const std::string before = sqlite({".dump"});
  page().quickFill();
  // The notice marks the end of the failed attempt, and its text carries the message raised by the
  // trigger.
  ASSERT_TRUE(state::testing::waitUntil([&] { return !notices_.empty(); }));
  EXPECT_NE(notices_[0].find("refused"), std::string::npos) << notices_[0];
  EXPECT_EQ(asked_, std::vector<std::string>{"Existing data will be overwritten after confirmation"});
  // The group rows inserted before the refused link are gone again, which shows that groups, rules
  // and links share one transaction.
  EXPECT_EQ(sqlite({".dump"}), before);
  sqlite({"drop trigger refuse"});
  page().quickFill();
  ASSERT_TRUE(state::testing::waitUntil([&] { return !page().busy() && page().groupCount() == 2; }));
  // Keys are handed out by position: Z is first and gets a0, A is second and gets a1.
  EXPECT_EQ(sqlite({"select name, \"order\" from proxy_groups order by \"order\""}), "Z|a0\nA|a1");
  EXPECT_EQ(sqlite({"select r.rule_target, m.scene from rules r join profile_rule_mapping m on m.rule_id = r.id"}),
            "Z|custom");
  // The one notice is that of the failed attempt; the successful fill adds none.
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(OverridePageTest, QuickFillLeavesAnotherProfilesGroupOfTheSameIdAlone) {
  config_ = filled();
  // The configuration's first group was read with id 100, which another profile's stored group has.
  models::ProxyGroup other;
  // The same id as the group Z from filled(). If the fill stored its groups under the ids of the
  // configuration, Z would collide with this row.
  other.id = 100;
  other.name = "Other";
  ASSERT_TRUE(QCoro::waitFor(db().proxyGroupsDao().insertProxyGroupRow(8, std::string("a0"), other)));
  ASSERT_TRUE(state::testing::waitUntil([&] { return page().showQuickFill(); }));
  page().quickFill();
  ASSERT_TRUE(state::testing::waitUntil([&] { return !page().busy() && page().groupCount() == 2; }));
  // Sorted by profile first, so the two new groups of 7 come ahead of the untouched one of 8.
  EXPECT_EQ(sqlite({"select profile_id || ':' || name from proxy_groups order by profile_id, \"order\""}),
            "7:Z\n7:A\n8:Other");
  EXPECT_TRUE(notices_.empty());
}

TEST_F(OverridePageTest, GlobalRuleSwitchesKeepOneLinkAndAFailedWriteFlipsBack) {
  // A local named page hides the fixture's page() for the rest of this test; it is the state of
  // the switches page and not of the override page.
  GlobalRuleSwitchesState page(*container_, kProfile, [this](QString t) { notices_.push_back(t.toStdString()); });
  EXPECT_TRUE(page.rows().isEmpty());
  EXPECT_EQ(page.emptyText(), "No Rule yet");
  models::Rule r;
  r.id = 31;
  r.ruleAction = models::RuleAction::DOMAIN_SUFFIX;
  r.content = "origin.test";
  r.ruleTarget = "REJECT";
  r.order = "a0";
  // Written with no profile, so the rule lands in the global list. The switches page learns of it
  // from the stream, hence the wait that follows.
  ASSERT_TRUE(QCoro::waitFor(db().rulesDao().upsertRuleWithLink(r)));
  ASSERT_TRUE(state::testing::waitUntil([&] { return page.rows().size() == 1; }));
  EXPECT_EQ(page.rows()[0].toMap()["text"].toString(), "DOMAIN-SUFFIX,origin.test,REJECT");
  EXPECT_TRUE(page.rows()[0].toMap()["on"].toBool());
  const auto links = [&] {
    return sqlite({"select count(*) from profile_rule_mapping where profile_id = 7 and scene = 'disabled'"});
  };
  // Off twice before the stream catches up: one id, one row.
  disableGlobalRuleForProfile(*container_, kProfile, 31);
  // The second call comes before the database has reported the first, so it has to find the id in
  // the state already shown and not add it again.
  disableGlobalRuleForProfile(*container_, kProfile, 31);
  EXPECT_EQ(page.disabledIds(), std::vector<std::int64_t>{31});
  EXPECT_EQ(links(), "1");
  EXPECT_FALSE(page.rows()[0].toMap()["on"].toBool());
  // On takes every copy away.
  container_->notifier(state::profileDisabledRuleIdsProvider(kProfile))
      ->setState(state::AsyncValue<models::List<std::int64_t>>::data(models::List<std::int64_t>({31, 31})));
  // The state was just given 31 twice while the table holds one link. Removing a single copy would
  // leave the rule switched off, so both must go, and the link with them.
  page.toggle(0);
  EXPECT_TRUE(page.disabledIds().empty());
  EXPECT_EQ(links(), "0");
  // A failing write flips the switch back and says so.
  ASSERT_TRUE(state::testing::waitUntil([&] { return page.disabledIds().empty(); }));
  // From here on writes fail. The call blocks until the database is closed, so the toggle can't
  // slip in before.
  QCoro::waitFor(db().closeDatabase());
  // The switch changes before the write is tried: 31 is in the list at once, and when the write
  // fails it is taken out again and the row is back on.
  page.toggle(0);
  EXPECT_EQ(page.disabledIds(), std::vector<std::int64_t>{31});  // shown at once
  ASSERT_TRUE(state::testing::waitUntil([&] { return !notices_.empty(); }));
  EXPECT_TRUE(page.disabledIds().empty());
  EXPECT_TRUE(page.rows()[0].toMap()["on"].toBool());
}

TEST_F(OverridePageTest, AddedRulesGoFirstEditInPlaceAndKeepTheirSelectionOnADismissedDelete) {
  // Captured by reference in the dialog service below, so each step can swap in what the user does
  // in the next dialog.
  std::function<void(RuleDialogState&)> fill;
  bool confirm = false;
  ProfileAddedRulesState::Services s;
  // Fills in and submits the dialog before returning a finished task, so no event loop is needed
  // for the user's part.
  s.showRuleDialog = [&fill](RuleDialogState& d) {
    if (fill) fill(d);
    return configNowVoid();
  };
  s.confirm = [&confirm, this](QString, QString m) {
    asked_.push_back(m.toStdString());
    return confirm ? yes() : no();
  };
  s.showNotice = [this](QString t) { notices_.push_back(t.toStdString()); };
  ProfileAddedRulesState section(*container_, kProfile, s);
  // Adds a DOMAIN rule as the dialog would. The closure is stored in fill and copies the two
  // pointers, which is fine for the string literals passed here.
  auto added = [&](const char* content, const char* target) {
    fill = [content, target](RuleDialogState& d) {
      d.setType(models::RuleAction::DOMAIN);
      d.setContent(content);
      d.setPolicy(target);
      d.submit();
    };
    section.add();
  };
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& r : section.rules()) out.push_back(r.content.value_or("") + "," + r.ruleTarget.value_or(""));
    return out;
  };
  added("a.com", "direct");
  ASSERT_TRUE(state::testing::waitUntil([&] { return section.rules().size() == 1; }));
  EXPECT_EQ(section.rules()[0].order, std::optional<std::string>("a0"));
  // These three are added without waiting for the stream; the list shows them right away, the
  // newest on top.
  added("b.com", "Match");
  added("c.com", "REJECT");
  added("d.com", "Missing");
  EXPECT_EQ(listed(), (std::vector<std::string>{"d.com,Missing", "c.com,REJECT", "b.com,Match", "a.com,direct"}));
  // Built-in targets in any case are never invalid; an unknown one is.
  std::vector<bool> invalid;
  for (const auto& r : section.rows()) invalid.push_back(r.toMap()["invalid"].toBool());
  EXPECT_EQ(invalid, (std::vector<bool>{true, false, false, false}));
  // An edit keeps its place.
  const models::Rule b = section.rules()[2];
  // Only the content is changed: the dialog opened by a tap already has the type and policy of the
  // rule, so the result is "bb.com,Match".
  fill = [](RuleDialogState& d) {
    d.setContent("bb.com");
    d.submit();
  };
  section.tap(2);
  EXPECT_EQ(listed()[2], "bb.com,Match");
  EXPECT_EQ(section.rules()[2].id, b.id);
  EXPECT_EQ(section.rules()[2].order, b.order);
  // A dismissed delete keeps the selection; back clears it.
  section.toggle(0);
  section.deleteSelected();
  ASSERT_TRUE(state::testing::waitUntil([&] { return !asked_.empty(); }));
  EXPECT_EQ(asked_.back(), "Are you sure you want to delete the selected Rule?");
  EXPECT_TRUE(section.hasSelection());
  EXPECT_EQ(section.rules().size(), 4u);
  // The first back is used up by clearing the selection and returns false, meaning stay; with
  // nothing selected the second returns true and the page may close.
  EXPECT_FALSE(section.back());
  EXPECT_FALSE(section.hasSelection());
  EXPECT_TRUE(section.back());
  confirm = true;
  section.toggle(0);
  section.deleteSelected();
  ASSERT_TRUE(state::testing::waitUntil([&] { return section.rules().size() == 3; }));
  EXPECT_FALSE(section.hasSelection());
  // The stored keys give the same order as the list on screen, with d.com, which was on top,
  // deleted.
  EXPECT_EQ(sqlite({"select r.content from rules r join profile_rule_mapping m on m.rule_id = r.id where "
                    "m.profile_id = 7 and m.scene = 'added' order by m.\"order\""}),
            "c.com\nbb.com\na.com");
  EXPECT_TRUE(notices_.empty());
}

TEST_F(OverridePageTest, AnAddedSubRuleIsJudgedByItsSubRule) {
  config_.subRules = models::List<std::string>({"inner"});
  ProfileAddedRulesState section(*container_, kProfile, ProfileAddedRulesState::Services{});
  // Added rules go first, so "inner", added last, becomes row 0 and "gone" becomes row 1.
  for (const char* sub : {"gone", "inner"}) {
    models::Rule r;
    r.id = std::string(sub) == "inner" ? 52 : 51;
    r.ruleAction = models::RuleAction::SUB_RULE;
    r.content = "(DOMAIN,a.com)";
    r.subRule = sub;
    addProfileRule(*container_, kProfile, r);
  }
  ASSERT_TRUE(state::testing::waitUntil([&] { return section.rules().size() == 2; }));
  // The configuration's sub rules arrive after the list; the known one is then not marked.
  ASSERT_TRUE(state::testing::waitUntil([&] { return !section.rows()[0].toMap()["invalid"].toBool(); }));
  // A sub rule has no target of its own; the target column shows the name of its sub rule.
  EXPECT_EQ(section.rows()[0].toMap()["target"].toString(), "inner");
  EXPECT_TRUE(section.rows()[1].toMap()["invalid"].toBool());
}

TEST_F(OverridePageTest, CustomRulesMarkTheirProblemsMoveBetweenNeighboursAndRestoreAFailedDelete) {
  config_.subRules = models::List<std::string>({"inner"});
  bool confirm = true;
  CustomRulesState::Services s;
  s.confirm = [&confirm, this](QString, QString m) {
    asked_.push_back(m.toStdString());
    return confirm ? yes() : no();
  };
  s.showNotice = [this](QString t) { notices_.push_back(t.toStdString()); };
  CustomRulesState page(*container_, kProfile, s);
  EXPECT_TRUE(page.rows().isEmpty());
  EXPECT_EQ(page.emptyText(), "Rule is empty");
  // Builds a rule whose content follows from its id, for example 41 gives "c41". For a SUB_RULE
  // the name goes into subRule and the target stays unset, which is the case the invalid mark must
  // cope with.
  auto rule = [](std::int64_t id, models::RuleAction a, const char* target, const char* order) {
    models::Rule r;
    r.id = id;
    r.ruleAction = a;
    r.content = "c" + std::to_string(id);
    if (a == models::RuleAction::SUB_RULE)
      r.subRule = target;
    else
      r.ruleTarget = target;
    r.order = order;
    return r;
  };
  for (const auto& r : {rule(41, models::RuleAction::DOMAIN, "DIRECT", "a0"),
                        rule(42, models::RuleAction::DOMAIN, "Missing", "a1"),
                        rule(43, models::RuleAction::SUB_RULE, "inner", "a2"),
                        rule(44, models::RuleAction::SUB_RULE, "gone", "a3")})
    ASSERT_TRUE(QCoro::waitFor(db().rulesDao().upsertCustomRule(kProfile, r)));
  ASSERT_TRUE(state::testing::waitUntil([&] { return page.rules().size() == 4; }));
  // The sub rules come with the configuration; wait for them before judging.
  ASSERT_TRUE(state::testing::waitUntil([&] { return !page.rows()[2].toMap()["invalid"].toBool(); }));
  std::vector<bool> invalid;
  for (const auto& r : page.rows()) invalid.push_back(r.toMap()["invalid"].toBool());
  // A SUB-RULE is judged by its sub rule, not by a target it doesn't have.
  EXPECT_EQ(invalid, (std::vector<bool>{false, true, false, true}));
  // Reads id and key from the file in key order, to compare with ids(), which is the order on
  // screen.
  const auto orders = [&] {
    return sqlite({"select r.id || ':' || m.\"order\" from rules r join profile_rule_mapping m on m.rule_id = r.id "
                   "where m.profile_id = 7 and m.scene = 'custom' order by m.\"order\""});
  };
  const auto ids = [&] {
    std::vector<std::int64_t> out;
    for (const auto& r : page.rules()) out.push_back(r.id);
    return out;
  };
  // Runs the event loop for 200 ms. The moved list is shown before the write, so no visible change
  // tells when the stored one has come back, and only time can be waited for.
  const auto settle = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    state::testing::waitUntil([&] { return std::chrono::steady_clock::now() > until; });
  };
  // To the top: a key before the first one.
  page.move(2, 0);
  // The rule at index 2 goes to index 0. Only its own key is rewritten; 41, 42 and 44 keep a0, a1
  // and a3.
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{43, 41, 42, 44}));
  const std::string top = *database::orderKeyBetween(std::nullopt, std::string("a0"));
  EXPECT_EQ(orders(), "43:" + top + "\n41:a0\n42:a1\n44:a3");
  // The stored list streams back; the next move starts from it.
  settle();
  // To the bottom: a key after the last one.
  page.move(0, 3);
  // Index 3 counts in the list without the moved rule: after 43 is taken out, 41, 42 and 44 remain
  // and 3 is the end, so there is no upper neighbour.
  const std::string bottom = *database::orderKeyBetween(std::string("a3"), std::nullopt);
  EXPECT_EQ(orders(), "41:a0\n42:a1\n44:a3\n43:" + bottom);
  settle();
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{41, 42, 44, 43}));
  // Between a0 and a1.
  page.move(2, 1);
  // Taking 44 from index 2 and putting it at 1 places it between 41 (a0) and 42 (a1), and the key
  // a0V sorts between those two.
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{41, 44, 42, 43}));
  EXPECT_EQ(orders(), "41:a0\n44:a0V\n42:a1\n43:" + bottom);
  EXPECT_TRUE(notices_.empty());
  // A failed delete puts the rows back and says so; the selection is gone.
  ASSERT_TRUE(state::testing::waitUntil([&] { return page.rules()[1].order == std::optional<std::string>("a0V"); }));
  // Rows 1 and 2 are the rules 44 and 42, the middle of the list, so a restore that appended them
  // at the end would be noticed.
  page.toggle(1);
  page.toggle(2);
  // The trigger sits on the rules table, so the delete fails in the database after the rows have
  // been chosen and confirmed.
  sqlite({"create trigger refuse before delete on rules begin select raise(abort, 'refused'); end"});
  page.deleteSelected();
  ASSERT_TRUE(state::testing::waitUntil([&] { return !notices_.empty(); }));
  EXPECT_EQ(asked_.back(), "Are you sure you want to delete the selected Rule?");
  ASSERT_TRUE(state::testing::waitUntil([&] { return page.rules().size() == 4; }));
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{41, 44, 42, 43}));
  EXPECT_FALSE(page.hasSelection());
  sqlite({"drop trigger refuse"});
  // The same two-step back as in the added rules: the first clears the selection, the second lets
  // the page close.
  page.toggle(1);
  EXPECT_FALSE(page.back());
  EXPECT_TRUE(page.back());
  page.toggle(1);
  page.deleteSelected();
  ASSERT_TRUE(state::testing::waitUntil([&] { return page.rules().size() == 3; }));
  // The remaining keys are not renumbered; the gap left by a0V stays.
  EXPECT_EQ(orders(), "41:a0\n42:a1\n43:" + bottom);
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(OverridePageTest, AMoveBetweenOutOfOrderKeysKeepsTheListAndSaysSo) {
  CustomRulesState::Services s;
  s.confirm = [](QString, QString) { return yes(); };
  s.showNotice = [this](QString t) { notices_.push_back(t.toStdString()); };
  CustomRulesState page(*container_, kProfile, s);
  std::vector<models::Rule> list;
  // Listed by position, with keys that don't ascend: 61 has a1 and 62 below it has a0.
  for (const auto& [id, order] : std::vector<std::pair<std::int64_t, const char*>>{{61, "a1"}, {62, "a0"}, {63, "a2"}}) {
    models::Rule r;
    r.id = id;
    r.ruleAction = models::RuleAction::MATCH;
    r.ruleTarget = "DIRECT";
    r.order = order;
    list.push_back(r);
  }
  // The stored (empty) list has arrived before the one with keys out of order is put in its place.
  ASSERT_TRUE(state::testing::waitUntil(
      [&] { return container_->read(state::profileCustomRulesProvider(kProfile)).valueOrNull() != nullptr; }));
  container_->notifier(state::profileCustomRulesProvider(kProfile))
      ->setState(state::AsyncValue<models::List<models::Rule>>::data(models::List<models::Rule>(list)));
  // Between "a1" and "a0" no key fits: nothing moves, nothing is written, a notice says why.
  page.move(2, 1);
  // Rule 63 would have to go between 61 and 62, so its key would need to be above a1 and below a0
  // at once.
  std::vector<std::int64_t> ids;
  for (const auto& r : page.rules()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{61, 62, 63}));
  EXPECT_EQ(notices_.size(), 1u);
  // The list was put into the provider only and never stored, so a single link in the table would
  // mean that the move wrote something.
  EXPECT_EQ(sqlite({"select count(*) from profile_rule_mapping"}), "0");
}

TEST_F(OverridePageTest, FailedWritesOfModeScriptAndAddedRulesComeBackWithANotice) {
  ProfileAddedRulesState::Services s;
  s.showNotice = [this](QString t) { notices_.push_back(t.toStdString()); };
  ProfileAddedRulesState section(*container_, kProfile, s);
  ASSERT_TRUE(state::testing::waitUntil(
      [&] { return container_->read(state::profileAddedRulesProvider(kProfile)).valueOrNull() != nullptr; }));
  // Also builds the page while the database still answers; the cases below need its loaded state
  // to fall back to.
  EXPECT_EQ(page().mode(), "standard");
  // The profile is stored and streamed back before the writes start failing.
  ASSERT_TRUE(state::testing::waitUntil([&] { return sqlite({"select count(*) from profiles where id = 7"}) == "1"; }));
  // Delivers what the stream still holds, so that a late update can't be mistaken for a restored
  // value.
  state::testing::drainEvents();
  QCoro::waitFor(db().closeDatabase());
  models::Rule r;
  r.id = 71;
  r.ruleAction = models::RuleAction::DOMAIN;
  r.content = "a.test";
  r.ruleTarget = "DIRECT";
  // One failing write: the change itself, the value that must show before the write has ended, and
  // the value that must be back once the notice has come.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool()> shownAtOnce;
    std::function<bool()> restored;
  };
  const Case cases[] = {
      {"mode", [&] { page().setMode("custom"); }, [&] { return page().mode() == "custom"; },
       [&] { return page().mode() == "standard"; }},
      {"script", [&] { page().toggleScript("5"); }, [&] { return page().scriptId() == std::optional<std::int64_t>(5); },
       [&] { return !page().scriptId(); }},
      {"added rule", [&] { addProfileRule(*container_, kProfile, r, [this](const std::string& e) {
         notices_.push_back(e);
       }); },
       [&] { return section.rules().size() == 1; }, [&] { return section.rules().empty(); }},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the wait for exactly one notice counts this case alone.
    notices_.clear();
    c.change();
    EXPECT_TRUE(c.shownAtOnce()) << c.what;
    ASSERT_TRUE(state::testing::waitUntil([&] { return notices_.size() == 1; })) << c.what;
    EXPECT_TRUE(c.restored()) << c.what;
  }
}

// Follows the nearest scope above an item while the tree changes. The callback is to run once for
// each real change of id, with -1 when no scope is above.
TEST_F(OverridePageTest, AScopesIdFollowsTheContextAsItMovesAndEndsWithTheScope) {
  auto a = std::make_unique<ProfileIdScope>();
  auto b = std::make_unique<ProfileIdScope>();
  a->setProfileIdValue(1);
  // The id may also come as text, as the 2 in the expected list shows.
  b->setProfileIdValue("2");
  QQuickItem middle, leaf;
  middle.setParentItem(a.get());
  leaf.setParentItem(&middle);
  std::vector<std::int64_t> seen;
  {
    ProfileIdLookup lookup([&](std::int64_t id) { seen.push_back(id); });
    lookup.setContext(&leaf);
    middle.setParentItem(b.get());  // an ancestor moved
    b->setProfileIdValue(5);
    b->setProfileIdValue(5);        // no change
    leaf.setParentItem(nullptr);    // out of every scope
    leaf.setParentItem(&middle);
    middle.setParentItem(nullptr);
    middle.setParentItem(b.get());
    // A destroyed item detaches its children, so middle loses its parent and the lookup must drop
    // to -1 without touching the scope that is gone.
    b.reset();  // the scope goes while the items live
    EXPECT_EQ(lookup.profileId(), -1);
  }
  // In order: 1 from a, 2 after the move to b, 5 from its new value and nothing for the repeated
  // 5. Then -1 and 5 as leaf leaves and returns, -1 and 5 as middle does, and -1 when b ends.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 5, -1, 5, -1, 5, -1}));
}

TEST_F(OverridePageTest, TheCustomRulesPageOpensItsEditorAsASideSheetInTheProfilesScope) {
  models::Rule stored;
  stored.id = 81;
  stored.content = "a.test";
  stored.ruleTarget = "DIRECT";
  stored.order = "a0";
  ASSERT_TRUE(QCoro::waitFor(db().rulesDao().upsertCustomRule(kProfile, stored)));
  // The QML pages take their state from this global container, so it is set before the window is
  // made and cleared after the window is gone.
  state::qml::setStateContainer(container_.get());
  tarvolen::testing::warnings().clear();
  auto previous = qInstallMessageHandler(&tarvolen::testing::collect);
  {
    // The window is declared after the engine and so destroyed before it. Both go at the end of
    // this block, while the message handler still collects, which brings warnings from the
    // teardown into the final check.
    QQmlEngine engine;
    std::string error;
    std::unique_ptr<QQuickWindow> window(tarvolen::testing::createWindow(
        engine,
        "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.UiKit\nimport Tarvolen.Editors.Override\n"
        "Window { visible: true; width: 900; height: 600\n"
        " Item { id: r; anchors.fill: parent; Component.onCompleted: AppDialogs.setRootNavigator(r)\n"
        "  CustomRulesPage { objectName: 'page'; anchors.fill: parent; profileId: 7 } } }",
        error));
    ASSERT_TRUE(window) << error;
    auto* root = window->contentItem();
    auto* page = tarvolen::testing::findVisibleItem(root, QStringLiteral("page"));
    ASSERT_TRUE(page);
    auto* rules = qobject_cast<CustomRulesState*>(page->property("pageState").value<QObject*>());
    ASSERT_TRUE(rules);
    ASSERT_TRUE(state::testing::waitUntil([&] { return rules->rows().size() == 1; }));
    // Looked up anew on each call, since the sheet comes and goes with its route; null means that
    // none is visible.
    const auto sheet = [&] { return tarvolen::testing::findVisibleItem(root, QStringLiteral("ruleEditorSheet")); };
    const auto editorOf = [&](QQuickItem* s) { return qobject_cast<RuleEditorState*>(s->property("editor").value<QObject*>()); };

    // A tap on a row opens it; the sheet's panel is 400 wide and the profile is the page's.
    ASSERT_TRUE(QMetaObject::invokeMethod(page, "tap", Q_ARG(QVariant, 0)));
    ASSERT_TRUE(state::testing::waitUntil([&] { return sheet() != nullptr; }));
    RuleEditorState* editor = editorOf(sheet());
    ASSERT_TRUE(editor);
    // The editor finds its profile through the scope around it, which may take some turns of the
    // event loop after the sheet shows.
    ASSERT_TRUE(state::testing::waitUntil([&] { return editor->profileId() == kProfile; }));
    EXPECT_EQ(editor->title(), "Edit rule");
    EXPECT_TRUE(sheet()->property("isSide").toBool());
    EXPECT_EQ(tarvolen::testing::findVisibleItem(root, QStringLiteral("ruleEditorPanel"))->width(), 400);
    ASSERT_TRUE(QMetaObject::invokeMethod(sheet(), "back"));
    ASSERT_TRUE(state::testing::waitUntil([&] { return sheet() == nullptr; }));

    // Add: saved from the sheet, the page shows the rule first and the route is gone.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        page, "openEditor", Q_ARG(QVariant, QVariant::fromValue<QObject*>(rules->newEditor()))));
    ASSERT_TRUE(state::testing::waitUntil([&] { return sheet() != nullptr; }));
    // The earlier pointer belongs to the sheet that was closed, so the editor is fetched again
    // from the new one.
    editor = editorOf(sheet());
    ASSERT_TRUE(state::testing::waitUntil([&] { return editor->profileId() == kProfile; }));
    EXPECT_EQ(editor->title(), "Add rule");
    editor->setContent("x.test");
    editor->saveAndClose();
    // Waits for both, because the route closing and the row appearing are separate events.
    ASSERT_TRUE(state::testing::waitUntil([&] { return sheet() == nullptr && rules->rows().size() == 2; }));
    EXPECT_EQ(rules->rows()[0].toMap()["payload"].toString(), "x.test");
  }
  qInstallMessageHandler(previous);
  state::qml::setStateContainer(nullptr);
  // Also none while the routes close.
  EXPECT_TRUE(tarvolen::testing::warnings().empty()) << tarvolen::testing::warnings().front();
}

TEST_F(OverridePageTest, ThePageLoadsOffscreenWithoutWarnings) {
  config_ = filled();
  state::qml::setStateContainer(container_.get());
  tarvolen::testing::warnings().clear();
  auto previous = qInstallMessageHandler(&tarvolen::testing::collect);
  {
    QQmlEngine engine;
    std::string error;
    // Puts the pages side by side in one window. The sheet stands in a ProfileIdScope and gets its
    // editor from the custom rules page, as it would when opened from there.
    std::unique_ptr<QQuickWindow> window(tarvolen::testing::createWindow(
        engine,
        "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Editors.Override\n"
        "Window { visible: true; width: 600; height: 500\n"
        " ProfileOverridePage { profileId: 7; anchors.fill: parent }\n"
        " GlobalRuleSwitchesPage { profileId: 7; width: 300; height: 300 }\n"
        " CustomRulesPage { id: custom; profileId: 7; width: 300; height: 300 }\n"
        " ProfileIdScope { profileId: 7; width: 400; height: 500\n"
        "  RuleEditorSheet { objectName: 'sheet'; anchors.fill: parent; editor: custom.pageState.newEditor() } } }",
        error));
    ASSERT_TRUE(window) << error;
    // Standard mode with no added rules: Add and the way to the global rule switches.
    ASSERT_TRUE(state::testing::waitUntil([&] {
      return tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("addRuleButton")) != nullptr;
    }));
    EXPECT_TRUE(tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("controlGlobalAddedRules")));
    EXPECT_FALSE(tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("addedRule")));
    EXPECT_TRUE(tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("customRulesEmpty")));
    // This is a second state object on the same container as the one inside the QML page. The mode
    // goes through the shared profile, so the shown page follows.
    page().setMode("custom");
    ASSERT_TRUE(state::testing::waitUntil([&] {
      // The card appears because filled() brings groups while the database has none for this
      // profile.
      return tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("quickFillCard")) != nullptr;
    }));
    EXPECT_TRUE(tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("proxyGroupCard")));
    // The rule editor and each of its pickers.
    auto* form = tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("ruleEditorPage"));
    ASSERT_TRUE(form);
    auto* sheet = tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("sheet"));
    ASSERT_TRUE(sheet);
    // The name of each picker page follows from its kind, for example ruleAction opens
    // "ruleActionPickerPage". Going back on the sheet closes it before the next is opened.
    for (const char* kind : {"ruleAction", "ruleTarget", "ruleProvider", "subRule"}) {
      // A QML function without declared types returns a QVariant, and invokeMethod wants a result
      // of just that type.
      QVariant page;
      ASSERT_TRUE(QMetaObject::invokeMethod(form, "openPicker", Q_RETURN_ARG(QVariant, page),
                                            Q_ARG(QVariant, QVariant(QString::fromLatin1(kind)))));
      ASSERT_TRUE(state::testing::waitUntil([&] {
        return tarvolen::testing::findVisibleItem(window->contentItem(), QString(kind) + "PickerPage") != nullptr;
      })) << kind;
      ASSERT_TRUE(QMetaObject::invokeMethod(sheet, "back"));
    }
  }
  qInstallMessageHandler(previous);
  state::qml::setStateContainer(nullptr);
  EXPECT_TRUE(tarvolen::testing::warnings().empty()) << tarvolen::testing::warnings().front();
}

}  // namespace
}  // namespace tarvolen::editors
