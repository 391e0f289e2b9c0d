// The added-rules page: its rows and marks without a current profile, the selection and the back rule, and its
// QML offscreen with no rules.
#include <memory>
#include <string>
#include <vector>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/editors/rules/added_rules_page_state.h"
#include "app/state/providers/families.h"
#include "app/state/qml/state_scope.h"
#include "app/database/rules_dao.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/event_pump.h"
#include "tests/support/quick_app.h"

// Checks a rules page both through its state object alone and through the QML item that creates
// one. store() writes rules to the database and waits until the global rule provider reports them;
// open() then loads the page in a window whose `page` alias leads back to the state object. From
// open() until TearDown, Qt messages go to a shared list, so a case can fail on a QML warning.
// shown() searches that window and therefore needs open() first.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_RulesPlugin)

namespace tarvolen::editors {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;
using models::Rule;

// The content comes from the id, so rule(1, "DIRECT", "a0") matches the domain "a1.com". The order
// keys are ascending text, which lets the cases expect rows in the order they list them.
Rule rule(std::int64_t id, std::string target, std::string order) {
  Rule r;
  r.id = id;
  r.ruleAction = models::RuleAction::DOMAIN;
  r.content = "a" + std::to_string(id) + ".com";
  r.ruleTarget = std::move(target);
  r.order = std::move(order);
  return r;
}

class AddedRulesPageTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    tarvolen::testing::quickApp("app_editors_rules_test");
    StateTest::SetUp();
    c = &startup();
    // Held for the whole case so that the provider stays observed while store() polls it with
    // plain reads.
    keep.emplace(c->listen<state::AsyncValue<state::RuleList>>(state::globalRulesProvider,
                                                               [](const auto&, const auto&) {}));
  }
  void TearDown() override {
    // The subscription, window and engine all depend on the container, so they go before the base
    // class tears down its state. The window holds objects of the engine and goes before it.
    keep.reset();
    window.reset();
    engine.reset();
    // Still null when a case never called open(), as no handler was replaced then. Restoring it
    // after the window and engine are gone keeps their closing messages in the collector.
    if (previous) qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    setAppGlobalRuleActions(nullptr);
    StateTest::TearDown();
  }
  void store(std::vector<Rule> rules) {
    for (const auto& r : rules) ASSERT_TRUE(QCoro::waitFor(state::stateDatabase().rulesDao().upsertRuleWithLink(r)));
    // An upsert returning does not mean the provider has the new list yet. The size is compared
    // with this batch alone, so the helper suits one call on an empty table.
    ASSERT_TRUE(state::testing::waitUntil([&] {
      const auto v = c->read(state::globalRulesProvider);
      return v.valueOrNull() && v.valueOrNull()->size() == rules.size();
    }));
  }
  QQuickWindow* open() {
    // The QML side finds its container through this global, so it is set before the page is
    // created.
    state::qml::setStateContainer(c);
    // The list outlives a single case; without this, warnings of an earlier one would count here.
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Editors.Rules\n"
        "Window { visible: true; width: 600; height: 500\n property alias page: p\n"
        " AddedRulesPage { id: p; anchors.fill: parent } }",
        error));
    EXPECT_TRUE(window) << error;
    // Lets queued work run, so that searches see the page after its first updates.
    state::testing::drainEvents();
    return window.get();
  }
  bool shown(const char* name) {
    auto* item = tarvolen::testing::findVisibleItem(window->contentItem(), QString::fromUtf8(name));
    return item != nullptr;
  }

  state::ProviderContainer* c = nullptr;
  std::optional<state::Subscription> keep;
  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(AddedRulesPageTest, NoRulesShowsTheTipAndOnlyAdd) {
  ASSERT_TRUE(open());
  auto* empty = tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("rulesEmpty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->property("label").toString(), "No Rule yet");
  EXPECT_TRUE(shown("addButton"));
  EXPECT_FALSE(shown("deleteButton"));
  EXPECT_FALSE(shown("selectAllButton"));
  EXPECT_FALSE(shown("ruleRows"));
  // The streamed front() is evaluated only when the expectation fails, which is when the list has
  // an element.
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

TEST_F(AddedRulesPageTest, WithoutACurrentProfileOnlyTheBuiltInTargetsAreValid) {
  store({rule(1, "DIRECT", "a0"), rule(2, "REJECT", "a1"), rule(3, "MATCH", "a2"), rule(4, "Proxy", "a3")});
  AddedRulesPageState page(*c, nullptr);
  state::testing::drainEvents();
  ASSERT_EQ(page.count(), 4);
  // With no profile there are no proxies or groups to name: DIRECT, REJECT and MATCH pass, while
  // "Proxy" at index 3 is marked invalid.
  EXPECT_FALSE(page.markOf(0).invalid);
  EXPECT_FALSE(page.markOf(1).invalid);
  EXPECT_FALSE(page.markOf(2).invalid);
  EXPECT_TRUE(page.markOf(3).invalid);
  const QVariantMap row = page.rows()[0].toMap();
  EXPECT_EQ(row.value("typeName").toString(), "DOMAIN");
  EXPECT_EQ(row.value("payload").toString(), "a1.com");
  EXPECT_EQ(row.value("target").toString(), "DIRECT");
  EXPECT_FALSE(row.value("selected").toBool());
}

TEST_F(AddedRulesPageTest, SelectionAndTheBackRule) {
  store({rule(1, "DIRECT", "a0"), rule(2, "REJECT", "a1")});
  ASSERT_TRUE(open());
  auto* s = window->property("page").value<QObject*>()->property("pageState").value<AddedRulesPageState*>();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->pageKey().isEmpty());
  EXPECT_FALSE(s->hasSelection());
  // True lets the page close; false means that the call was used up by clearing the selection.
  EXPECT_TRUE(s->back()) << "nothing selected: the page goes";
  s->toggle(1);
  EXPECT_TRUE(s->hasSelection());
  EXPECT_TRUE(s->rows()[1].toMap().value("selected").toBool());
  EXPECT_TRUE(shown("deleteButton"));
  EXPECT_TRUE(shown("selectAllButton"));
  s->tap(0);  // toggles while something is selected
  EXPECT_TRUE(s->rows()[0].toMap().value("selected").toBool());
  EXPECT_FALSE(s->back()) << "the back action clears the selection first";
  EXPECT_FALSE(s->hasSelection());
  EXPECT_TRUE(s->back());
  s->toggle(0);
  s->selectAll();
  EXPECT_TRUE(s->rows()[1].toMap().value("selected").toBool());
  // A drag of 89.6 over rows 56 high is 1.6 rows; from row 0 the expected index is 1, the last of
  // the two.
  EXPECT_EQ(s->dropIndex(0, 56 * 1.6, 56), 1);
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

}  // namespace
}  // namespace tarvolen::editors
