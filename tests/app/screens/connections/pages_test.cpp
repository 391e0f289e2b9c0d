// The three pages loaded offscreen over a test container: they build without warnings, show their empty state,
// and list what their sources hold (scripted connections, pushed requests, kept log lines); the hotkey list opened
// by the router; the value cards, and the sheets the switch cards open.
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include "app/screens/connections/page_states.h"
#include "app/screens/connections/value_cards.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/qml/state_scope.h"
#include "tests/support/signed_in_panel.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"

// Builds one QML page or card at a time in an offscreen window over the state container that
// startup() returns, and checks it by object names and properties. Data reaches an item through
// services set on its state object, through the container's notifiers, or through properties and
// methods called by name; until() then turns the event loop until the result shows. Warnings
// gather in one list from SetUp on, so the empty-text check near a test's end covers each page
// that test opened. The imports below keep the statically linked QML modules in the program;
// without them the engine cannot resolve the types.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ConnectionsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_RouterPlugin)

namespace tarvolen::screens::connections {
namespace {

using namespace std::chrono_literals;

class PagesTest : public state::testing::StateTest {
 protected:
  // The application object comes first, as Qt items and windows need one. The warning list is
  // cleared and the handler installed only after startup, so what startup prints is not held
  // against the page.
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_screen_connections_test");
    StateTest::SetUp();
    c = &startup();
    state::qml::setStateContainer(c);
    ::tarvolen::testing::warnings().clear();
    previous = qInstallMessageHandler(&::tarvolen::testing::collect);
  }
  // The navigator and the window go while the state container is still set, so bindings that run
  // during destruction can still read it. The message handler is put back after both the window
  // and the engine are gone.
  void TearDown() override {
    state::GlobalAppState::instance().setRootNavigator(nullptr);
    window.reset();
    engine.reset();
    qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    state::testing::drainEvents();
    StateTest::TearDown();
  }
  // Wraps the named type in a window that it fills, with a new engine for each call. `imports` is
  // pasted in as it stands, so it must end in a newline. A failed build records a failure but does
  // not stop the test: the result is then null, and the caller has to assert on it. The item
  // belongs to the window, so the next open() ends its life.
  QQuickItem* open(const char* page, const char* imports = "import Tarvolen.Screens.Connections\n") {
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    const QByteArray qml = QByteArray("import QtQuick\n") + imports +
                           "Window { width: 800; height: 600; visible: true\n  " + page +
                           " { objectName: \"page\"; anchors.fill: parent }\n}\n";
    window.reset(::tarvolen::testing::createWindow(*engine, qml, error));
    EXPECT_TRUE(window) << error;
    return window ? itemNamed(window->contentItem(), "page") : nullptr;
  }
  // Waits at most 200 turns of 20 ms, about 4 seconds plus the time for drawing. `done` runs once
  // more after the loop, even when it has just held, so a predicate must bear being called again.
  bool until(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      // The grab is made for its side effect: it renders a frame, which moves on work that waits
      // for drawing. The image is dropped.
      if (window) (void)window->grabWindow();
      QTest::qWait(20);
    }
    return done();
  }
  // Searches depth first, the starting item included, and follows visual children, so items made
  // by delegates are found too. When several items share a name, the first in child order wins. A
  // null start gives null.
  static QQuickItem* itemNamed(QQuickItem* from, const QString& name) {
    if (!from) return nullptr;
    if (from->objectName() == name) return from;
    for (auto* child : from->childItems())
      if (auto* found = itemNamed(child, name)) return found;
    return nullptr;
  }
  bool shown(const QString& name) {
    auto* item = window ? itemNamed(window->contentItem(), name) : nullptr;
    // isVisible() also takes the ancestors into account, so an item inside a hidden parent does
    // not count as shown.
    return item && item->isVisible();
  }
  // A missing list gives -1, which keeps it apart from a list that is there and holds 0 rows.
  int rows(const char* list) {
    auto* item = window ? itemNamed(window->contentItem(), QString::fromLatin1(list)) : nullptr;
    return item ? item->property("count").toInt() : -1;
  }
  std::string warningsText() const {
    std::string out;
    for (const auto& w : ::tarvolen::testing::warnings()) out += w + "\n";
    return out;
  }

  // Borrowed from the base fixture; set anew in SetUp.
  state::ProviderContainer* c = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  QtMessageHandler previous = nullptr;
};

// Entries made here differ only in their id, so a test can tell rows apart by nothing else.
models::TrackerInfo request(std::string id) {
  models::TrackerInfo t;
  t.id = std::move(id);
  t.metadata.network = "tcp";
  t.metadata.host = "example.com";
  t.metadata.destinationPort = "80";
  t.chains = models::List<std::string>(std::vector<std::string>{"DIRECT"});
  return t;
}

TEST_F(PagesTest, TheConnectionsPageListsWhatTheCoreHoldsAfterItsFirstFrame) {
  QQuickItem* page = open("ConnectionsPage");
  ASSERT_TRUE(page);
  auto* state = page->property("pageState").value<ConnectionsPageState*>();
  ASSERT_TRUE(state);
  int asked = 0;
  ConnectionsServices s;
  // The count is captured by reference and the page keeps calling this, so the window must go
  // before `asked` leaves scope.
  s.getConnections = [&asked]() -> QCoro::Task<std::vector<models::TrackerInfo>> {
    ++asked;
    co_return std::vector<models::TrackerInfo>{request("1"), request("2")};
  };
  s.closeConnections = []() -> QCoro::Task<bool> { co_return true; };
  std::vector<std::string> closed;
  // The id is recorded in the plain call, before any coroutine exists. The inner coroutine lambda
  // captures nothing, so it does not matter that its closure is a temporary.
  s.closeConnection = [&closed](std::string id) {
    closed.push_back(id);
    return []() -> QCoro::Task<bool> { co_return true; }();
  };
  state->setServices(std::move(s));
  EXPECT_TRUE(until([&] { return rows("connectionList") == 2 && shown("connectionList"); })) << warningsText();
  EXPECT_FALSE(shown("connectionsEmpty"));
  // The loop goes on once a second.
  EXPECT_TRUE(until([&] { return asked >= 2; }));
  // A row's close button closes that connection.
  QQuickItem* close = itemNamed(window->contentItem(), "closeConnection");
  ASSERT_TRUE(close);
  // Emits the button's signal by name instead of sending a pointer event, so no position is
  // needed. The call returns false if the item has no such signal.
  ASSERT_TRUE(QMetaObject::invokeMethod(close, "clicked"));
  EXPECT_TRUE(until([&] { return !closed.empty(); })) << warningsText();
  // Both rows have a button of this name; itemNamed() took the first, which belongs to id "1".
  EXPECT_EQ(closed, std::vector<std::string>{"1"});
  EXPECT_EQ(warningsText(), "");
  // Ends the page while `asked` and `closed` still exist, since TearDown runs only after they are
  // gone. The short wait lets work already queued finish against live locals.
  window.reset();
  QTest::qWait(50);
}

TEST_F(PagesTest, TheRequestsAndLogsPagesShowTheirEmptyStateThenTheirEntries) {
  {
    QQuickItem* page = open("RequestsPage");
    ASSERT_TRUE(page);
    // The empty state is awaited before the first entry is pushed; afterwards it could no longer
    // be observed.
    EXPECT_TRUE(until([&] { return shown("requestsEmpty"); })) << warningsText();
    for (const char* id : {"1", "2", "3"})
      c->notifier(state::requestsProvider)->updateStateIfChanged([&](const models::BoundedList<models::TrackerInfo>& l) {
        return l.added(request(id));
      });
    EXPECT_TRUE(until([&] { return rows("requestList") == 3 && shown("requestList"); })) << warningsText();
  }
  {
    QQuickItem* page = open("LogsPage");
    ASSERT_TRUE(page);
    EXPECT_TRUE(until([&] { return shown("logsEmpty"); })) << warningsText();
    models::Log line;
    line.payload = "[APP] hello";
    line.dateTime = "2026-12-14 10:00:00";
    c->notifier(state::logsProvider)->updateStateIfChanged([&](const models::BoundedList<models::Log>& l) {
      return l.added(line);
    });
    EXPECT_TRUE(until([&] { return rows("logList") == 1 && shown("logList"); })) << warningsText();
  }
  EXPECT_EQ(warningsText(), "");
}

TEST_F(PagesTest, TheRouterOpensTheHotkeyListWithEveryActionUnbound) {
  // Signed out, the account shell holds the window and the router opens no page over it.
  ASSERT_TRUE(::tarvolen::testing::seedSignedInPanel(*c));
  QQuickItem* router = open("Router", "import Tarvolen.Router\n");
  ASSERT_TRUE(router);
  // A QML function with untyped parameters takes them as QVariant, so the argument type must be
  // spelled that way for the call to match.
  ASSERT_TRUE(QMetaObject::invokeMethod(router, "show", Q_ARG(QVariant, QStringLiteral("hotkeyManagement"))));
  std::vector<QString> bindings;
  // A std::function rather than a plain lambda, because the body calls itself through the captured
  // name.
  std::function<void(QQuickItem*)> collectBindings = [&](QQuickItem* from) {
    if (from->objectName() == u"hotkeyBinding" && from->isVisible()) bindings.push_back(from->property("text").toString());
    for (auto* child : from->childItems()) collectBindings(child);
  };
  // The list's rows come in over a few frames.
  EXPECT_TRUE(until([&] {
    // The predicate runs many times, so each pass starts from an empty list; otherwise the same
    // rows would pile up.
    bindings.clear();
    collectBindings(window->contentItem());
    return shown("hotkeyManagementPage") && bindings.size() >= 5;
  })) << warningsText();
  EXPECT_EQ(rows("hotkeyList"), 5);
  // The wait accepts five or more, so this exact comparison is what catches a sixth binding.
  EXPECT_EQ(bindings, std::vector<QString>(5, QStringLiteral("No HotKey")));
  EXPECT_EQ(warningsText(), "");
}

// A press on a switch card opens its settings sheet, titled as the card, with that switch's settings rows.
TEST_F(PagesTest, ASwitchCardPressOpensItsSheet) {
  // `kind` is both the card's property and the start of its sheet's name: "tun" gives "tunSheet".
  // `rows` holds the visible rows in their order on the sheet.
  struct Case {
    const char* kind;
    const char* title;
    std::vector<const char*> rows;
  };
  const Case cases[] = {{"tun", "TUN", {"tunItem"}},
                        {"systemProxy", "System proxy", {"systemProxyItem", "bypassDomainItem"}},
                        {"vpn", "VPN", {"vpnItem", "vpnSystemProxyItem"}}};
  // Within the loop `rows` is the case's list and hides the fixture's rows() method.
  for (const auto& [kind, title, rows] : cases) {
    QQuickItem* card = open("SwitchCard");
    ASSERT_TRUE(card) << kind;
    card->setProperty("kind", QString::fromLatin1(kind));
    // Sheets open over the window of a QML-made navigator.
    state::GlobalAppState::instance().setRootNavigator(card);
    const QString sheetName = QString::fromLatin1(kind) + "Sheet";
    EXPECT_TRUE(until([&] { return card->height() > 0; })) << kind;
    // Not shown before the press, so the sheet found later is the press's doing.
    EXPECT_FALSE(shown(sheetName)) << kind;
    QQuickItem* press = itemNamed(card, "cardButton");
    ASSERT_TRUE(press) << kind;
    ASSERT_TRUE(QMetaObject::invokeMethod(press, "clicked"));
    EXPECT_TRUE(until([&] { return shown(sheetName); })) << kind << "\n" << warningsText();
    // Searched from the window's content, not from the card, as the sheet opens over the window.
    QQuickItem* sheet = itemNamed(window->contentItem(), sheetName);
    ASSERT_TRUE(sheet) << kind;
    QQuickItem* scaffold = itemNamed(sheet, "switchSheetScaffold");
    ASSERT_TRUE(scaffold) << kind;
    EXPECT_EQ(scaffold->property("title").toString(), QString::fromUtf8(title)) << kind;
    QQuickItem* column = itemNamed(sheet, "switchSheetRows");
    ASSERT_TRUE(column) << kind;
    std::vector<std::string> shownRows;
    for (QQuickItem* row : column->childItems())
      if (row->isVisible()) shownRows.push_back(row->objectName().toStdString());
    EXPECT_EQ(shownRows, std::vector<std::string>(rows.begin(), rows.end())) << kind;
    // Its close button ends the route.
    ASSERT_TRUE(QMetaObject::invokeMethod(scaffold, "pressSheetButton"));
    // Waits for the sheet to leave the item tree; one that was merely hidden would still be found.
    EXPECT_TRUE(until([&] { return !itemNamed(window->contentItem(), sheetName); })) << kind;
    // Cleared before the next turn's open() destroys this card, so the global state does not keep
    // a pointer to it.
    state::GlobalAppState::instance().setRootNavigator(nullptr);
  }
  EXPECT_EQ(warningsText(), "");
}

TEST_F(PagesTest, TheValueCardsBuildAndShowTheirValues) {
  // Set before the card is built. The text below shows the last entry: 1536 / 1024 gives 1.5KB up,
  // and 20 * 1024 * 1024 bytes gives 20MB down.
  c->notifier(state::trafficsProvider)->setState(models::BoundedList<models::Traffic>(
      30, std::vector<models::Traffic>{models::Traffic{1, 2}, models::Traffic{1536, 20 * 1024 * 1024}}));
  c->notifier(state::totalTrafficProvider)->setState(models::Traffic{0, 0});
  {
    QQuickItem* card = open("NetworkSpeedCard");
    ASSERT_TRUE(card);
    EXPECT_TRUE(until([&] { return shown("networkSpeedChart"); }));
    EXPECT_EQ(itemNamed(window->contentItem(), "networkSpeedText")->property("text").toString(),
              QString::fromUtf8("\u2191 1.5KB/s   \u2193 20MB/s"));
    EXPECT_EQ(itemNamed(window->contentItem(), "networkSpeedChart")->property("points").toList().size(), 4);
  }
  {
    QQuickItem* card = open("TrafficUsageCard");
    ASSERT_TRUE(card);
    EXPECT_TRUE(until([&] { return shown("trafficRing"); }));
    // Zero totals: two equal segments.
    const QVariantList segments = itemNamed(window->contentItem(), "trafficRing")->property("segments").toList();
    // Asserted, not just expected, because the next lines index both segments.
    ASSERT_EQ(segments.size(), 2);
    EXPECT_EQ(segments[0].toMap().value("value").toDouble(), 1);
    EXPECT_EQ(segments[1].toMap().value("value").toDouble(), 1);
    QQuickItem* legend = itemNamed(window->contentItem(), "trafficLegend");
    ASSERT_TRUE(legend);
    EXPECT_TRUE(until([&] { return shown("trafficLegend"); }))
        << "an 800-wide card has room for the legend: row " << legend->parentItem()->width() << " card "
        << card->width();
  }
  // These three are checked only for building, gaining a height and raising no warning; SwitchCard
  // is opened here without a kind set.
  for (const char* qml : {"MemoryCard", "SwitchCard", "OutboundModeCard"}) {
    QQuickItem* card = open(qml);
    ASSERT_TRUE(card) << qml;
    EXPECT_TRUE(until([&] { return card->height() > 0; })) << qml << " " << card->width() << "x" << card->height()
                                                            << " in " << window->contentItem()->width() << "x"
                                                            << window->contentItem()->height() << " "
                                                            << card->metaObject()->className();
  }
  EXPECT_EQ(warningsText(), "");
}

}  // namespace
}  // namespace tarvolen::screens::connections
