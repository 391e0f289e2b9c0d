// The navigator opens on the home screen, whose pager shows the navigation pages and follows the page label; the
// dashboard page in it, wide and compact. Offscreen, with no QML warning.
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"

// Each test goes through the HomeTest fixture, which puts a signed-in panel state into the
// provider container, hands that container to the QML side and collects Qt's messages. Calling
// open() then builds an engine and a window around the router. From there a test pushes new state
// through the container's notifiers, drains the event queue so that bindings and page changes
// settle, and reads items back by object name. State set before open() is what the screen finds
// when it is made; state set afterwards exercises how it follows a change.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_RouterPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)

namespace tarvolen::screens::home {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;
using state::testing::drainEvents;

class HomeTest : public state::testing::StateTest {
 protected:
  // The container has to be in place before open() makes an engine. Messages are cleared and the
  // handler installed last, so that whatever start-up printed does not count against a test.
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_screen_home_test");
    StateTest::SetUp();
    c = &startup();
    state::qml::setStateContainer(c);
    // Signed in with a plan: the shell's gate shows the navigation around the home pager.
    account::PanelState signedIn;
    signedIn.configured = true;
    signedIn.authenticated = true;
    account::PanelSubscription subscription;
    // An enabled subscription with a transfer allowance stands for the plan. The header test later
    // sets a state without a subscription, and the connection card gives way to the no-plan card.
    subscription.enabled = true;
    subscription.transferEnable = 1000;
    signedIn.subscription = subscription;
    c->notifier(account::panelSessionProvider)->setValue(signedIn);
    // The compact header's chip tooltip is expected to carry this version, as "Tarvolen v1.2.3 ·
    // ".
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
  }
  // The order matters: the window's items go before the engine that made them, and both go while
  // the message handler and the state container are still in place. Only then is the container
  // pointer cleared, before the base class tears down its own state.
  void TearDown() override {
    window.reset();
    engine.reset();
    qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    StateTest::TearDown();
  }
  // A test sets any state the first frame should see before this call. The events are drained at
  // the end, so the caller finds the initial page already built.
  void open(int width = 1000, int height = 760) {
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Router\n"
                          "Window { visible: true\n  property alias router: r\n"
                          "  Router { id: r; anchors.fill: parent } }"),
        error));
    ASSERT_TRUE(window) << error;
    window->resize(width, height);
    router = window->property("router").value<QQuickItem*>();
    drainEvents();
  }
  // Through the visual tree: a repeater's pages have no object parent.
  static QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* hit = findIn(child, name)) return hit;
    return nullptr;
  }
  QQuickItem* find(const QString& name) { return findIn(window->contentItem(), name); }
  // On a miss it records a failure with the router's depth, its current item and the first
  // warning, which tells a wrong route from a page that did not load.
  QQuickItem* home() {
    if (auto* h = find(QStringLiteral("homeScreen"))) return h;
    auto* cur = router->property("currentItem").value<QQuickItem*>();
    ADD_FAILURE() << router->property("depth").toInt() << " " << (cur ? cur->objectName().toStdString() : "none")
                  << " " << (cur ? cur->metaObject()->className() : "") << " "
                  << (warnings().empty() ? std::string() : warnings().front());
    return nullptr;
  }
  // Needs the home screen to be present, as the result of home() is used directly.
  QString currentLabel() { return home()->property("currentLabel").toString(); }
  // Returns after the events are drained, so the pager can be checked straight away.
  void label(models::PageLabel l) {
    c->notifier(state::currentPageLabelProvider)->setState(l);
    drainEvents();
  }
  std::string firstWarning() { return warnings().empty() ? std::string() : warnings().front(); }

  state::ProviderContainer* c = nullptr;
  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* router = nullptr;
};

TEST_F(HomeTest, OpensOnTheDashboardAndFollowsThePageLabel) {
  open();
  ASSERT_TRUE(home());
  // The router's current item is the shell around the pager, not the home screen itself.
  EXPECT_EQ(router->property("currentItem").value<QQuickItem*>(), find(QStringLiteral("homeShell")));
  EXPECT_EQ(currentLabel(), "dashboard");
  ASSERT_TRUE(find(QStringLiteral("dashboardPage"))) << firstWarning();
  EXPECT_TRUE(find(QStringLiteral("connectionCard")));

  // plans turns the pager; the dashboard (not kept) goes, plans (kept) stays made.
  label(models::PageLabel::plans);
  EXPECT_EQ(currentLabel(), "plans");
  QQuickItem* plans = find(QStringLiteral("plansPage"));
  ASSERT_TRUE(plans);
  EXPECT_TRUE(plans->isVisible());
  EXPECT_FALSE(find(QStringLiteral("dashboardPage")));
  // A dynamic property lives on this one instance. If the page were made anew, the later read
  // would give 0 instead of 7, even if the new item happened to get the same address.
  plans->setProperty("marker", 7);

  // A label without an item of the layout leaves the pager where it is.
  label(models::PageLabel::requests);
  EXPECT_EQ(currentLabel(), "plans");
  warnings().clear();  // the navigator's own note: it shows an empty page for a label without one

  // A drag across the pager does not turn it.
  label(models::PageLabel::dashboard);
  EXPECT_EQ(currentLabel(), "dashboard");
  QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(900, 400));
  // The pointer goes from 900 to 100 in a window 1000 wide: moves at 880, 820 and so on down to
  // 100, fourteen in all with 5 ms before each. That is far enough for a swipe to turn a pager
  // that accepted one.
  for (int x = 880; x >= 100; x -= 60) QTest::mouseMove(window.get(), QPoint(x, 400), 5);
  QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(100, 400));
  drainEvents();
  EXPECT_EQ(currentLabel(), "dashboard");

  // A theme change keeps the home screen and its kept page.
  QQuickItem* before = home();
  // The current setting is copied with one field changed, so the theme mode is the only difference
  // the screen sees.
  c->notifier(state::themeSettingProvider)
      ->setState(c->read(state::themeSettingProvider).copyWith([](models::ThemeProps& t) {
        t.themeMode = models::ThemeMode::dark;
      }));
  drainEvents();
  label(models::PageLabel::plans);
  // Comparing pointers shows that the same items survived the change, not merely that equal ones
  // are there.
  EXPECT_EQ(home(), before);
  EXPECT_EQ(find(QStringLiteral("plansPage")), plans);
  EXPECT_EQ(plans->property("marker").toInt(), 7);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

// The first field of the detection state says whether a check runs, the second holds its result.
// Running without a result hides the timeout text, ended without a result shows it, and ended with
// a result shows the address in its place.
TEST_F(HomeTest, TheNetworkDetectionCardFollowsTheDetectionAndTheDashboardItems) {
  open();
  QQuickItem* card = find(QStringLiteral("networkDetectionCard"));
  ASSERT_TRUE(card) << firstWarning();
  EXPECT_TRUE(card->isVisible()) << "one of the default dashboard items";
  auto detection = c->notifier(state::networkDetectionProvider);
  detection->setState(models::NetworkDetectionState{true, std::nullopt});
  drainEvents();
  EXPECT_FALSE(find(QStringLiteral("detectionTimeout"))->isVisible()) << "a check is running";
  detection->setState(models::NetworkDetectionState{false, std::nullopt});
  drainEvents();
  EXPECT_TRUE(find(QStringLiteral("detectionTimeout"))->isVisible()) << "the check ended without a result";
  EXPECT_FALSE(find(QStringLiteral("detectedIp"))->isVisible());

  detection->setState(models::NetworkDetectionState{false, models::IpInfo{"203.0.113.7", "us"}});
  drainEvents();
  EXPECT_TRUE(find(QStringLiteral("detectedIp"))->isVisible());
  EXPECT_EQ(find(QStringLiteral("detectedIp"))->property("text").toString(), "203.0.113.7");
  EXPECT_FALSE(find(QStringLiteral("detectionTimeout"))->isVisible());

  // Taken off the dashboard's items: the card goes.
  c->notifier(state::appSettingProvider)
      ->setState(c->read(state::appSettingProvider).copyWith([](models::AppSettingProps& a) {
        // The new list holds the speed card alone. The card pointer taken earlier is read again
        // afterwards, so the card is expected to be hidden, not destroyed.
        a.dashboardWidgets = models::List<models::DashboardWidget>{models::DashboardWidget::networkSpeed};
      }));
  drainEvents();
  EXPECT_FALSE(card->isVisible());
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(HomeTest, AnUnknownLabelAtSetUpOpensTheFirstPage) {
  // Set before open(), so the pager has no earlier page to stay on and falls back to the first. In
  // the first test an unknown label arrives later and the pager keeps its page.
  c->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::logs);
  open();
  ASSERT_TRUE(home());
  EXPECT_EQ(currentLabel(), "dashboard");
}

TEST_F(HomeTest, DashboardHeaderWideAndCompact) {
  // Connected before the window opens, so the wide header is first checked with its status part
  // hidden; the change to disconnected then has to bring it out.
  c->notifier(state::coreStatusProvider)->setState(models::CoreStatus::connected);
  open();
  auto* chip = find(QStringLiteral("coreStatusChip"));
  ASSERT_TRUE(chip);
  EXPECT_EQ(chip->property("tooltip").toString(), "Connected · Restart the proxy core");
  EXPECT_EQ(find(QStringLiteral("syncButton"))->property("text").toString(), "⟳ Sync plan info");
  EXPECT_FALSE(find(QStringLiteral("chipStatus"))->isVisible());  // connected: nothing to attend to
  c->notifier(state::coreStatusProvider)->setState(models::CoreStatus::disconnected);
  drainEvents();
  EXPECT_TRUE(find(QStringLiteral("chipStatus"))->isVisible());
  EXPECT_EQ(find(QStringLiteral("chipStatusText"))->property("text").toString(), "Disconnected");
  EXPECT_EQ(find(QStringLiteral("connectSecondLine"))->property("text").toString(),
            "Core connection failed. Check the core status.");

  // The core is still disconnected here, so the status part now hides because of the width alone.
  // The sync button shortens its text and the tooltip takes on the application name and version.
  window->resize(420, 760);
  drainEvents();
  EXPECT_FALSE(find(QStringLiteral("chipStatus"))->isVisible());
  EXPECT_EQ(find(QStringLiteral("syncButton"))->property("text").toString(), "⟳ Sync");
  EXPECT_TRUE(chip->property("tooltip").toString().startsWith("Tarvolen v1.2.3 · "));

  // A configured panel, signed in without a plan: "No plan yet" in place of the card.
  account::PanelState noPlan;
  noPlan.configured = true;
  noPlan.authenticated = true;
  c->notifier(account::panelSessionProvider)->setValue(noPlan);
  drainEvents();
  // Presence in the item tree is what counts here: the connection card must be gone from it, not
  // just invisible.
  EXPECT_TRUE(find(QStringLiteral("noPlanCard")));
  EXPECT_FALSE(find(QStringLiteral("connectionCard")));
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

}  // namespace
}  // namespace tarvolen::screens::home
