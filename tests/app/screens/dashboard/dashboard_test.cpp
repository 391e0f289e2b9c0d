// The node dialog's display rules, its state over a test container, and its QML loaded offscreen.
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QAccessible>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QFile>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/screens/dashboard/node_dialog_state.h"
#include "app/screens/dashboard/node_display.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/sheet_presentation.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"

// Tests the dashboard from its plain display functions up to QML in real windows. The state tests
// change providers and read what the dialog state and its row model make of them; the window tests
// hand the same container to QML, trigger signals or methods on items and look the results up by
// object name. Changes travel through the event loop, so tests drain events or wait for a
// condition before they read. Window and engine have to go before the container is released. The
// plugins are linked in statically, so these lines are needed for the QML imports to resolve.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_DashboardPlugin)

namespace tarvolen::screens::dashboard {
namespace {

using models::Delay;
using models::Group;
using models::GroupType;
using models::List;
using models::Proxy;

// Builds a flag emoji from a two-letter code by shifting each letter into the regional indicator
// range: H is 7 after A and gives 0x1F1ED, K is 10 after A and gives 0x1F1F0. The letters must be
// capital ASCII. The length is passed because the array has no terminator.
QString flag(const char* letters) {
  char32_t cps[2] = {char32_t(0x1F1E6 + (letters[0] - 'A')), char32_t(0x1F1E6 + (letters[1] - 'A'))};
  return QString::fromUcs4(cps, 2);
}

// Halves are rounded up, so 3 gives 2 and 1 stays 1 instead of vanishing to 0. Zero and -1 pass
// through, as they are not measured times. The largest value checks for overflow: adding 1 before
// halving would not fit, yet the result must be kMax / 2 + 1.
TEST(NodeDisplay, DisplayDelayHalves) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
      {1, 1}, {2, 1}, {3, 2}, {250, 125}, {0, 0}, {-1, -1}, {kMax, kMax / 2 + 1}};
  for (auto [in, out] : cases) EXPECT_EQ(displayDelay(in), out) << in;
}

// Codes count only as whole words: "US-LA" has a region, "USB-Node" has none. Case does not
// matter, and "uk" maps to GB. A name that already starts with a flag gets no second one.
TEST(NodeDisplay, RegionFlags) {
  const std::vector<std::pair<QString, QString>> cases{
      {QStringLiteral("香港 01"), flag("HK")},
      {QStringLiteral("Hong Kong IPLC"), flag("HK")},
      {QStringLiteral("RUSSIA-1"), flag("RU")},
      {QStringLiteral("US-LA"), flag("US")},
      {QStringLiteral("uk london"), flag("GB")},
      {QStringLiteral("USB-Node"), QString()},
      {flag("JP") + QStringLiteral(" Tokyo"), QString()},
      {QStringLiteral("plain"), QString()},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(computeRegionFlag(name), want) << name.toStdString();
    // Asked twice on purpose: the second answer may come from memory and must equal the first,
    // also when the answer is that there is no flag.
    EXPECT_EQ(regionFlagOf(name), want) << name.toStdString();
    EXPECT_EQ(regionFlagOf(name), want) << "remembered " << name.toStdString();
  }
}

// Keeps the order of the names, which the sorting tests rely on as the default order.
std::vector<Proxy> nodes(const std::vector<std::string>& names) {
  std::vector<Proxy> out;
  for (const auto& n : names) out.push_back(Proxy{n, "Shadowsocks", {}});
  return out;
}

// Reduces nodes to their names so that a failed order check prints as a readable list.
std::vector<std::string> namesOf(const std::vector<Proxy>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.name);
  return out;
}

TEST(NodeDisplay, FilterAndSort) {
  const auto ten = nodes({"HK 1", "us 2", "hk-3", "jp", "sg", "xHKx", "a", "b", "c", "d"});
  // The search is trimmed and ignores case, and it matches anywhere in the name: "HK 1", "hk-3"
  // and "xHKx" make three. Without a delay filter or latency order the lookup may be null.
  EXPECT_EQ(filterAndSortNodes(ten, nullptr, false, QStringLiteral(" hk "), NodeSortMode::defaultOrder).size(), 3u);

  const auto five = nodes({"n80", "none", "n0", "bad", "n30"});
  // Covers each kind of delay: measured (80 and 30), zero, failed (-1), and "none", which is left
  // out and so has no entry.
  const std::map<std::string, std::int64_t> delays{{"n80", 80}, {"n0", 0}, {"bad", -1}, {"n30", 30}};
  // A node without an entry yields an empty value, which the sort must be able to tell from 0 and
  // from -1.
  DelayLookup lookup = [&](const std::string& n) -> std::optional<std::int64_t> {
    auto it = delays.find(n);
    return it == delays.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
  };
  // Measured nodes come first, fastest at the top, then zero, then nodes without a result, and
  // failed ones last. Zero really ranks ahead of no result: "n0" stands before "none" although the
  // input has them the other way round.
  EXPECT_EQ(namesOf(filterAndSortNodes(five, lookup, false, {}, NodeSortMode::latency)),
            (std::vector<std::string>{"n30", "n80", "n0", "none", "bad"}));
  // The flag drops only the failed node. Nodes with zero or no result stay, and the input order is
  // kept.
  EXPECT_EQ(namesOf(filterAndSortNodes(five, lookup, true, {}, NodeSortMode::defaultOrder)),
            (std::vector<std::string>{"n80", "none", "n0", "n30"}));
  // Names are compared without regard to case, so "a" and "A" end up next to each other instead of
  // the capitals forming a block of their own.
  EXPECT_EQ(namesOf(filterAndSortNodes(nodes({"b", "B", "a", "A"}), nullptr, false, {}, NodeSortMode::name)),
            (std::vector<std::string>{"a", "A", "b", "B"}));
}

// The default exit text applies when the second argument is true or when the group is called "node
// selection" in any case, and it wins over the text for the group's type.
TEST(NodeDisplay, GroupDescriptions) {
  Group g;
  g.name = "Streaming";
  g.type = GroupType::URLTest;
  EXPECT_EQ(groupTypeDescription(g, false), "Automatically use the available node with the lowest latency");
  EXPECT_EQ(groupTypeDescription(g, true), "Default exit. Quick Connect uses the node selected here.");
  g.name = "node SELECTION";
  EXPECT_EQ(groupTypeDescription(g, false), "Default exit. Quick Connect uses the node selected here.");
  // Needs a neutral name again, since the special one from the step before would hide the relay
  // text.
  g.name = "x";
  g.type = GroupType::Relay;
  EXPECT_EQ(groupTypeDescription(g, false), "Traffic passes through the nodes in this group in order");
}

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;

// Windows and QML need the GUI application first, so the fixtures and the notice test call this
// ahead of anything else.
void guiApp() { ::tarvolen::testing::quickApp("app_screen_dashboard_test"); }

// Makes a group that is not hidden, with one node per name in the given order.
Group group(std::string name, std::vector<std::string> members, GroupType type = GroupType::Selector) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  g.all = List<Proxy>(nodes(members));
  g.hidden = false;
  return g;
}

// Gives each test a fresh container that both C++ and QML use, and collects Qt's messages
// meanwhile. Tests without a window work on NodeDialogState directly; the others call openDialog.
class NodeDialogTest : public state::testing::StateTest {
 protected:
  // The container is published to QML before any engine exists. The list of messages is shared
  // between tests, so it is emptied before the handler goes in, and the old handler is kept for
  // TearDown.
  void SetUp() override {
    guiApp();
    StateTest::SetUp();
    c = &startup();
    state::qml::setStateContainer(c);
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
  }
  // The window goes before the engine its items belong to, and both go before the container they
  // read. Changing this order would leave live bindings with nothing behind them.
  void TearDown() override {
    window.reset();
    engine.reset();
    qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    // Each round waits for an empty database job and then delivers the events that have gathered.
    // Those events may start further jobs, so one round might not be enough before the base class
    // takes the state down.
    for (int round = 0; round < 4; ++round) {
      QCoro::waitFor(db().run<int>([](database::Session&) -> database::DbResult<int> { return 0; }));
      state::testing::drainEvents();
    }
    StateTest::TearDown();
  }
  void groups(std::vector<Group> g) { c->notifier(state::groupsProvider)->setState(List<Group>(std::move(g))); }
  // Results are filed under node name and test address. The default address is used so that a
  // dialog with default settings finds them. A value of -1 stands for a failed test.
  void delay(const std::string& name, std::int64_t value) {
    c->notifier(state::proxiesActionProvider)
        ->applyDelayResult(Delay{name, std::string(models::kDefaultTestUrl), value});
  }
  // The dialog in a window, opened.
  QObject* openDialog(int width = 900, int height = 700) {
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Dashboard\n"
                          "Window { id: w; visible: true\n"
                          "  property alias dialog: d\n"
                          "  NodeSelectionDialog { id: d; parent: w.contentItem } }"),
        error));
    // Reports with ADD_FAILURE because a fatal assertion cannot be used in a function that returns
    // a value. Callers get null and have to check for it.
    if (!window) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    window->resize(width, height);
    auto* d = window->property("dialog").value<QObject*>();
    QMetaObject::invokeMethod(d, "open");
    // Opening may take some time, so this waits for the dialog's own opened flag. A timeout is not
    // reported here; the caller's checks would show it.
    state::testing::waitUntil([&] { return d->property("opened").toBool(); }, std::chrono::seconds(3));
    state::testing::drainEvents();
    return d;
  }
  // A missing item yields "<missing>", so it cannot be mistaken for an item with empty text.
  QString textOf(const char* objectName) {
    auto* item = window->findChild<QObject*>(QString::fromUtf8(objectName));
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
  }
  std::string firstWarning() { return warnings().empty() ? std::string() : warnings().front(); }

  state::ProviderContainer* c = nullptr;
  QtMessageHandler previous = nullptr;
  // Declared before the window, so that even without TearDown the window would be destroyed first.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

// With no groups there are two possible explanations, and the dialog must give the one that fits:
// the core's failure while it is down, the sync prompt once it is up. The text has to change on
// the same state object.
TEST_F(NodeDialogTest, NoGroupAndCoreDown) {
  c->notifier(state::coreStatusProvider)->setState(models::CoreStatus::disconnected);
  NodeDialogState s(*c, nullptr);
  EXPECT_EQ(s.title(), "Node selection");
  EXPECT_FALSE(s.hasGroup());
  EXPECT_EQ(s.emptyText(), "Core connection failed. Check the core status.");
  c->notifier(state::coreStatusProvider)->setState(models::CoreStatus::connected);
  state::testing::drainEvents();
  EXPECT_EQ(s.emptyText(), "Click the sync button at the top to update nodes.");
}

// Without a choice the first group is shown. The count reads shown/total, so the search for "hk"
// gives "3/10" while the total stays that of the whole group.
TEST_F(NodeDialogTest, ShowsTheChosenGroupAndCountsFilteredNodes) {
  groups({group("First", {"a"}),
          group("Second", {"HK 1", "us 2", "hk-3", "jp", "sg", "xHKx", "a", "b", "c", "d"}, GroupType::Fallback)});
  NodeDialogState s(*c, nullptr);
  EXPECT_EQ(s.groupName(), "First");
  EXPECT_EQ(s.groupNames(), (QStringList{"First", "Second"}));
  EXPECT_EQ(s.description(), "Default exit. Quick Connect uses the node selected here.");
  s.selectDialogGroup(QStringLiteral("Second"));
  EXPECT_EQ(s.description(), "Use the first available node in order");
  s.setSearchText(QStringLiteral("hk"));
  EXPECT_EQ(s.countText(), "3/10");
  s.setSearchText(QStringLiteral("zzz"));
  EXPECT_TRUE(s.noMatches());
  EXPECT_EQ(s.emptyText(), "No nodes match these filters");
  s.selectDialogGroup(QStringLiteral("First"));  // clears the search
  EXPECT_EQ(s.searchText(), "");
  EXPECT_EQ(s.countText(), "1/1");
  // The profile's current group name stays untouched by the dialog's choice.
  EXPECT_EQ(c->read(state::currentProfileProvider), std::nullopt);
}

// A delay result must touch only its own row. Resetting or reinserting rows would make a view
// rebuild its tiles and could lose its scroll position.
TEST_F(NodeDialogTest, DelayResultChangesOneRowInPlace) {
  groups({group("G", {"hk a", "b", "c"})});
  NodeDialogState s(*c, nullptr);
  auto* m = s.nodes();
  ASSERT_EQ(m->rowCount(), 3);
  EXPECT_EQ(m->data(m->index(0), NodeRowModel::TitleRole).toString(), flag("HK") + QStringLiteral(" hk a"));
  // The spies are attached after the first fill, so they count only what the delay result and the
  // search cause.
  QSignalSpy changed(m, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(m, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(m, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(m, &QAbstractItemModel::rowsRemoved);
  delay("b", 250);
  state::testing::drainEvents();
  // "b" is the second of three names, hence row 1. The raw 250 stays available in one role, while
  // the role meant for display holds the halved 125.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(m->data(m->index(1), NodeRowModel::DelayRole).toLongLong(), 250);
  EXPECT_EQ(m->data(m->index(1), NodeRowModel::ShownDelayRole).toInt(), 125);
  EXPECT_EQ(reset.count() + inserted.count() + removed.count(), 0);

  // A search removes rows, never resets.
  s.setSearchText(QStringLiteral("c"));
  // Only "c" contains the letter. The other two rows may leave in one removal or in two, so the
  // number of signals is checked only as at least one.
  EXPECT_EQ(m->rowCount(), 1);
  EXPECT_EQ(reset.count(), 0);
  EXPECT_GE(removed.count(), 1);
}

// The selection lives in the current profile, as a map from group to node, and not in the dialog.
// Both the profile and the current id must be set before a row can be marked.
TEST_F(NodeDialogTest, SelectedRowFollowsTheStoredPick) {
  groups({group("G", {"a", "b"})});
  models::Profile p;
  p.id = 1;
  p.label = "P";
  p.selectedMap = {{"G", "a"}};
  c->notifier(state::profilesProvider)->putProfile(p);
  c->notifier(state::currentProfileIdProvider)->setState(std::optional<std::int64_t>(1));
  NodeDialogState s(*c, nullptr);
  auto* m = s.nodes();
  EXPECT_TRUE(m->data(m->index(0), NodeRowModel::SelectedRole).toBool());
  QSignalSpy changed(m, &QAbstractItemModel::dataChanged);
  // Stores the same profile id with another pick, as a choice made elsewhere would.
  p.selectedMap = {{"G", "b"}};
  c->notifier(state::profilesProvider)->putProfile(p);
  state::testing::drainEvents();
  EXPECT_FALSE(m->data(m->index(0), NodeRowModel::SelectedRole).toBool());
  EXPECT_TRUE(m->data(m->index(1), NodeRowModel::SelectedRole).toBool());
  // Two signals, one for the row that loses the mark and one for the row that gains it. More would
  // mean that untouched rows were redrawn.
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(NodeDialogTest, DialogLoadsWithoutWarnings) {
  // Starts with the core down and no groups, then fills the dialog while it is open, so the change
  // from the empty view to the grid is covered too.
  c->notifier(state::coreStatusProvider)->setState(models::CoreStatus::disconnected);
  QObject* d = openDialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(textOf("dialogTitle"), "Node selection");
  EXPECT_EQ(textOf("emptyText"), "Core connection failed. Check the core status.");
  groups({group("G", {"hk a", "b"}), group("H", {"c"})});
  // One failed and one measured delay, so that tiles for both kinds are created and can raise
  // their warnings.
  delay("b", -1);
  delay("hk a", 80);
  state::testing::drainEvents();
  EXPECT_EQ(textOf("dialogTitle"), "G");
  EXPECT_EQ(textOf("countText"), "2/2");
  auto* grid = window->findChild<QQuickItem*>(QStringLiteral("nodeGrid"));
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->property("count").toInt(), 2);
  window->resize(400, 600);  // the compact layout
  state::testing::drainEvents();
  // QML reports broken bindings as messages and carries on, so an empty list is what shows that
  // each layout loaded properly.
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

// What assistive technology reaches in the dialog: each node tile a button named by its title with a press
// action, and the close button named by its caption, whose press closes the dialog.
TEST_F(NodeDialogTest, TilesAndCloseAreNamedButtonsForAssistiveTechnology) {
  groups({group("G", {"hk a", "b"})});
  QObject* d = openDialog();
  ASSERT_TRUE(d);
  state::testing::drainEvents();
  // Through the visual tree: the grid's tiles hang there only.
  auto named = [&](const QString& name) -> QAccessibleInterface* {
    // Searches depth first and returns the first match. It is a std::function because a lambda
    // cannot call itself by name while it is being defined with auto.
    std::function<QAccessibleInterface*(QQuickItem*)> walk = [&](QQuickItem* at) -> QAccessibleInterface* {
      // A hidden item ends the search in its whole branch, as assistive technology would not reach
      // anything in there.
      if (!at || !at->isVisible()) return nullptr;
      if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(at); a && a->text(QAccessible::Name) == name)
        return a;
      for (QQuickItem* child : at->childItems())
        if (QAccessibleInterface* hit = walk(child)) return hit;
      return nullptr;
    };
    return walk(window->contentItem());
  };
  // "b" (a name without a region, so titled as it is).
  QAccessibleInterface* tile = named(QStringLiteral("b"));
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->role(), QAccessible::Button);
  ASSERT_TRUE(tile->actionInterface());
  EXPECT_TRUE(tile->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  QAccessibleInterface* close = named(QStringLiteral("Close"));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->role(), QAccessible::Button);
  close->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // Waits, because the dialog may stay visible for a moment after the press while it closes.
  EXPECT_TRUE(state::testing::waitUntil([&] { return !d->property("visible").toBool(); }, std::chrono::seconds(3)));
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

// The openers over a real window: a side sheet within its width limit, a page for the page flag, each content
// seeing its scope's type.
TEST_F(NodeDialogTest, SheetsOpenAsTheirPresentation) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("Content.qml"));
  {
    // The inner block closes the file before the engine reads it, so the buffered text is on disk
    // by then. The content asks for a width of 800, more than either limit below, so it is the
    // sheet that has to hold it back.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("import QtQuick\nItem { objectName: \"sheetContent\"; implicitWidth: 800; implicitHeight: 100 }\n");
  }
  engine = std::make_unique<QQmlEngine>();
  std::string error;
  window.reset(::tarvolen::testing::createWindow(
      *engine,
      QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nWindow { visible: true; width: 1000; "
                        "height: 700\n  property alias nav: n\n  Item { id: n; anchors.fill: parent } }"),
      error));
  ASSERT_TRUE(window) << error;
  auto* nav = window->property("nav").value<QQuickItem*>();
  const QUrl content = QUrl::fromLocalFile(path);
  // Waits until the route with this name appears, then returns its content item and the scope that
  // item sits in. Both are null if the route does not turn up, so callers assert on the scope
  // first.
  auto scopeOf = [&](const char* routeName) -> std::pair<ui_kit::SheetScope*, QQuickItem*> {
    QObject* route = nullptr;
    state::testing::waitUntil([&] { return (route = nav->findChild<QObject*>(QString::fromUtf8(routeName))); },
                              std::chrono::seconds(3));
    if (!route) return {nullptr, nullptr};
    auto* item = route->property("contentItemCreated").value<QQuickItem*>();
    return {item ? ui_kit::SheetScope::of(item) : nullptr, item};
  };
  // Dismissed through its route, so the opener completes and the view closes itself.
  auto dismiss = [&](const char* routeName) {
    // The assertions leave only this lambda, not the test. Waiting until the name is gone keeps
    // the next scopeOf from finding the sheet that is on its way out.
    QObject* view = nav->findChild<QObject*>(QString::fromUtf8(routeName));
    ASSERT_TRUE(view);
    QObject* route = view->property("route").value<QObject*>();
    ASSERT_TRUE(route);
    QMetaObject::invokeMethod(route, "dismiss");
    EXPECT_TRUE(state::testing::waitUntil([&] { return !nav->findChild<QObject*>(QString::fromUtf8(routeName)); },
                                          std::chrono::seconds(3)));
  };
  // Zero means that no limit is passed, and the sheet must then keep to 360 by itself. The second
  // round passes 480 and expects that to be respected.
  for (double limit : {0.0, 480.0}) {
    ui_kit::SheetProps props;
    if (limit > 0) props.maxWidth = limit;
    auto sheet = ui_kit::showSheet(content, {}, props, nav);
    auto [scope, item] = scopeOf("sideSheetRoute");
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->type(), ui_kit::SheetType::SideSheet);
    // The condition is never true, so this simply runs the event loop for 400 ms. Measured
    // earlier, the width could be that of a sheet still moving.
    state::testing::waitUntil([&] { return false; }, std::chrono::milliseconds(400));  // the slide ends
    EXPECT_LE(item->width(), limit > 0 ? limit : 360.0);
    EXPECT_GT(item->width(), 0);
    EXPECT_EQ(ui_kit::sheetListBottomSpace(item), 10);
    dismiss("sideSheetRoute");
  }
  // Same content and same host as before, with only the page flag added, so the different route
  // and scope type must come from that flag.
  ui_kit::PageOrSheetOptions asPage;
  asPage.page = true;
  auto page = ui_kit::showPageOrSheet(content, {}, asPage, nav);
  auto [pageScope, pageItem] = scopeOf("pageRoute");
  ASSERT_TRUE(pageScope);
  EXPECT_EQ(pageScope->type(), ui_kit::SheetType::Page);
  EXPECT_EQ(ui_kit::sheetListBottomSpace(pageItem), 10);
  dismiss("pageRoute");
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

}  // namespace
}  // namespace tarvolen::screens::dashboard

namespace tarvolen::screens::dashboard {
namespace {

// The dashboard page in a window with its side panels.
class SidePanelsTest : public state::testing::StateTest {
 protected:
  // Loads the page with the message handler already in place, so warnings raised while loading are
  // collected too. If the window fails, the fatal assertion keeps the test body from running with
  // null pointers.
  void SetUp() override {
    guiApp();
    StateTest::SetUp();
    c = &startup();
    state::qml::setStateContainer(c);
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Dashboard\n"
                          "Window { id: w; visible: true; width: 1000; height: 720\n"
                          "  property alias page: p\n"
                          "  DashboardPage { id: p; anchors.fill: parent } }"),
        error));
    ASSERT_TRUE(window) << error;
    page = window->property("page").value<QObject*>();
    panel = page->property("sidePanel").value<QObject*>();
    state::testing::drainEvents();
  }
  // Same order as in the dialog fixture: window, engine, message handler, container, then the
  // waiting database work.
  void TearDown() override {
    window.reset();
    engine.reset();
    qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    for (int round = 0; round < 4; ++round) {
      QCoro::waitFor(db().run<int>([](database::Session&) -> database::DbResult<int> { return 0; }));
      state::testing::drainEvents();
    }
    StateTest::TearDown();
  }
  // Finds visible items only, so null means not on screen. Tests use it both to wait for an item
  // and to check that one is not shown.
  QQuickItem* find(const char* name) {
    return ::tarvolen::testing::findVisibleItem(window->contentItem(), QString::fromUtf8(name));
  }
  // Searches the object tree and finds hidden objects as well as ones that are not visual items,
  // such as a dialog.
  QObject* anyChild(const char* name) { return window->findChild<QObject*>(QString::fromUtf8(name)); }
  bool panelOpen() { return panel->property("opened").toBool(); }
  bool waitFor(const std::function<bool()>& done) { return state::testing::waitUntil(done, std::chrono::seconds(5)); }
  // Emits the signal directly instead of sending a mouse event, so the item's position and
  // whatever covers it play no part. A null item fails the test but ends only this helper.
  void click(QQuickItem* item) {
    ASSERT_TRUE(item);
    ASSERT_TRUE(QMetaObject::invokeMethod(item, "clicked"));
  }
  // Saves nothing. It draws the window and requires more than two colours, which a blank or plain
  // surface would not have; the name only labels a failure.
  void screenshot(const char* name) {
    const QImage image = window->grabWindow();
    EXPECT_GT(::tarvolen::testing::colourCount(image), 2) << name;
  }

  state::ProviderContainer* c = nullptr;
  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  // Both pointers belong to the window and become invalid when it is reset.
  QObject* page = nullptr;
  QObject* panel = nullptr;
};

TEST_F(SidePanelsTest, FeaturesThenTheChainPageOpensAfterThePanelHasGone) {
  QMetaObject::invokeMethod(page, "openFeatures");
  // Waits for the tile as well as the flag, because the panel's content may appear at a different
  // moment from the opened state.
  ASSERT_TRUE(waitFor([&] { return panelOpen() && find("chainTile"); }));
  EXPECT_TRUE(find("tunTile") && find("campusTile") && find("copyEnvTile"));
  EXPECT_FALSE(find("scriptTile"));  // no current profile
  EXPECT_EQ(find("chainTile")->property("value").toString(), "Not enabled");
  screenshot("features");

  // The chain tile closes the panel; the chain page opens only once it has gone.
  bool sawClosed = false;
  QMetaObject::invokeMethod(find("chainTile"), "tapped");
  ASSERT_TRUE(waitFor([&] {
    // The wait doubles as an observer: while polling it notes whether there was a moment with the
    // panel closed and the page not yet there. If the page came up over the panel, sawClosed would
    // stay false.
    if (!panelOpen() && !find("chainProxyListPage")) sawClosed = true;
    return find("chainProxyListPage") != nullptr;
  }));
  EXPECT_TRUE(sawClosed);
  EXPECT_TRUE(find("chainEmpty"));
  screenshot("chain page");

  // The entry dialog refuses a bad port and saves a good one without touching the core.
  click(find("chainAdd"));
  ASSERT_TRUE(waitFor([&] { return find("chainServer") != nullptr; }));
  // The dialog is looked up in the object tree, and the pointer is kept so that its visibility can
  // still be read after it has closed.
  auto* dialog = anyChild("chainProxyEntryDialog");
  auto* form = dialog->property("form").value<QObject*>();
  form->setProperty("server", "exit.test");
  // Port numbers end at 65535, so 65536 is the smallest value that is too large. The dialog must
  // show the error and stay open for the correction.
  form->setProperty("port", "65536");
  click(find("chainSave"));
  ASSERT_TRUE(waitFor([&] { return find("chainError") != nullptr; }));
  EXPECT_EQ(find("chainError")->property("text").toString(), "Enter a valid proxy server and port");
  screenshot("entry dialog");
  form->setProperty("port", "1080");
  click(find("chainSave"));
  ASSERT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
  // The entry has to arrive in the stored network settings. It is saved without being selected, so
  // the empty selection below shows that adding an entry does not switch it on.
  ASSERT_TRUE(waitFor([&] { return c->read(state::networkSettingProvider).chainProxyProfiles.size() == 1; }));
  EXPECT_FALSE(c->read(state::networkSettingProvider).selectedChainProxyId);
  EXPECT_TRUE(warnings().empty()) << (warnings().empty() ? "" : warnings().front());
}

// No panel session is set, which makes this the signed-out state: a general title in the strip, no
// dots for unread news, and a request to sign in where the announcements would be.
TEST_F(SidePanelsTest, SignedOutStripBellAndCentre) {
  state::testing::drainEvents();
  EXPECT_EQ(find("stripTitle")->property("text").toString(), "Official client announcements");
  EXPECT_FALSE(find("stripDot"));
  EXPECT_FALSE(find("bellDot"));
  QMetaObject::invokeMethod(page, "openAnnouncements");
  ASSERT_TRUE(waitFor([&] { return panelOpen() && find("centreMessage"); }));
  EXPECT_EQ(find("centreMessage")->property("text").toString(), "Sign in");
  screenshot("centre");
  EXPECT_TRUE(warnings().empty()) << (warnings().empty() ? "" : warnings().front());
}

TEST_F(SidePanelsTest, ShellSheetRowsInIndexOrder) {
  QMetaObject::invokeMethod(page, "openFeatures");
  ASSERT_TRUE(waitFor([&] { return find("copyEnvTile") != nullptr; }));
  QMetaObject::invokeMethod(find("copyEnvTile"), "tapped");
  // Waits for the last of the five rows, so that the loop below does not run into a list that is
  // still filling.
  ASSERT_TRUE(waitFor([&] { return find("shellRow4") != nullptr; }));
  const char* names[] = {"Bash", "Fish", "Nushell", "CMD", "PowerShell"};
  for (int i = 0; i < 5; ++i) {
    auto* row = find(("shellRow" + std::to_string(i)).c_str());
    ASSERT_TRUE(row) << i;
    // Only the end of the text is compared, which leaves room for something in front of the
    // shell's name. The index in the object name fixes the order.
    EXPECT_TRUE(row->property("text").toString().endsWith(QString::fromLatin1(names[i]))) << i;
  }
}

}  // namespace
}  // namespace tarvolen::screens::dashboard

namespace tarvolen::screens::dashboard {
namespace {

// The notice view: HTML shown as Markdown, a picture from a data URI's own bytes, nothing for an empty notice.
TEST(NoticeMarkdownViewTest, RendersMarkdownAndDataPictures) {
  // There is no fixture here, so the test starts the application itself. It uses no container
  // either, as the view gets everything through its properties.
  guiApp();
  QQmlEngine engine;
  std::string error;
  const QByteArray png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  // Declared after the engine, so the window is destroyed first. The QML text is in single quotes
  // because the HTML inside it uses double quotes.
  std::unique_ptr<QQuickWindow> window(::tarvolen::testing::createWindow(
      engine,
      QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Dashboard\n"
                        "Window { visible: true; width: 400; height: 400\n"
                        "  property alias view: v\n  property alias empty: e\n"
                        "  Column { width: 380\n"
                        "    NoticeMarkdownView { id: v; width: 380; baseUrl: \"https://panel.test\"\n"
                        "      text: '<p>Hello <b>bold</b></p><img src=\"data:image/png;base64,") +
          png +
          QByteArrayLiteral("\" alt=\"dot\"><img src=\"ftp://x.test/a.png\">' }\n"
                            "    NoticeMarkdownView { id: e; width: 380; text: '<p><script>x()</script></p>' } } }"),
      error));
  ASSERT_TRUE(window) << error;
  auto* view = window->property("view").value<QQuickItem*>();
  auto* empty = window->property("empty").value<QQuickItem*>();
  auto* text = ::tarvolen::testing::findVisibleItem(view, QStringLiteral("noticeMarkdown"));
  ASSERT_TRUE(text);
  // The bold tag has to come out as Markdown asterisks, which shows that the HTML was converted
  // and not passed on as it was.
  EXPECT_TRUE(text->property("text").toString().contains(QStringLiteral("**bold**")));
  QList<QQuickItem*> images;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (i->objectName() == QStringLiteral("noticeImage")) images << i;
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(view);
  // The notice has two pictures. The one with the ftp address must be left out, not shown as a
  // broken image.
  ASSERT_EQ(images.size(), 1) << "only the data picture is usable";
  // Status 1 is Ready in Qt Quick's Image. Loading may finish later, so the test waits for it.
  EXPECT_TRUE(state::testing::waitUntil([&] { return images[0]->property("status").toInt() == 1; },
                                        std::chrono::seconds(5)))
      << "status " << images[0]->property("status").toInt();
  // The size comes from the decoded picture, so 1 by 1 confirms that the bytes in the data address
  // were really read.
  EXPECT_EQ(images[0]->property("sourceSize").toSize(), QSize(1, 1));
  // The paragraph holds nothing but a script. Once that is dropped there is no text left, and the
  // view must hide instead of leaving a gap.
  EXPECT_FALSE(empty->isVisible());
}

}  // namespace
}  // namespace tarvolen::screens::dashboard
