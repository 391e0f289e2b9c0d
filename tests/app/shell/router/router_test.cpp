/*
 * Drives the QML Router item in a small window and checks which page it shows. A test changes the
 * page label in the state container, or calls the item's own show and back functions, lets the
 * event loop turn and then reads the objectName of the current item. The fixture sets the
 * container first, then captures Qt messages, then makes the engine and the window, so messages
 * from loading and from navigation land in one list that the tests search or count.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtQml/QQmlExtensionPlugin>

#include "app/account/session/panel_session.h"
#include "app/shell/router/page_table.h"
#include "app/state/providers/app_state.h"
#include "app/state/qml/state_scope.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"

// These lines register statically linked QML plugins; without them the imports in the test's QML
// have no module behind them.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_RouterPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ProbePlugin)

namespace tarvolen::shell {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;

void guiApp() { ::tarvolen::testing::quickApp("app_shell_router_test"); }

class RouterTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    guiApp();
    StateTest::SetUp();
    c = &startup();
    state::qml::setStateContainer(c);
    // Signed in: the home shell's gate lets the navigation in.
    account::PanelState signedIn;
    signedIn.configured = true;
    signedIn.authenticated = true;
    c->notifier(account::panelSessionProvider)->setValue(signedIn);
    // The page table is one instance for the whole process while SetUp runs before each test, so
    // the probe page is registered a single time.
    static std::once_flag once;
    std::call_once(once, [] {
      PageTable::instance().registerPage(QStringLiteral("routerProbe"),
                                         QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Screens/Probe/ProbePage.qml")));
    });
    warnings().clear();
    // Installed before the engine exists, so that warnings raised while the window loads are
    // caught too.
    previous = qInstallMessageHandler(&collect);
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Router\n"
                          "Window { width: 640; height: 480; visible: true\n"
                          "  property alias router: r\n"
                          "  Router { id: r; anchors.fill: parent } }"),
        error));
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(window) << error;
    router = window->property("router").value<QQuickItem*>();
    ASSERT_TRUE(router);
  }
  void TearDown() override {
    // The window goes before the engine its objects came from, and both go while messages are
    // still collected and the container is still set.
    window.reset();
    engine.reset();
    qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    StateTest::TearDown();
  }
  // No current item gives an empty string, so a comparison fails instead of reading through null.
  QString shown() const {
    auto* item = router->property("currentItem").value<QQuickItem*>();
    return item ? item->objectName() : QString();
  }
  void open(models::PageLabel label) {
    c->notifier(state::currentPageLabelProvider)->setState(label);
    QCoreApplication::processEvents();
  }
  bool back() {
    // An untyped QML function takes and returns QVariant. If the call does not go through, ok
    // stays invalid and reads as false.
    QVariant ok;
    QMetaObject::invokeMethod(router, "back", Q_RETURN_ARG(QVariant, ok));
    QCoreApplication::processEvents();
    return ok.toBool();
  }
  std::size_t warned(const std::string& part) const {
    std::size_t n = 0;
    // Each message adds 0 or 1, however often the text occurs in it.
    for (const auto& w : warnings()) n += w.find(part) != std::string::npos;
    return n;
  }

  state::ProviderContainer* c = nullptr;
  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  // Belongs to the window's object tree, so it must not be used after window.reset().
  QQuickItem* router = nullptr;
};

// The home screen is the first item and holds the navigation pages; another label pushes its page and back
// returns; a key with a page of its own shows it, one without an empty page, logged once.
TEST_F(RouterTest, LabelChangesShowTheirPagesAndBackRestoresThePrevious) {
  EXPECT_EQ(shown(), u"homeShell");
  open(models::PageLabel::logs);
  EXPECT_EQ(shown(), u"logsPage");
  open(models::PageLabel::connections);
  EXPECT_EQ(shown(), u"connectionsPage");
  open(models::PageLabel::logs);
  open(models::PageLabel::connections);

  // Four labels were opened above the home screen, so four calls succeed, the last one landing on
  // the dashboard label; the fifth has nothing to leave.
  EXPECT_TRUE(back());
  EXPECT_EQ(shown(), u"logsPage");
  EXPECT_EQ(c->read(state::currentPageLabelProvider), models::PageLabel::logs);
  EXPECT_TRUE(back());
  EXPECT_TRUE(back());
  EXPECT_TRUE(back());
  EXPECT_EQ(c->read(state::currentPageLabelProvider), models::PageLabel::dashboard);
  EXPECT_EQ(shown(), u"homeShell");
  EXPECT_FALSE(back());

  auto show = [&](const char* key) {
    QMetaObject::invokeMethod(router, "show", Q_ARG(QVariant, QString::fromLatin1(key)));
    QCoreApplication::processEvents();
  };
  show("routerProbe");
  EXPECT_EQ(shown(), u"probePage");
  auto* text = router->property("currentItem").value<QQuickItem*>()->findChild<QQuickItem*>(QStringLiteral("probeText"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->property("text").toString(), u"mobile 0");
  show("noSuchPage");
  EXPECT_EQ(shown(), u"emptyPage");
  show("noSuchPage");
  EXPECT_EQ(warned("router: no page for noSuchPage"), 1u);

  // A navigation page goes back to the home screen.
  open(models::PageLabel::logs);
  open(models::PageLabel::tools);
  EXPECT_EQ(shown(), u"homeShell");
  EXPECT_FALSE(back());
}

// Every registered page loads with no QML warning.
TEST_F(RouterTest, EveryPageLoadsWithoutWarnings) {
  const QStringList keys = PageTable::instance().keys();
  ASSERT_FALSE(keys.isEmpty());
  warnings().clear();
  for (const QString& key : keys) {
    QVariant ok;
    const std::size_t before = warnings().size();
    QMetaObject::invokeMethod(router, "show", Q_ARG(QVariant, key));
    QCoreApplication::processEvents();
    EXPECT_NE(shown(), u"emptyPage") << key.toStdString();
    // The text after the comparison is evaluated only on failure, when the list has grown and
    // back() has an element.
    EXPECT_EQ(warnings().size(), before) << key.toStdString() << ": " << warnings().back();
  }
}

}  // namespace
}  // namespace tarvolen::shell
