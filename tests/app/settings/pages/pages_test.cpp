// The settings item pattern (one field watched, one field stored), the application settings page, the list
// kit and the list, key-value and on-demand pages with their dialogs, over a start-up container; the pages in an
// offscreen window, every one loading without a QML warning.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <boost/json/parse.hpp>

#include "app/editors/lists/list_editor_state.h"
#include "app/editors/lists/list_kit.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/notifiers.h"
#include "app/state/qml/provider_value.h"
#include "app/state/qml/state_scope.h"
#include "platform/secret/secret.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"

// Checks the settings and list-editing code at two levels: state objects and notifiers called
// directly, and QML pages loaded in a real window and worked with simulated mouse and key events.
// The fixture makes a container from a config and hands it to the QML state module; windows are
// opened after that, so a test that needs other stored settings begins again before it opens a
// page. Page tests check both what the items show and what the container or the editor state
// holds. Effects that arrive on a later event-loop turn are drained or polled for, since reading
// them at once would see the old state.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ApplicationSettingsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_ListsPlugin)

namespace tarvolen::editors {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;
using Strings = std::vector<std::string>;

// The order is part of the tests: tiles are addressed by index (1 is autoLaunch, 4
// isAnimateToPage, 6 onlyStatisticsProxy), and the expected switch values further down are listed
// in the same order.
const char* const kFields[] = {"minimizeOnExit", "autoLaunch",       "silentLaunch",        "autoRun",
                               "isAnimateToPage", "closeConnections", "onlyStatisticsProxy", "autoCheckUpdate"};

class PagesTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_settings_pages_test");
    StateTest::SetUp();
    begin();
  }
  // May be called again in the middle of a test to start over with another config. The window and
  // its engine go first, then the subscription, so that no QML binding or listener of the previous
  // round is still at work when the next container is made.
  void begin(const models::Config& config = models::Config{}) {
    window.reset();
    engine.reset();
    keep = {};
    // Only a pointer to what startup returns; the fixture does not own the container through it.
    c = &startup(config);
    // As the application's listeners do, something watches the settings, so changes to them stay.
    keep = c->listen<models::Config>(state::configProvider, [](const auto&, const auto&) {});
    // Has to come before any QML is created, because ProviderValue objects and pages get their
    // state through this container.
    state::qml::setStateContainer(c);
  }
  // Takes things down from the outside in: the items, their engine, then the global pointers to
  // the page and the container, then the subscription, and the base class last. The message
  // handler is put back only if a test opened a window, as otherwise none was installed.
  void TearDown() override {
    window.reset();
    engine.reset();
    if (previous) qInstallMessageHandler(previous);
    state::GlobalAppState::instance().setRootNavigator(nullptr);
    state::qml::setStateContainer(nullptr);
    keep = {};
    StateTest::TearDown();
  }
  // A window holding `body` (with the modules imported) as `page`; dialogs open over the window's content.
  QQuickItem* open(const QString& imports, const QString& body) {
    // Each opening starts with an empty list, so a later check on warnings speaks of this page
    // alone.
    warnings().clear();
    // Installed once per test. A second installation would return collect itself as the previous
    // handler, and TearDown would then restore the collector instead of the real one.
    if (!previous) previous = qInstallMessageHandler(&collect);
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    // The window's `page` property is bound to the id p, so each body passed in must give its root
    // item that id.
    const QString qml = "import QtQuick\nimport QtQuick.Window\nimport QtQuick.Controls\n" + imports +
                        "\nWindow { visible: true; width: 500; height: 800\n  property Item page: p\n" + body + " }";
    window.reset(::tarvolen::testing::createWindow(*engine, qml.toUtf8(), error));
    EXPECT_TRUE(window) << error;
    // An ASSERT cannot be used in a function that returns a value, so a failed load is recorded
    // above and reported to the caller as null; callers assert on the result.
    if (!window) return nullptr;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // A QML item: the dialogs' validators are made in its engine.
    auto* page = window->property("page").value<QQuickItem*>();
    state::GlobalAppState::instance().setRootNavigator(page);
    state::testing::drainEvents();
    return page;
  }
  // Searches from the window's content item rather than from the page, so dialogs laid over the
  // page are found too. Only visible items count, and null is therefore also how tests see that a
  // dialog has gone.
  QQuickItem* find(const QString& name) const {
    return ::tarvolen::testing::findVisibleItem(window->contentItem(), name);
  }
  // Clicks the item's centre in scene coordinates: an item 100 wide and 40 high at (20, 300) is
  // hit at (70, 320). The assertion leaves only this helper, so with a null item the failure is
  // recorded and the calling test goes on.
  void click(QQuickItem* item) {
    ASSERT_TRUE(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    state::testing::drainEvents();
  }
  // Clicks `name` once it shows, is enabled and has stopped moving: a selection bar that slides in takes a few
  // frames on a loaded machine, and a click at its old place lands elsewhere.
  void clickSettled(const QString& name) {
    QQuickItem* item = nullptr;
    // A place no settled item is expected at, so the first look does not count as still and at
    // least two looks are compared.
    QPointF last(-1, -1);
    ASSERT_TRUE(state::testing::waitUntil([&] {
      item = find(name);
      if (!item || !item->isVisible() || !item->isEnabled()) return false;
      const QPointF now = item->mapToScene(QPointF(0, 0));
      // Still means the same scene position as at the last look and fully opaque, so an item that
      // is fading in is waited for as well.
      const bool still = now == last && item->opacity() == 1.0;
      last = now;
      // Puts time between two looks. Without it both could fall within one frame and read the same
      // position from an item that is still sliding.
      if (!still) QTest::qWait(30);
      return still;
    }));
    click(item);
  }
  // Waits for the dialog's field named `name` to show (the route opens on the next turns).
  QQuickItem* waitFor(const QString& name) {
    // The outcome of the wait is not returned separately: on a timeout `found` is null, and the
    // caller asserts on that.
    QQuickItem* found = nullptr;
    state::testing::waitUntil([&] { return (found = find(name)) != nullptr; });
    return found;
  }
  // Sends one key event per character, so validators and length limits act as they do for a user,
  // which setting the text property would bypass. Characters pass through toLatin1, so the text
  // must stay within Latin-1.
  void typeInto(QQuickItem* field, const QString& text) {
    field->forceActiveFocus();
    for (QChar ch : text) QTest::keyClick(window.get(), ch.toLatin1());
    state::testing::drainEvents();
  }
  std::string firstWarning() const { return warnings().empty() ? std::string() : warnings().front(); }
  models::AppSettingProps app() const { return c->read(state::appSettingProvider); }
  Strings ssids() const { return c->read(state::excludeSSIDsProvider).items(); }
  // Writes the stored list straight through its notifier, without the checks that the SSID dialog
  // makes.
  void setSsids(const Strings& list) { c->notifier(state::excludeSSIDsProvider)->setState(models::List<std::string>(list)); }

  state::ProviderContainer* c = nullptr;
  state::Subscription keep;
  // Also serves as the mark that the collecting handler is installed: null until the first window
  // is opened.
  QtMessageHandler previous = nullptr;
  // Declared before the window, so that if the members are destroyed without TearDown's resets,
  // the window still goes before the engine its items were made in.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

// ---- the settings item pattern ----

TEST_F(PagesTest, AFieldPathWatchesOneFieldAndAnUpdateStoresOnlyAChangedCopy) {
  // The engine is stored in the fixture and not in a local, so it outlives both the component and
  // the object created from it.
  QQmlComponent component(&*(engine = std::make_unique<QQmlEngine>()));
  component.setData(QByteArrayLiteral("import QtQml\nimport Tarvolen.State\nQtObject {\n"
                                      "  property ProviderValue launch: ProviderValue { name: \"appSettingProvider\"; path: \"autoLaunch\" }\n"
                                      "  property ProviderValue dns: ProviderValue { name: \"patchVexloConfigProvider\"; path: \"dns.enable\" }\n"
                                      "  property ProviderValue none: ProviderValue { name: \"appSettingProvider\"; path: \"noSuchField\" } }"),
                    QUrl());
  std::unique_ptr<QObject> o(component.create());
  ASSERT_TRUE(o) << component.errorString().toStdString();
  auto* launch = o->property("launch").value<state::qml::ProviderValue*>();
  auto* dns = o->property("dns").value<state::qml::ProviderValue*>();
  // The three watchers cover a top-level field, a nested field reached with a dot, and a field
  // that does not exist. The last gives an invalid QVariant instead of a default such as false.
  EXPECT_EQ(launch->value(), QVariant(false));
  EXPECT_EQ(dns->value(), QVariant(c->read(state::patchVexloConfigProvider).dns.enable));
  EXPECT_FALSE(o->property("none").value<state::qml::ProviderValue*>()->value().isValid());
  // The spies are attached after the first values have been read, so their counts hold only the
  // changes made below.
  QSignalSpy launchSpy(launch, &state::qml::ProviderValue::valueChanged);
  QSignalSpy dnsSpy(dns, &state::qml::ProviderValue::valueChanged);

  // The return value of updateSetting tells whether the request was accepted, not whether anything
  // was stored: repeating a value returns true without a change signal, and false is kept for
  // refusals.
  auto& n = state::qml::Notifiers::instance();
  // Another field of the same record: the watcher hears nothing.
  EXPECT_TRUE(n.updateSetting(QStringLiteral("appSettingProvider"), QStringLiteral("autoRun"), true));
  EXPECT_TRUE(app().autoRun);
  EXPECT_EQ(launchSpy.count(), 0);
  EXPECT_TRUE(n.updateSetting(QStringLiteral("appSettingProvider"), QStringLiteral("autoLaunch"), true));
  EXPECT_EQ(launchSpy.count(), 1);
  EXPECT_EQ(launch->value(), QVariant(true));
  // The same value again stores nothing.
  EXPECT_TRUE(n.updateSetting(QStringLiteral("appSettingProvider"), QStringLiteral("autoLaunch"), true));
  EXPECT_EQ(launchSpy.count(), 1);
  // A nested field; the patch's other fields stay.
  const auto before = c->read(state::patchVexloConfigProvider);
  EXPECT_TRUE(n.updateSetting(QStringLiteral("patchVexloConfigProvider"), QStringLiteral("dns.enable"), !before.dns.enable));
  EXPECT_EQ(dnsSpy.count(), 1);
  EXPECT_EQ(c->read(state::patchVexloConfigProvider),
            before.copyWith([](models::PatchVexloConfig& p) { p.dns.enable = !p.dns.enable; }));
  // Refusals change nothing.
  const auto settled = c->read(state::appSettingProvider);
  // One case for each kind of refusal: a string for a boolean field, an unknown field name, and a
  // state that cannot be set this way. The empty path is not what makes the third one fail, since
  // excludeSSIDsProvider accepts an empty path below.
  struct Bad {
    const char* provider;
    const char* path;
    QVariant value;
  };
  for (const Bad& b : {Bad{"appSettingProvider", "autoLaunch", QVariant(QStringLiteral("yes"))},
                       Bad{"appSettingProvider", "nope", QVariant(true)},
                       Bad{"currentPageLabelProvider", "", QVariant(QStringLiteral("tools"))}})
    EXPECT_FALSE(n.updateSetting(QString::fromLatin1(b.provider), QString::fromLatin1(b.path), b.value)) << b.path;
  EXPECT_EQ(c->read(state::appSettingProvider), settled);
  // A whole-value state.
  EXPECT_TRUE(n.updateSetting(QStringLiteral("excludeSSIDsProvider"), QString(), QVariantList{QStringLiteral("home")}));
  EXPECT_EQ(ssids(), Strings{"home"});
}

// ---- the application settings page ----

TEST_F(PagesTest, ApplicationPageShowsItsSwitchesAndATapStoresItsFieldRebuildingOneTile) {
  QQuickItem* page = open(QStringLiteral("import Tarvolen.Screens.ApplicationSettings"),
                          QStringLiteral("ApplicationSettingsPage { id: p; anchors.fill: parent }"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->property("title").toString(), u"Application");
  std::vector<QQuickItem*> tiles;
  for (const char* f : kFields) {
    // Pushed in the order of kFields, so tiles[i], kFields[i] and the rebuild counts all share one
    // index.
    tiles.push_back(::tarvolen::testing::findVisibleItem(page, QStringLiteral("setting_") + QString::fromLatin1(f)));
    ASSERT_TRUE(tiles.back()) << f;
  }
  EXPECT_EQ(tiles[1]->property("title").toString(), u"Auto launch");
  EXPECT_EQ(tiles[1]->property("subtitle").toString(), u"Follow the system self startup");
  EXPECT_EQ(tiles[4]->property("title").toString(), u"Tab animation");
  // In order, top to bottom.
  for (std::size_t i = 1; i < tiles.size(); ++i) EXPECT_GT(tiles[i]->y(), tiles[i - 1]->y());
  // Takes a snapshot of every tile's own rebuild counter. Comparing two snapshots shows which
  // tiles were evaluated again, which the stored settings alone cannot tell.
  auto rebuilds = [&] {
    std::vector<int> out;
    for (auto* t : tiles) out.push_back(t->property("setting").value<QObject*>()->property("rebuilds").toInt());
    return out;
  };
  const std::vector<int> before = rebuilds();
  const models::AppSettingProps was = app();

  click(tiles[1]);
  EXPECT_TRUE(app().autoLaunch);
  // Compares the whole record with a copy of the old one in which a single field is set, so an
  // unwanted change to any other field fails here too.
  EXPECT_EQ(app(), was.copyWith([](models::AppSettingProps& a) { a.autoLaunch = true; }))
      << "only its own field changes";
  std::vector<int> after = rebuilds();
  // Exactly one rebuild for tile 1 and none for the others. A tile that watched the whole record
  // instead of its field would count up here as well.
  for (std::size_t i = 0; i < tiles.size(); ++i) EXPECT_EQ(after[i], before[i] + (i == 1 ? 1 : 0)) << kFields[i];

  // The switch itself flips it back.
  click(::tarvolen::testing::findVisibleItem(tiles[6], QStringLiteral("tileSwitch")));
  // This setting is on by default, so one tap on the switch inside the tile turns it off.
  EXPECT_FALSE(app().onlyStatisticsProxy);
  after = rebuilds();
  // Still measured against the snapshot from before the first tap, so the one extra rebuild
  // belongs to this tap, and the tap on tile 1 added none.
  EXPECT_EQ(after[6], before[6] + 1);
  EXPECT_EQ(after[0], before[0]);

  // Last, the switch that offers the developer page on the tools page.
  QQuickItem* developer = ::tarvolen::testing::findVisibleItem(page, QStringLiteral("setting_developerMode"));
  ASSERT_TRUE(developer);
  EXPECT_GT(developer->y(), tiles.back()->y());
  EXPECT_EQ(developer->property("title").toString(), u"Developer mode");
  click(developer);
  EXPECT_TRUE(app().developerMode);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

// Follows stored JSON through the config parser and a fresh container to the switches on the page.
// A block with one unreadable field is dropped as a whole: with autoLaunch given as "yes", the
// valid minimizeOnExit false is lost too and its switch shows on. A readable block that names only
// some fields changes just those: minimizeOnExit false and autoRun true alter positions 0 and 3,
// and the rest keep their defaults.
TEST_F(PagesTest, SettingsWithAnUnreadableApplicationBlockShowTheDefaults) {
  // The config parser takes a protector besides the JSON; the path given for it lies in the test's
  // own folder.
  const auto secrets = secret::OpenUserProtector(std::filesystem::path(dir_.path().toStdString()) / "key");
  ASSERT_TRUE(secrets);
  struct Case {
    const char* stored;
    std::vector<bool> shown;  // in the page's order
  };
  const std::vector<bool> defaults{true, false, false, false, true, true, true, true};
  const Case cases[] = {
      {R"({"appSettingProps":{"autoLaunch":"yes","minimizeOnExit":false}})", defaults},
      {R"({"overrideDns":true})", defaults},
      {R"({"appSettingProps":{"minimizeOnExit":false,"autoRun":true}})", {false, false, false, true, true, true, true, true}},
  };
  for (const Case& k : cases) {
    const boost::json::value stored = boost::json::parse(k.stored);
    auto config = models::configFromJsonOrDefaults(&stored, **secrets);
    ASSERT_TRUE(config) << k.stored;
    // Closes the last round's window and puts a new container in place before the page is opened,
    // so each case is shown from its own config.
    begin(*config);
    QQuickItem* page = open(QStringLiteral("import Tarvolen.Screens.ApplicationSettings"),
                            QStringLiteral("ApplicationSettingsPage { id: p; anchors.fill: parent }"));
    ASSERT_TRUE(page);
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      auto* tile = ::tarvolen::testing::findVisibleItem(page, QStringLiteral("setting_") + QString::fromLatin1(kFields[i]));
      ASSERT_TRUE(tile);
      auto* sw = ::tarvolen::testing::findVisibleItem(tile, QStringLiteral("tileSwitch"));
      ASSERT_TRUE(sw);
      EXPECT_EQ(sw->property("checked").toBool(), k.shown[i]) << k.stored << " " << kFields[i];
    }
  }
}

// ---- the kit ----

TEST(ListKit, MoveListItemAndTheDropIndexOfADraggedRow) {
  const Strings abc{"a", "b", "c"};
  struct Case {
    int from, to;
    Strings want;
  };
  // The target index is the item's place in the finished list: moving 0 to 2 takes a out, leaving
  // b, c, and puts it back at 2, giving b, c, a. Indexes out of range, such as -1 or 3 for three
  // items, leave the order alone.
  for (const Case& k : {Case{0, 2, {"b", "c", "a"}}, Case{2, 0, {"c", "a", "b"}}, Case{0, 1, {"b", "a", "c"}},
                        Case{1, 1, abc}, Case{-1, 0, abc}, Case{0, 3, abc}})
    EXPECT_EQ(moveListItem(abc, k.from, k.to), k.want) << k.from << "->" << k.to;
  EXPECT_EQ(abc, (Strings{"a", "b", "c"})) << "the list given stays";
  // Rows 56 high: the first row's centre dropped below the last, and between b and c.
  EXPECT_EQ(reorderDropIndex(0, 3 * 56 + 10, 56, 3), 2);
  // A centre at 84 lies in the second row's span, 56 to 112, and so does 78.4 in the last check,
  // so both give 1. Positions outside the list are held to its ends: -40 gives 0, and 178, below
  // the end at 168, gives 2.
  EXPECT_EQ(reorderDropIndex(0, 1.5 * 56, 56, 3), 1);
  EXPECT_EQ(reorderDropIndex(2, -40, 56, 3), 0);
  EXPECT_EQ(reorderDropIndex(1, 1.4 * 56, 56, 3), 1);
}

TEST(ListKit, ExcludedSsidEditsAndChecks) {
  struct Case {
    Strings list;
    std::optional<std::string> edited;
    std::string text;
    Strings want;
  };
  const Case cases[] = {
      {{"home", "work"}, "home", "office", {"work", "office"}},
      {{"home", "work"}, "home", "home", {"home", "work"}},
      {{"a", "b", "c"}, "b", "x", {"a", "c", "x"}},
      {{"a", "b", "a"}, std::nullopt, "n", {"a", "b", "n"}},
      {{}, std::nullopt, "first", {"first"}},
  };
  // An edit removes the old text and appends the new one, so home edited to office moves to the
  // end, while an edit to the same text keeps its place. Without an edited text it is an add,
  // which also folds repeated entries: a, b, a plus n becomes a, b, n.
  for (const Case& k : cases) EXPECT_EQ(excludedSsidsAfterEdit(k.list, k.edited, k.text), k.want) << k.text;
  const Strings list{"home", "work"};
  EXPECT_EQ(excludedSsidCheck(list, std::nullopt, QString()), u"SSID cannot be empty");
  EXPECT_EQ(excludedSsidCheck(list, std::nullopt, QStringLiteral("work")), u"Current SSID already exists");
  EXPECT_EQ(excludedSsidCheck(list, std::string("home"), QStringLiteral("work")), u"Current SSID already exists");
  // No message means the text is accepted. Keeping an entry's own name is allowed when editing it,
  // and in the next check " work" with a leading space counts as different from "work", as texts
  // are compared untrimmed.
  EXPECT_FALSE(excludedSsidCheck(list, std::string("home"), QStringLiteral("home")));
  EXPECT_FALSE(excludedSsidCheck(list, std::nullopt, QStringLiteral(" work")));
}

TEST_F(PagesTest, SelectionsLiveUnderTheirOwnPageKeysAndSelectAllTwiceClears) {
  setSsids({"a", "b", "c"});
  // Two states over the same container, as two open pages would be: they share the stored SSIDs,
  // but each has a selection of its own.
  OnDemandState one(*c);
  OnDemandState two(*c);
  EXPECT_NE(one.pageKey(), two.pageKey());
  one.toggle(1);
  EXPECT_TRUE(one.hasSelection());
  EXPECT_FALSE(two.hasSelection());
  one.selectAll();
  // Read from the container under the page key, which shows that the selection lives there and not
  // only inside the object.
  EXPECT_EQ(c->read(state::itemsProvider(one.pageKey().toStdString())).size(), 3u);
  one.selectAll();
  EXPECT_FALSE(one.hasSelection());
  // Two of three deleted, without asking.
  one.toggle(0);
  one.toggle(2);
  one.deleteSelected();
  EXPECT_EQ(ssids(), Strings{"b"});
  EXPECT_FALSE(one.hasSelection());
  // Reordering stores at once.
  setSsids({"a", "b", "c"});
  one.move(0, 2);
  EXPECT_EQ(ssids(), (Strings{"b", "c", "a"}));
  // Back with a selection clears it and stays.
  one.toggle(0);
  EXPECT_FALSE(one.back());
  EXPECT_FALSE(one.hasSelection());
  // With nothing selected, back returns true: the page may close.
  EXPECT_TRUE(one.back());
}

// ---- the list and key-value editors ----

QVariantList texts(const Strings& list) {
  QVariantList out;
  for (const auto& s : list) out.push_back(QString::fromStdString(s));
  return out;
}

TEST_F(PagesTest, ListEditorLeaveResetDuplicatesAndDelete) {
  ListEditorState s(*c);
  s.setItems(texts({"a", "b", "c"}));
  // canReset compares the current rows with the list last given to setItems, so right after that
  // call there is nothing to reset.
  EXPECT_FALSE(s.canReset());
  // Leaving with two selected clears and stays; again gives the list.
  s.toggle(0);
  s.toggle(2);
  EXPECT_FALSE(s.canReset()) << "no Reset while something is selected";
  EXPECT_FALSE(s.leave());
  EXPECT_FALSE(s.hasSelection());
  EXPECT_TRUE(s.leave());
  EXPECT_EQ(s.result(), texts({"a", "b", "c"}));
  // Duplicates: adding a is refused; a edited to a is accepted.
  EXPECT_EQ(s.checkText(QStringLiteral("a"), -1), u"Current Value already exists");
  EXPECT_EQ(s.checkText(QStringLiteral("a"), 0), u"");
  EXPECT_EQ(s.checkText(QStringLiteral("b"), 0), u"Current Value already exists");
  s.applyEdit(0, QStringLiteral("a"));
  EXPECT_FALSE(s.canReset());
  // Edited away, Reset is offered; edited back, it goes.
  s.applyEdit(1, QStringLiteral("x"));
  EXPECT_EQ(s.result(), texts({"a", "x", "c"}));
  EXPECT_TRUE(s.canReset());
  s.applyEdit(1, QStringLiteral("b"));
  // Plain texts are compared by content, so typing the old text back counts as unchanged;
  // key-value entries behave differently, as tested below.
  EXPECT_FALSE(s.canReset());
  // A refused result changes nothing; an add appends.
  s.applyEdit(-1, QStringLiteral("c"));
  s.applyEdit(-1, QString());
  // Both refusals go through applyEdit itself: c is already there and an empty text is not
  // allowed, so the count stays at 3 even without a dialog checking first.
  EXPECT_EQ(s.count(), 3);
  s.applyEdit(-1, QStringLiteral("d"));
  EXPECT_EQ(s.result(), texts({"a", "b", "c", "d"}));
  // Everything deleted; Reset brings the list back.
  s.selectAll();
  s.deleteSelected();
  EXPECT_EQ(s.count(), 0);
  EXPECT_FALSE(s.hasSelection());
  EXPECT_TRUE(s.canReset());
  s.reset();
  // The added d is gone as well: Reset returns to the list given to setItems, not to the state
  // before the deletion.
  EXPECT_EQ(s.result(), texts({"a", "b", "c"}));
  // Reorder.
  s.move(0, 2);
  EXPECT_EQ(s.result(), texts({"b", "c", "a"}));
}

TEST_F(PagesTest, ListEditorKeepsAnOpenersDuplicatesAsRowsByPosition) {
  ListEditorState s(*c);
  s.setItems(texts({"a", "b", "a"}));
  // Unlike the SSID list, where an add folds repeated entries, this editor keeps them, each as its
  // own row.
  EXPECT_EQ(s.rows().size(), 3);
  s.applyEdit(2, QStringLiteral("z"));
  // Row 2 was edited. Finding the row by its text would have hit the first a and given z, b, a.
  EXPECT_EQ(s.result(), texts({"a", "b", "z"})) << "the edited row, not the first equal one";
}

TEST_F(PagesTest, KeyValueEditorEntriesCompareAsEntries) {
  ListEditorState s(*c);
  // Set before the items, so that they are taken as entries with a key and a value.
  s.setKeyValue(true);
  const QVariantList entries{QVariantMap{{"key", "k1"}, {"value", "v1"}}, QVariantMap{{"key", "k2"}, {"value", "v2"}}};
  s.setItems(entries);
  EXPECT_EQ(s.checkText(QStringLiteral("k2"), 0), u"Current Key already exists");
  EXPECT_EQ(s.checkText(QStringLiteral("k1"), 0), u"");
  // Edits arrive as a two-element list, key then value, while the items and the result are maps
  // with named fields.
  s.applyEdit(0, QVariantList{QStringLiteral("k1"), QStringLiteral("changed")});
  EXPECT_TRUE(s.canReset());
  s.applyEdit(0, QVariantList{QStringLiteral("k1"), QStringLiteral("v1")});
  // The result equals the opener's entries by content, yet the next check still finds Reset on
  // offer: unlike plain texts, a replaced entry is not matched by its texts. Only reset() clears
  // that here.
  EXPECT_EQ(s.result(), entries);
  EXPECT_TRUE(s.canReset()) << "an edited entry counts as changed although its texts came back";
  s.reset();
  EXPECT_FALSE(s.canReset());
  // Selection by key; select all twice clears.
  s.selectAll();
  EXPECT_TRUE(s.hasSelection());
  s.selectAll();
  EXPECT_FALSE(s.hasSelection());
  s.applyEdit(-1, QVariantList{QStringLiteral("k3"), QString()});
  EXPECT_EQ(s.count(), 2) << "an empty value is refused";
}

// ---- the pages in a window ----

TEST_F(PagesTest, ListEditorPageDragsReportTheirIndexesAndEmptiedShowsNoData) {
  QQuickItem* page = open(QStringLiteral("import Tarvolen.Editors.Lists"),
                          QStringLiteral("ListEditorPage { id: p; anchors.fill: parent; title: \"Domains\"; items: [\"a\", \"b\", \"c\"]\n"
                                         "  property var moves: []\n"
                                         "  property var closedWith\n"
                                         "  onFinished: v => closedWith = v }"));
  ASSERT_TRUE(page);
  auto* rows = find(QStringLiteral("editorRows"));
  ASSERT_TRUE(rows);
  // The string form of the signal is needed because `rows` is known only as a QQuickItem, which
  // has no C++ member named reordered to point to.
  QSignalSpy spy(rows, SIGNAL(reordered(int, int)));
  // Presses on the middle of a row and moves in ten small steps with pauses, so the page sees a
  // real drag and not a jump. The target is in the coordinates of the rows: from row 0, centre 28,
  // to 173 is a move of 145, about 14 pixels a step.
  auto drag = [&](int row, double toY) {
    const double h = 56;
    const QPointF local(40, row * h + h / 2);
    const QPoint start = rows->mapToScene(local).toPoint();
    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, start);
    for (int step = 1; step <= 10; ++step)
      QTest::mouseMove(window.get(), start + QPoint(0, int((toY - local.y()) * step / 10)), 10);
    QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier,
                        start + QPoint(0, int(toY - local.y())), 10);
    state::testing::drainEvents();
  };
  auto* editor = page->property("editor").value<ListEditorState*>();
  ASSERT_TRUE(editor);
  drag(0, 3 * 56 + 5);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy[0], (QVariantList{0, 2}));
  EXPECT_EQ(editor->result(), texts({"b", "c", "a"}));
  // Puts the starting order back, so the second drag is also checked against a, b, c.
  editor->setItems(texts({"a", "b", "c"}));
  state::testing::drainEvents();
  drag(0, 1.5 * 56);
  ASSERT_EQ(spy.count(), 2);
  // The spy keeps earlier signals, so the second drag is entry 1.
  EXPECT_EQ(spy[1], (QVariantList{0, 1}));
  EXPECT_EQ(editor->result(), texts({"b", "a", "c"}));

  // A tap outside selection mode opens the edit dialog; its duplicate and empty checks.
  click(find(QStringLiteral("addButton")));
  QQuickItem* field = waitFor(QStringLiteral("dialogField"));
  ASSERT_TRUE(field);
  typeInto(field, QStringLiteral("a"));
  auto* dialog = find(QStringLiteral("keyValueDialog"));
  ASSERT_TRUE(dialog);
  QObject* form = dialog->property("form").value<QObject*>();
  // The message is there while typing, before anything is submitted; the backspace that follows
  // empties the field and brings up the other message.
  EXPECT_EQ(form->property("valueError").toString(), u"Current Value already exists");
  QTest::keyClick(window.get(), Qt::Key_Backspace);
  EXPECT_EQ(form->property("valueError").toString(), u"Value cannot be empty");
  typeInto(field, QStringLiteral("d"));
  QTest::keyClick(window.get(), Qt::Key_Return);
  // Return submits the dialog, but the row is added on a later turn, so the count is polled before
  // the rows are compared.
  state::testing::waitUntil([&] { return editor->count() == 4; });
  EXPECT_EQ(editor->result(), texts({"b", "a", "c", "d"}));
  // The dialog's barrier is gone before the page takes taps again.
  EXPECT_TRUE(state::testing::waitUntil([&] { return find(QStringLiteral("keyValueDialog")) == nullptr; }));
  QTest::qWait(100);

  // All deleted: "No data".
  editor->selectAll();
  state::testing::drainEvents();
  click(find(QStringLiteral("deleteButton")));
  auto* empty = find(QStringLiteral("emptyStateView"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->property("label").toString(), u"No data");
  // Reset stays on offer with no rows left, because the empty list differs from the one the page
  // was opened with.
  EXPECT_TRUE(find(QStringLiteral("resetButton")));
  // Leaving gives the (empty) list to the opener.
  click(find(QStringLiteral("leaveButton")));
  EXPECT_EQ(page->property("closedWith").toList(), QVariantList());
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(PagesTest, OnDemandPageAddsThroughTheSsidDialog) {
  setSsids({"home", "work"});
  // The page is given no items: it shows the stored SSIDs, which is why they are set before it is
  // opened.
  QQuickItem* page = open(QStringLiteral("import Tarvolen.Editors.Lists"),
                          QStringLiteral("OnDemandPage { id: p; anchors.fill: parent }"));
  ASSERT_TRUE(page);
  EXPECT_FALSE(find(QStringLiteral("ssidsEmpty")));
  click(find(QStringLiteral("addButton")));
  QQuickItem* field = waitFor(QStringLiteral("dialogField"));
  ASSERT_TRUE(field);
  auto* dialog = find(QStringLiteral("textInputDialog"));
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->property("title").toString(), u"Add SSID");
  QObject* form = dialog->property("form").value<QObject*>();
  typeInto(field, QStringLiteral("work"));
  EXPECT_EQ(form->property("errorText").toString(), u"Current SSID already exists");
  // Four presses, one for each letter of "work", bring the field back to empty.
  for (int i = 0; i < 4; ++i) QTest::keyClick(window.get(), Qt::Key_Backspace);
  state::testing::drainEvents();
  EXPECT_EQ(form->property("errorText").toString(), u"SSID cannot be empty");
  // A 33rd character is refused.
  typeInto(field, QString(33, QLatin1Char('x')));
  // All 33 keys are sent and the last is dropped, leaving the 32 characters already typed as they
  // were.
  EXPECT_EQ(field->property("text").toString(), QString(32, QLatin1Char('x')));
  QTest::keyClick(window.get(), Qt::Key_Return);
  state::testing::waitUntil([&] { return ssids().size() == 3; });
  EXPECT_EQ(ssids(), (Strings{"home", "work", std::string(32, 'x')}));
  EXPECT_TRUE(state::testing::waitUntil([&] { return find(QStringLiteral("textInputDialog")) == nullptr; }));
  QTest::qWait(100);

  // Everything deleted: the empty text.
  auto* ssidState = page->property("listState").value<OnDemandState*>();
  ASSERT_TRUE(ssidState);
  // The page's list follows the stored one a turn later: all three are selected, not the two it had.
  ASSERT_TRUE(state::testing::waitUntil([&] { return ssidState->count() == 3; }));
  ssidState->selectAll();
  state::testing::drainEvents();
  clickSettled(QStringLiteral("deleteButton"));
  // The deletion reaches the stored list and the page's empty view a turn later.
  EXPECT_TRUE(state::testing::waitUntil([&] { return ssids().empty(); }));
  EXPECT_TRUE(state::testing::waitUntil([&] { return find(QStringLiteral("ssidsEmpty")) != nullptr; }));
  auto* empty = find(QStringLiteral("ssidsEmpty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->property("label").toString(), u"SSIDs is empty");
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(PagesTest, EveryPageLoadsWithoutAWarning) {
  struct Case {
    const char* imports;
    const char* body;
  };
  const Case cases[] = {
      {"import Tarvolen.Screens.ApplicationSettings", "ApplicationSettingsPage { id: p; anchors.fill: parent }"},
      {"import Tarvolen.Editors.Lists", "ListEditorPage { id: p; anchors.fill: parent; items: [] }"},
      {"import Tarvolen.Editors.Lists",
       "KeyValueEditorPage { id: p; anchors.fill: parent; items: [{key: \"a\", value: \"1\"}] }"},
      {"import Tarvolen.Editors.Lists", "OnDemandPage { id: p; anchors.fill: parent }"},
  };
  // Uses one container for all pages. Opening clears the collected warnings, so each one is
  // reported with the page that caused it, and a page that does not load at all ends the test.
  for (const Case& k : cases) {
    ASSERT_TRUE(open(QString::fromLatin1(k.imports), QString::fromLatin1(k.body))) << k.body;
    EXPECT_TRUE(warnings().empty()) << k.body << ": " << firstWarning();
  }
}

}  // namespace
}  // namespace tarvolen::editors
