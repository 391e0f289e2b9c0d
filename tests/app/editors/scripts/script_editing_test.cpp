// The script operations over a real database file and scripts folder, with the core's set-up faked: the name
// rule, the leave rule, the template, the profile's script mode, and every failed apply leaving the table (read
// with sqlite3), the files and the profile as they were.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "app/editors/scripts/script_editing.h"
#include "app/editors/scripts/scripts_page_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/utils/clock.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::editors {
namespace {

using models::OverwriteType;
using models::Profile;
using models::Script;

// The notice expected after a failed apply. It differs from the text the fake core throws, so a
// match also shows that the raw exception text is not put before the user.
constexpr const char* kApplyFailed = "The configuration could not be applied. Please try again later.";

// The editing object works on a real database and a real scripts folder, with the dialogs, page
// pushes and the core's set-up replaced by recorders. A script is a table row plus a file named
// after its id, and a profile points to it by that id, so the tests compare all three places after
// each step.
class ScriptEditingTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    home_ = QDir(dir_.path()).filePath("home");
    scriptsDir_ = QDir(home_).filePath("scripts");
    startup();
    ScriptEditingServices s;
    s.scriptsDir = [this] { return scriptsDir_; };
    s.confirm = [this](QString title, QString message) -> QCoro::Task<bool> {
      confirms_.push_back(title + "|" + message);
      co_return answer_;
    };
    s.textInput = [this](QString title, QString label, int maxLength,
                         std::function<std::optional<QString>(const QString&)> check)
        -> QCoro::Task<std::optional<QString>> {
      prompts_.push_back(title + "|" + label + "|" + QString::number(maxLength));
      // The name is returned even if the check refuses it, and only the check's answer is kept. A
      // save that still comes back false therefore shows that saveScript does not rely on the
      // dialog alone.
      if (nameAnswer_) promptCheck_ = check(*nameAnswer_);
      co_return nameAnswer_;
    };
    s.showNotice = [this](QString t) { notices_.push_back(t); };
    s.pushPage = [this](QUrl, QVariantMap props) -> QCoro::Task<std::optional<QVariant>> {
      pushed_.push_back(props);
      // No value stands for an editor page closed without a result, so opening the editor saves
      // nothing.
      co_return std::nullopt;
    };
    s.apply.setupProfile = [this](Profile p) -> QCoro::Task<void> {
      // Whole profiles are kept, not just ids, so a test can see which mode and script the core
      // was handed each time.
      setups_.push_back(p);
      if (failSetup_) throw std::runtime_error("core refused the configuration");
      co_return;
    };
    s.apply.restoreProfile = [this](Profile p) -> QCoro::Task<void> {
      restores_.push_back(p);
      co_return;
    };
    editing_ = std::make_unique<ScriptEditing>(*container_, clock_, s);
  }
  void TearDown() override {
    // The page state holds a raw pointer to the editing object, so it has to go first.
    page_.reset();
    editing_.reset();
    StateTest::TearDown();
  }

  template <class T>
  T await(QCoro::Task<T> task) {
    EXPECT_TRUE(state::testing::waitUntil([&] { return task.isReady(); }));
    return QCoro::waitFor(std::move(task));
  }
  void await(QCoro::Task<void> task) { EXPECT_TRUE(state::testing::waitUntil([&] { return task.isReady(); })); }

  // Without a text only the row is written and no file exists, which is the state that opens the
  // template.
  Script stored(std::int64_t id, std::string label, std::optional<QString> text) {
    Script s;
    s.id = id;
    s.label = std::move(label);
    EXPECT_TRUE(await(container_->notifier(state::scriptsProvider)->upsertScript(s)));
    if (text) editing_->writeScriptText(s, *text);
    return s;
  }
  Profile profile(std::int64_t id, OverwriteType type, std::optional<std::int64_t> script) {
    Profile p;
    p.id = id;
    p.label = "p";
    p.overwriteType = type;
    p.scriptId = script;
    container_->notifier(state::profilesProvider)->putProfile(p);
    // Lets the queued work of putProfile run before the test goes on.
    state::testing::drainEvents();
    return p;
  }
  // Each call replaces the page state before it, so a reference from an earlier call must not be
  // used afterwards. Without a profile id the page only manages scripts; with one, a tap chooses
  // that profile's script.
  ScriptsPageState& page(std::optional<std::int64_t> profileId) {
    page_ = std::make_unique<ScriptsPageState>(*container_, editing_.get());
    if (profileId) page_->setProfileIdValue(QVariant::fromValue(*profileId));
    return *page_;
  }
  std::optional<Profile> storedProfile(std::int64_t id) {
    for (const auto& p : container_->read(state::profilesProvider))
      if (p.id == id) return p;
    return std::nullopt;
  }
  // What the database file holds, as sqlite3 prints it.
  QString table(const QString& sql) {
    bool done = false;
    // Waits for the statements already queued, so that sqlite3, a separate process, finds the
    // writes under test in the file.
    auto last = state::testing::afterQueuedStatements(db(), done);
    EXPECT_TRUE(state::testing::waitUntil([&] { return done; }));
    QProcess p;
    p.start("sqlite3", {QDir(home_).filePath("database.sqlite"), sql});
    EXPECT_TRUE(p.waitForFinished(10000));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }
  QString scriptsTable() { return table("select id, label from scripts order by id"); }
  // sqlite3 prints null as nothing at all; the "-" makes a profile without a script plain to see,
  // as in "7|standard|-".
  QString profilesTable() { return table("select id, overwrite_type, ifnull(script_id, '-') from profiles"); }
  QStringList files() { return QDir(scriptsDir_).entryList(QDir::Files, QDir::Name); }
  QByteArray fileOf(std::int64_t id) {
    QFile f(QDir(scriptsDir_).filePath(QString::number(id) + ".js"));
    // A missing file gets a text of its own, so it cannot be mistaken for an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }

  state::VirtualClock clock_;
  QString home_, scriptsDir_;
  std::unique_ptr<ScriptEditing> editing_;
  std::unique_ptr<ScriptsPageState> page_;
  std::vector<QString> confirms_, prompts_, notices_;
  std::optional<QString> promptCheck_;
  bool answer_ = false;
  std::optional<QString> nameAnswer_;
  std::vector<QVariantMap> pushed_;
  std::vector<Profile> setups_, restores_;
  bool failSetup_ = false;
};

TEST_F(ScriptEditingTest, NamesTitlesAndTheTemplate) {
  const Script a = stored(1, "A", QStringLiteral("// a"));
  const Script b = stored(2, "B", std::nullopt);
  ScriptsPageState& p = page(std::nullopt);

  // An empty title asks for a name; cancelling saves nothing.
  nameAnswer_.reset();
  // The script argument is empty for a new script, and so is the profile argument, so nothing is
  // applied to the core in this test.
  EXPECT_FALSE(await(editing_->saveScript("", "const main = (c) => c;", std::nullopt, std::nullopt, &p)));
  EXPECT_EQ(prompts_, std::vector<QString>{"Save|Please enter a script name|64"});
  // A name typed into the dialog that another script has is refused there.
  nameAnswer_ = "A";
  EXPECT_FALSE(await(editing_->saveScript("", "x", std::nullopt, std::nullopt, &p)));
  EXPECT_EQ(promptCheck_, std::optional<QString>("Current Name already exists"));
  // Renaming to another script's name: the tip, nothing written.
  EXPECT_FALSE(await(editing_->saveScript("A", "changed", b, std::nullopt, &p)));
  // The confirm dialog doubles as a plain tip here, so its answer does not matter and the save
  // ends with false.
  EXPECT_EQ(confirms_.back(), "tip|Current Name already exists");
  EXPECT_EQ(fileOf(b.id), "<missing>");
  // Its own unchanged name is allowed.
  EXPECT_TRUE(await(editing_->saveScript("A", "// a2", a, std::nullopt, &p)));
  EXPECT_EQ(fileOf(a.id), "// a2");
  EXPECT_EQ(scriptsTable(), "1|A\n2|B");
  EXPECT_TRUE(notices_.empty());

  // A title-only change leaves without asking; a changed text asks, and "no" leaves.
  confirms_.clear();
  // The second and third arguments are the text now and the text at opening. They are equal, so
  // the changed title alone raises no question.
  EXPECT_TRUE(await(editing_->confirmLeaveScriptEditor("renamed", "// a2", "// a2", a, std::nullopt, &p, nullptr)));
  EXPECT_TRUE(confirms_.empty());
  answer_ = false;
  // True means that the editor may close. Answering "no" to saving gives that too, but the file
  // keeps "// a2".
  EXPECT_TRUE(await(editing_->confirmLeaveScriptEditor("A", "// a3", "// a2", a, std::nullopt, &p, nullptr)));
  EXPECT_EQ(confirms_, std::vector<QString>{"tip|Do you want to save the changes?"});
  EXPECT_EQ(fileOf(a.id), "// a2");

  // A script without a file opens the template; one with a file its text.
  await(editing_->openScriptEditor(b.id, std::nullopt, &p));
  await(editing_->openScriptEditor(a.id, std::nullopt, &p));
  ASSERT_EQ(pushed_.size(), 2u);
  // The template is only handed to the editor page; opening script B does not create its file.
  EXPECT_EQ(pushed_[0].value("content").toString(), "const main = (config) => {\n  return config;\n}");
  EXPECT_EQ(pushed_[0].value("title").toString(), "B");
  EXPECT_TRUE(pushed_[0].value("titleEditable").toBool());
  EXPECT_TRUE(pushed_[0].value("allowImport").toBool());
  EXPECT_EQ(pushed_[0].value("languages").toStringList(), QStringList{"javascript"});
  EXPECT_EQ(pushed_[1].value("content").toString(), "// a2");
}

TEST_F(ScriptEditingTest, ScriptModeOfAProfile) {
  stored(1, "A", QStringLiteral("// a"));
  profile(7, OverwriteType::standard, std::nullopt);
  ScriptsPageState& p = page(7);
  // A tap starts the work and returns at once, so the test polls for the stored profile and then
  // for the end of busy().
  p.tap(QString::number(1));
  // The profiles list may not hold the profile yet when the wait starts.
  ASSERT_TRUE(state::testing::waitUntil([&] {
    auto stored = storedProfile(7);
    return stored && stored->overwriteType == OverwriteType::script;
  }));
  EXPECT_EQ(storedProfile(7)->scriptId, std::optional<std::int64_t>(1));
  EXPECT_TRUE(state::testing::waitUntil([&] { return !p.busy(); }));
  // The page follows the stored profile as the profiles list changes, not only at its next unrelated rebuild.
  EXPECT_EQ(p.selectedId(), std::optional<std::int64_t>(1));
  // The used script tapped: back to standard without a script.
  p.tap(QString::number(1));
  ASSERT_TRUE(state::testing::waitUntil([&] {
    auto stored = storedProfile(7);
    return stored && stored->overwriteType == OverwriteType::standard;
  }));
  EXPECT_EQ(storedProfile(7)->scriptId, std::nullopt);
  EXPECT_TRUE(state::testing::waitUntil([&] { return !p.busy(); }));
  EXPECT_TRUE(state::testing::waitUntil([&] { return p.selectedId() == std::nullopt; }));
  // One apply for each tap, in order, and each with the profile already changed.
  ASSERT_EQ(setups_.size(), 2u);
  EXPECT_EQ(setups_[0].overwriteType, OverwriteType::script);
  EXPECT_EQ(setups_[1].overwriteType, OverwriteType::standard);
  EXPECT_EQ(profilesTable(), "7|standard|-");
  EXPECT_TRUE(notices_.empty());
}

TEST_F(ScriptEditingTest, AFailedApplyLeavesEverythingAsBefore) {
  struct Case {
    const char* what;
    // A coroutine lambda reads its captures from the closure even after it is suspended. The
    // closures live in the cases vector, which outlasts every await in the loop.
    std::function<QCoro::Task<void>(ScriptsPageState&)> act;
  };
  // Each case starts from: script 1 "A" (text "// a") used by profile 7 in script mode, script 2 "B" with a file.
  const std::vector<Case> cases{
      {"a new script saved for the profile",
       [this](ScriptsPageState& p) -> QCoro::Task<void> {
         // This save would add a third row, a third file and a new script id in the profile, so
         // all three have to be taken back.
         co_await editing_->saveScript("C", "// c", std::nullopt, std::int64_t(7), &p);
       }},
      {"the used script saved with new text",
       [this](ScriptsPageState& p) -> QCoro::Task<void> {
         auto list = editing_->container().notifier(state::scriptsProvider)->scriptsOrEmpty().items();
         // Looked up when the case runs and not captured, since script 1 is stored only after this
         // table is built.
         auto a = state::findItemById<Script>(list, std::int64_t(1));
         co_await editing_->saveScript("A", "// a, new", a, std::int64_t(7), &p);
       }},
      {"another script chosen",
       [this](ScriptsPageState&) -> QCoro::Task<void> { co_await editing_->toggleProfileScript(7, 2); }},
      {"the used script deleted",
       [this](ScriptsPageState& p) -> QCoro::Task<void> {
         answer_ = true;
         co_await editing_->confirmDeleteScript(1, std::int64_t(7), &p);
       }},
  };
  stored(1, "A", QStringLiteral("// a"));
  stored(2, "B", QStringLiteral("// b"));
  profile(7, OverwriteType::script, 1);
  const QString scripts = scriptsTable(), profiles = profilesTable();
  ASSERT_EQ(scripts, "1|A\n2|B");
  ASSERT_EQ(profiles, "7|script|1");
  // Switched on only now, after the starting state is in place.
  failSetup_ = true;
  for (const auto& c : cases) {
    // Cleared for each case so that the counts below belong to this case alone. The state itself
    // is not reset: each case starts from what the case before put back, so one poor undo also
    // breaks the cases after it.
    notices_.clear();
    restores_.clear();
    ScriptsPageState& p = page(7);
    if (std::string(c.what) == "another script chosen") {
      // Goes the user's way through the page. The tap returns at once, so the wait below is what
      // holds the loop until the work ends.
      p.tap(QString::number(2));
    } else {
      await(c.act(p));
    }
    // The notice and the end of busy() are waited for together, since neither alone shows that the
    // undo is finished.
    EXPECT_TRUE(state::testing::waitUntil([&] { return !notices_.empty() && !p.busy(); })) << c.what;
    EXPECT_EQ(notices_, std::vector<QString>{kApplyFailed}) << c.what;
    EXPECT_EQ(scriptsTable(), scripts) << c.what;
    EXPECT_EQ(profilesTable(), profiles) << c.what;
    // The exact list rules out both a lost file and a leftover one, such as that of the new script
    // "C".
    EXPECT_EQ(files(), (QStringList{"1.js", "2.js"})) << c.what;
    EXPECT_EQ(fileOf(1), "// a") << c.what;
    EXPECT_EQ(fileOf(2), "// b") << c.what;
    ASSERT_TRUE(storedProfile(7)) << c.what;
    EXPECT_EQ(storedProfile(7)->overwriteType, OverwriteType::script) << c.what;
    EXPECT_EQ(storedProfile(7)->scriptId, std::optional<std::int64_t>(1)) << c.what;
    ASSERT_EQ(restores_.size(), 1u) << c.what << ": the previous profile is applied again";
    EXPECT_EQ(restores_[0].scriptId, std::optional<std::int64_t>(1)) << c.what;
  }
}

TEST_F(ScriptEditingTest, DeletingAScriptNobodyUses) {
  stored(1, "A", QStringLiteral("// a"));
  ScriptsPageState& p = page(std::nullopt);
  // On a page without a profile a tap selects the script and does not apply it.
  p.tap(QString::number(1));
  ASSERT_TRUE(p.hasSelection());
  answer_ = false;
  await(editing_->confirmDeleteScript(1, std::nullopt, &p));
  EXPECT_EQ(scriptsTable(), "1|A") << "not confirmed";
  answer_ = true;
  await(editing_->confirmDeleteScript(1, std::nullopt, &p));
  EXPECT_EQ(confirms_.back(), "tip|Are you sure you want to delete the current Script?");
  EXPECT_EQ(scriptsTable(), "");
  EXPECT_TRUE(files().isEmpty());
  // The deleted id must leave the selection too, or the page would go on pointing to a script that
  // is gone.
  EXPECT_FALSE(p.hasSelection());
  // No profile used the script, so there was nothing for the core to set up again.
  EXPECT_TRUE(setups_.empty());
}

}  // namespace
}  // namespace tarvolen::editors
