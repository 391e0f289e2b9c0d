// The scripts page: the name check, the selection with and without a profile, the back rule, the busy flag
// that turns the buttons off, and its QML offscreen.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/editors/scripts/scripts_page_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/profiles.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/one_shot.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/event_pump.h"
#include "tests/support/quick_app.h"

// Tests the scripts page's state object on its own, and through the real QML page in a window
// where buttons and rows matter. A fake stands in for the actions: it records what the page asks
// for and can hold a delete half done, so that the busy state can be looked at. State objects and
// page work on the same provider container; open() publishes it together with the fake before it
// loads the page, and TearDown withdraws both. Changes may arrive through the event loop, so tests
// drain events or wait before such checks.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_ScriptsPlugin)

namespace tarvolen::editors {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;

models::Script script(std::int64_t id, std::string label) {
  models::Script s;
  s.id = id;
  s.label = std::move(label);
  return s;
}

// Records each request as a short text, so that one comparison of the whole list checks what was
// asked, in which order, and that nothing else was. Script 1 deleted gives "delete:1".
class FakeScriptActions final : public ScriptsPageActions {
 public:
  QCoro::Task<void> openScriptEditor(std::optional<std::int64_t> id, std::optional<std::int64_t>,
                                     QPointer<ScriptsPageState>) override {
    calls.push_back(id ? "edit:" + std::to_string(*id) : "add");
    co_return;
  }
  // As the real one: the work under the page's busy guard.
  QCoro::Task<void> confirmDeleteScript(std::int64_t id, std::optional<std::int64_t>,
                                        QPointer<ScriptsPageState> page) override {
    calls.push_back("delete:" + std::to_string(id));
    // Both members are copied before the work starts. The lambda's own reference keeps the signal
    // alive while it waits, and a later change of fail does not touch a delete already under way.
    auto g = gate;
    const bool failing = fail;
    std::function<QCoro::Task<void>()> work = [g, failing]() -> QCoro::Task<void> {
      co_await g->wait();
      // Thrown only after the gate opens, so the failure reaches the guard while the page is busy.
      if (failing) throw std::runtime_error("apply failed");
    };
    auto guarded = ScriptsPageState::runWithBusyState(page, std::move(work));
    co_await std::move(guarded);
  }
  QCoro::Task<void> toggleProfileScript(std::int64_t profile, std::int64_t id) override {
    calls.push_back("toggle:" + std::to_string(profile) + ":" + std::to_string(id));
    co_return;
  }
  void showNotice(const QString& text) override { notices.push_back(text); }
  std::vector<std::string> calls;
  std::vector<QString> notices;
  // Holds a delete at its wait until the test completes it; up to then the page stays busy.
  std::shared_ptr<state::Signal> gate = state::Signal::make();
  // Must be set before the delete is started, as confirmDeleteScript reads it at the call.
  bool fail = false;
};

class ScriptsPageTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_scripts_page_test");
    StateTest::SetUp();
    c = &startup();
  }
  // The order matters: the window goes before the engine its items run on, and the message handler
  // is put back after both, so what they print while closing is still collected. Events left over
  // are run while the base fixture is still up. For a test that never called open() the resets do
  // nothing and previous is null.
  void TearDown() override {
    window.reset();
    engine.reset();
    if (previous) qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    setAppScriptsPageActions(nullptr);
    state::testing::drainEvents();
    StateTest::TearDown();
  }
  // Sets the list in memory only, without writing the table.
  void scripts(std::vector<models::Script> list) {
    c->notifier(state::scriptsProvider)->setScriptsState(models::List<models::Script>(std::move(list)));
    state::testing::drainEvents();
  }
  // The text in props is pasted into the ScriptsPage element, so it must be valid QML there. Call
  // this once per test: a second call would save collect itself as the previous handler. The
  // fixture keeps ownership of the window.
  QQuickWindow* open(const QByteArray& props = {}) {
    state::qml::setStateContainer(c);
    setAppScriptsPageActions(&fake);
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Editors.Scripts\n"
        "Window { visible: true; width: 600; height: 500\n property alias page: p\n"
        " ScriptsPage { id: p; anchors.fill: parent; " + props + " } }",
        error));
    // EXPECT, because ASSERT cannot be used in a function that returns a value; the tests wrap the
    // call in ASSERT_TRUE instead.
    EXPECT_TRUE(window) << error;
    state::testing::drainEvents();
    return window.get();
  }
  // An item that does not exist counts as not shown. isVisible() also takes the parents into
  // account, so a button in a hidden bar is not shown either.
  bool shown(const char* name) {
    auto* item = window->findChild<QQuickItem*>(QString::fromUtf8(name));
    return item && item->isVisible();
  }
  bool enabled(const char* name) {
    auto* item = window->findChild<QQuickItem*>(QString::fromUtf8(name));
    return item && item->isEnabled();
  }

  state::ProviderContainer* c = nullptr;
  FakeScriptActions fake;
  QtMessageHandler previous = nullptr;
  // Declared before the window, so that it is destroyed after it even without TearDown.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(ScriptsPageTest, NameValidatorAgainstTheStoredScripts) {
  ScriptsPageState s(*c, &fake);
  for (const auto& stored : {script(1, "Rules"), script(2, "My script")})
    ASSERT_TRUE(QCoro::waitFor(c->notifier(state::scriptsProvider)->upsertScript(stored)));
  // The table's list comes back after the writes.
  ASSERT_TRUE(state::testing::waitUntil([&] { return s.scripts().size() == 2; }));
  // own is the present name of the script being edited, or an invalid QVariant for a new one. Only
  // that name is exempt: "Rules" typed for "My script" is still a duplicate. An empty want means
  // the name is accepted.
  struct Case {
    QString text;
    QVariant own;
    QString want;
  };
  const std::vector<Case> cases{
      {"", QVariant(), "Name cannot be empty"},
      {"Rules", QVariant(), "Current Name already exists"},
      {"Rules", QString("My script"), "Current Name already exists"},
      {"Rules", QString("Rules"), ""},  // its own name
      {"rules", QVariant(), ""},        // case counts
      {"Rules ", QVariant(), ""},       // spaces count
      {"My script", QVariant(), "Current Name already exists"},
  };
  // Here c is the case and hides the fixture's container pointer.
  for (const auto& c : cases) EXPECT_EQ(s.validateName(c.text, c.own), c.want) << c.text.toStdString();
}

TEST_F(ScriptsPageTest, SelectionWithoutAProfileAndTheBackRule) {
  scripts({script(1, "A"), script(2, "B")});
  ScriptsPageState s(*c, &fake);
  EXPECT_FALSE(s.busy());
  EXPECT_FALSE(s.pageKey().isEmpty());
  EXPECT_NE(ScriptsPageState(*c, &fake).pageKey(), s.pageKey());  // each page its own key
  EXPECT_FALSE(s.hasSelection());
  s.tap(1);
  EXPECT_EQ(s.selectedId(), 1);
  s.tap(2);
  EXPECT_EQ(s.selectedId(), 2);
  s.tap(2);  // a second tap clears
  EXPECT_FALSE(s.hasSelection());
  s.tap(1);
  EXPECT_FALSE(s.back());  // back first clears the selection
  EXPECT_FALSE(s.hasSelection());
  EXPECT_TRUE(s.back());
  EXPECT_TRUE(fake.calls.empty());
}

// The selection comes from the profile's scriptId, so a tap asks the actions to toggle it instead
// of changing the page. back() returns true at once, as there is no selection of the page's own to
// clear first.
TEST_F(ScriptsPageTest, WithAProfileATapSwitchesItsScript) {
  scripts({script(1, "A")});
  models::Profile p;
  p.id = 9;
  p.scriptId = 1;
  c->notifier(state::profilesProvider)->putProfile(p);
  ScriptsPageState s(*c, &fake);
  s.setProfileIdValue(9);
  EXPECT_EQ(s.selectedId(), 1);  // the profile's script
  s.tap(1);
  state::testing::drainEvents();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"toggle:9:1"}));
  EXPECT_TRUE(s.back());
}

TEST_F(ScriptsPageTest, BusyTurnsTheButtonsOff) {
  scripts({script(1, "A")});
  ASSERT_TRUE(open());
  auto* s = window->property("page").value<QObject*>()->property("pageState").value<ScriptsPageState*>();
  ASSERT_TRUE(s);
  s->tap(1);
  state::testing::drainEvents();
  EXPECT_TRUE(shown("editButton"));
  EXPECT_TRUE(shown("deleteButton"));
  EXPECT_FALSE(shown("addButton"));
  fake.fail = true;
  s->deleteSelected();
  // Checked before any event runs: the flag must be up when deleteSelected() returns, or a quick
  // second press would get through.
  EXPECT_TRUE(s->busy());
  state::testing::drainEvents();
  EXPECT_FALSE(enabled("editButton"));
  EXPECT_FALSE(enabled("deleteButton"));
  s->deleteSelected();  // nothing while busy
  s->editSelected();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"delete:1"}));
  // The work resumes and throws; the guard then lowers the flag and shows its fixed notice, not
  // the exception's text.
  fake.gate->complete({});
  state::testing::drainEvents();
  EXPECT_FALSE(s->busy());
  EXPECT_TRUE(enabled("editButton"));
  EXPECT_EQ(fake.notices, (std::vector<QString>{"The configuration could not be applied. Please try again later."}));
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

// With big = 2^58 + 7, doubles are 64 apart, so big and big + 1 would both round to 2^58. An id
// passed through a QML number could then not tell the two rows apart.
TEST_F(ScriptsPageTest, ARowTapSelectsItsScriptWhateverTheIdsSize) {
  // Ids are made from the time and fill 64 bits: more than a QML number holds exactly.
  const std::int64_t big = (std::int64_t(1) << 58) + 7;
  ASSERT_TRUE(open());
  // Stored in the table: a list set in memory could be replaced by the table's first load.
  for (const auto& stored : {script(big, "A"), script(big + 1, "B")})
    ASSERT_TRUE(QCoro::waitFor(c->notifier(state::scriptsProvider)->upsertScript(stored)));
  state::testing::drainEvents();
  auto* s = window->property("page").value<QObject*>()->property("pageState").value<ScriptsPageState*>();
  ASSERT_TRUE(s);
  auto* list = window->findChild<QQuickItem*>("scriptList");
  ASSERT_TRUE(list);
  QQuickItem* row = nullptr;
  std::function<void(QQuickItem*)> find = [&](QQuickItem* item) {
    // The signal check passes over a plain label inside the row that carries the same text.
    if (item->property("text").toString() == QStringLiteral("B") && item->metaObject()->indexOfSignal("clicked()") >= 0)
      row = item;
    for (QQuickItem* child : item->childItems()) find(child);
  };
  ASSERT_TRUE(state::testing::waitUntil([&] {
    find(list);
    return row != nullptr;
  }));
  QMetaObject::invokeMethod(row, "clicked");
  EXPECT_EQ(s->selectedId(), std::optional<std::int64_t>(big + 1));
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

TEST_F(ScriptsPageTest, NoScriptsShowsTheTipAndOnlyAdd) {
  ASSERT_TRUE(open());
  auto* label = window->findChild<QQuickItem*>("emptyStateLabel");
  ASSERT_TRUE(label);
  EXPECT_TRUE(label->isVisible());
  EXPECT_EQ(label->property("text").toString(), "No Script yet");
  EXPECT_TRUE(shown("addButton"));
  EXPECT_FALSE(shown("editButton"));
  EXPECT_FALSE(shown("deleteButton"));
  EXPECT_FALSE(shown("scriptList"));
  // The scripts' drawing on its star stands above the tip.
  QQuickItem* art = tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("scriptIllustration"));
  ASSERT_TRUE(art);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] {
    auto* svg = tarvolen::testing::findVisibleItem(art, QStringLiteral("themedSvgImage"));
    return svg && svg->property("status").toInt() == 1;
  }));
  // Scene y grows downwards: the drawing's bottom edge must lie above the label's top edge.
  EXPECT_LT(art->mapToScene({0, art->height()}).y(), label->mapToScene({0, 0}).y());
  EXPECT_GT(tarvolen::testing::colourCount(tarvolen::testing::grabOf(window.get(), art)), 8);
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

}  // namespace
}  // namespace tarvolen::editors
