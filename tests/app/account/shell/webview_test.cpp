// The service-center page on the real web engine, in a window under Xvfb: two stand-in origins (the panel and a
// payment provider) and a third that nobody may load in the view. What leaves the view reaches the recording
// launcher; the view's own address shows where it is.
#include <functional>
#include <memory>
#include <string>

#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QMouseEvent>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include "app/account/panel_actions.h"
#include "app/account/shell/panel_web_environment.h"
#include "app/account/shell/service_center_state.h"
#include "app/state/utils/app_paths.h"
#include "app/ui_kit/app_routes.h"
#include "platform/webview/webview.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_panel.h"
#include "tests/support/quick_app.h"
#include "tests/support/recording_url_launcher.h"
#include "tests/app/state/providers/providers_test_support.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ShellPlugin)

namespace {
// The engine is prepared before any application object exists, as the application's main does. The home (and the
// web view's data folder in it) is a temporary one.
QTemporaryDir& dataHome() {
  static QTemporaryDir dir;
  return dir;
}
const bool kPrepared = [] {
  // The restart pair shares one home across two processes.
  const QByteArray shared = qgetenv("TARVOLEN_WEBVIEW_HOME");
  qputenv("XDG_DATA_HOME", shared.isEmpty() ? dataHome().path().toLocal8Bit() : shared);
  platform::webview::prepareWebEngine();
  return true;
}();
}  // namespace

namespace tarvolen::account {
namespace {

using ::tarvolen::testing::FakePanel;
using ::tarvolen::testing::PanelRoute;
using state::testing::drainEvents;

PanelRoute html(std::string body) { return ::tarvolen::testing::answerWith(200, std::move(body), "text/html"); }

class WebViewTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPrepared);
    ::tarvolen::testing::openGlApp("app_account_webview_test");
    StateTest::SetUp();
    setWebEngineStarter(platform::webview::startWebEngine);
    third_.route("GET", "/elsewhere", html("<p>third</p>"));
    provider_.route("GET", "/frame", html("<p>frame</p>"));
    provider_.route("GET", "/pay", html("<p>pay</p>"));
    PanelRoute redirect = html("<p>moved</p>");
    redirect.status = 302;
    redirect.location = third_.base() + "/elsewhere";
    provider_.route("GET", "/away", redirect);
    panel_.route("GET", "/", html("<p>panel</p><iframe src=\"" + provider_.base() + "/frame\"></iframe>"));
    panel_.route("GET", "/second", html("<p>second</p>"));
    panel_.route("GET", "/file.bin", ::tarvolen::testing::answerWith(200, "0123456789", "application/octet-stream"));
  }
  void TearDown() override {
    window.reset();
    engine.reset();
    drainEvents();
    StateTest::TearDown();
  }
  void open(const std::string& url, const std::string& base) {
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    const QByteArray qml = "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Account.Shell\n"
                           "Window { visible: true; width: 900; height: 700\n property Item view: v\n"
                           "ServiceCenterPage { id: v; anchors.fill: parent; url: \"" +
                           QByteArray::fromStdString(url) + "\"; baseUrl: \"" + QByteArray::fromStdString(base) +
                           "\" } }";
    window.reset(::tarvolen::testing::createWindow(*engine, qml, error));
    ASSERT_TRUE(window) << error;
    page = window->property("view").value<QQuickItem*>();
    ASSERT_TRUE(page);
  }
  QObject* web() const { return page->property("webView").value<QObject*>(); }
  std::string address() const { return web() ? web()->property("url").toUrl().toString().toStdString() : ""; }
  bool loaded(const std::string& url) {
    return ::tarvolen::testing::waitFor(
        [&] { return web() && address() == url && !web()->property("loading").toBool(); }, std::chrono::seconds(60));
  }
  void runScript(const QString& js) { QMetaObject::invokeMethod(web(), "runJavaScript", Q_ARG(QString, js)); }
  // A script may run before the document takes it: it is given again until `effect` holds.
  bool until(const std::function<bool()>& effect, const std::string& js) {
    return ::tarvolen::testing::waitFor(
        [&] {
          if (effect()) return true;
          runScript(QString::fromStdString(js));
          ::tarvolen::testing::pump(std::chrono::milliseconds(100));
          return effect();
        },
        std::chrono::seconds(60));
  }
  void clickAt(QPointF at) {
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent e(type, at, window->mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(window.get(), &e);
    }
    ::tarvolen::testing::pump(std::chrono::milliseconds(200));
  }
  bool opened(const std::string& url) const {
    for (const auto& u : launcher.opened)
      if (u.toString().toStdString() == url) return true;
    return false;
  }

  FakePanel panel_, provider_, third_;
  ::tarvolen::testing::RecordingUrlLauncher launcher;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* page = nullptr;
};

TEST_F(WebViewTest, ThePanelsPagesStayInTheViewAndEverythingElseGoesToTheSystem) {
  const std::string start = panel_.base() + "/";
  open(start, panel_.base());
  ASSERT_TRUE(loaded(start));
  // A foreign sub-frame loads.
  EXPECT_TRUE(::tarvolen::testing::waitFor([&] { return provider_.count("GET", "/frame") == 1; }));

  EXPECT_TRUE(until([&] { return opened(third_.base() + "/elsewhere"); },
                    "location.href = '" + third_.base() + "/elsewhere'"));
  EXPECT_EQ(third_.count("GET", "/elsewhere"), 0u);
  EXPECT_EQ(address(), start);

  // A new window in the panel's origin loads here; no window opens.
  EXPECT_TRUE(until([&] { return address() == panel_.base() + "/second"; },
                    "window.open('" + panel_.base() + "/second', '_blank')"));
  EXPECT_TRUE(loaded(panel_.base() + "/second"));

  // A download goes to the system; the view saves nothing.
  EXPECT_TRUE(until([&] { return opened(panel_.base() + "/file.bin"); },
                    "location.href = '" + panel_.base() + "/file.bin'"));
  EXPECT_EQ(address(), panel_.base() + "/second");
  const QString folder = QDir(state::AppPaths::instance().getHomeDirPath()).filePath("xboard_webview2");
  EXPECT_TRUE(QDir(folder).exists());
}

TEST_F(WebViewTest, ThePaymentPageLoadsTheProviderAndThePanelAndARedirectToAThirdOriginGoesToTheSystem) {
  const std::string pay = provider_.base() + "/pay";
  const auto link = [](const std::string& to) {
    return html("<a href=\"" + to + "\" style=\"display:block;position:fixed;inset:0\">go</a>");
  };
  provider_.route("GET", "/pay", link("/away"));
  open(pay, panel_.base());
  ASSERT_TRUE(loaded(pay));
  // One click: a navigation started again would cancel the one under way.
  ASSERT_TRUE(::tarvolen::testing::waitFor([&] {
    if (provider_.count("GET", "/away") == 0) clickAt(QPointF(450, 400));
    return ::tarvolen::testing::waitFor([&] { return provider_.count("GET", "/away") > 0; }, std::chrono::seconds(5));
  }, std::chrono::seconds(30)));
  // The server's redirect comes to the view's navigation question as one more navigation; it is handed on.
  EXPECT_TRUE(::tarvolen::testing::waitFor([&] { return opened(third_.base() + "/elsewhere"); },
                                           std::chrono::seconds(30)));
  ::tarvolen::testing::pump(std::chrono::milliseconds(300));
  EXPECT_EQ(third_.count("GET", "/elsewhere"), 0u);
  EXPECT_NE(address(), third_.base() + "/elsewhere");
  EXPECT_EQ(launcher.opened.size(), 1u);

  // A redirect between the two origins loads in place and goes nowhere else.
  PanelRoute inside = html("<p>moved</p>");
  inside.status = 302;
  inside.location = pay;
  panel_.route("GET", "/inside", inside);
  provider_.route("GET", "/pay", html("<p>pay</p>"));
  EXPECT_TRUE(until([&] { return panel_.count("GET", "/inside") > 0; }, "location.href = '" + panel_.base() + "/inside'"));
  EXPECT_TRUE(::tarvolen::testing::waitFor([&] { return address() == pay && provider_.count("GET", "/pay") >= 2; },
                                           std::chrono::seconds(30)));
  EXPECT_TRUE(loaded(pay));
  EXPECT_EQ(launcher.opened.size(), 1u);
}

// The page as its callers show it, a full-page route: back goes through the web history first, then leaves.
TEST_F(WebViewTest, BackGoesThroughTheWebHistoryBeforeItLeavesThePage) {
  // The step is the user's (a click): the engine lets back skip entries a page added on its own.
  panel_.route("GET", "/", html("<a href=\"/second\" style=\"display:block;position:fixed;inset:0\">next</a>"));
  engine = std::make_unique<QQmlEngine>();
  std::string error;
  window.reset(::tarvolen::testing::createWindow(
      *engine, "import QtQuick\nimport QtQuick.Window\nWindow { visible: true; width: 900; height: 700\n"
               " property Item nav: n\n Item { id: n; anchors.fill: parent } }",
      error));
  ASSERT_TRUE(window) << error;
  auto* nav = window->property("nav").value<QQuickItem*>();
  const std::string start = panel_.base() + "/";
  const QVariantMap properties{{"url", QString::fromStdString(start)},
                               {"baseUrl", QString::fromStdString(panel_.base())},
                               {"title", QStringLiteral("Service center")}};
  const QVariantMap route{{"content", QUrl("qrc:/qt/qml/Tarvolen/Account/Shell/ServiceCenterPage.qml")},
                          {"contentProperties", properties}};
  auto left = std::make_shared<bool>(false);
  auto shown = [](QUrl view, QVariantMap p, QQuickItem* n, std::shared_ptr<bool> done) -> QCoro::Task<void> {
    co_await ui_kit::openRoute(std::move(view), std::move(p), n);
    *done = true;
  }(ui_kit::uiKitView("PageRoute"), route, nav, left);
  ASSERT_TRUE(::tarvolen::testing::waitFor(
      [&] { return (page = ::tarvolen::testing::findVisibleItem(window->contentItem(), "serviceCenterPage")); }));
  ASSERT_TRUE(loaded(start));
  ASSERT_TRUE(::tarvolen::testing::waitFor([&] {
    clickAt(QPointF(450, 400));
    return address() == panel_.base() + "/second";
  }, std::chrono::seconds(30)));
  ASSERT_TRUE(loaded(panel_.base() + "/second"));
  ASSERT_TRUE(web()->property("canGoBack").toBool());
  // The engine takes a history step only once the new entry is committed, a moment after loading ends.
  ::tarvolen::testing::pump(std::chrono::milliseconds(500));

  // Escape, the system's back: one step back in the view, the page stays. Shortcuts go to the active window.
  window->requestActivate();
  ASSERT_TRUE(::tarvolen::testing::waitFor([&] { return QGuiApplication::focusWindow() == window.get(); }));
  // Through the window system's path, as a key press arrives (shortcuts first); QTest's own keyClick wants a
  // QApplication here.
  for (auto type : {QEvent::KeyPress, QEvent::KeyRelease})
    qt_handleKeyEvent(window.get(), type, Qt::Key_Escape, Qt::NoModifier);
  EXPECT_TRUE(loaded(start));
  ::tarvolen::testing::pump(std::chrono::milliseconds(300));
  EXPECT_FALSE(*left);
  // The app bar's back with no history left: the page goes.
  auto* back = ::tarvolen::testing::findVisibleItem(page, "webBackButton");
  ASSERT_TRUE(back);
  ASSERT_TRUE(QMetaObject::invokeMethod(back, "clicked"));
  EXPECT_TRUE(::tarvolen::testing::waitFor([&] { return *left; }));
  page = nullptr;
}

TEST_F(WebViewTest, AFailedEngineShowsTheUnavailableCardOnEveryPageOfTheRun) {
  resetPanelWebViewEnvironment();
  int starts = 0;
  setWebEngineStarter([&starts](const QString&) -> std::expected<QObject*, QString> {
    ++starts;
    return std::unexpected(QStringLiteral("engine missing"));
  });
  for (int i = 0; i < 2; ++i) {
    open(panel_.base() + "/", panel_.base());
    drainEvents();
    EXPECT_EQ(web(), nullptr);
    auto* card = page->findChild<QQuickItem*>("serviceCenterUnavailable");
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->isVisible());
    auto* text = page->findChild<QQuickItem*>("serviceCenterError");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->property("text").toString(), "engine missing");
  }
  EXPECT_EQ(starts, 1);
  resetPanelWebViewEnvironment();
}

// The session's actions as far as the deep link reaches them: the import, recorded.
struct RecordingActions final : PanelAccountActions {
  QCoro::Task<void> openRenewCheckout(PanelState, std::function<void()>) override { co_return; }
  QCoro::Task<void> openPlanCheckout(PanelState, PlanPrice) override { co_return; }
  QCoro::Task<void> importPanelSubscription(std::string) override { co_return; }
  QCoro::Task<void> importPanelSubscriptionUrl(std::string url, bool markUpdating, bool showProfiles) override {
    imports.push_back(url + (markUpdating && showProfiles ? " both" : " partly"));
    co_return;
  }
  QCoro::Task<void> refreshPanelSections() override { co_return; }
  std::vector<std::string> imports;
};

TEST_F(WebViewTest, AConfirmedDeepLinkFromThePanelImportsAndTheProvidersIsRefused) {
  RecordingActions actions;
  setPanelAccountActions(&actions);
  std::vector<std::string> notices;
  int asked = 0;
  ServiceCenterState::Hooks hooks;
  hooks.notice = [&notices](QString t) { notices.push_back(t.toStdString()); };
  hooks.confirmImport = [&asked](QUrl) -> QCoro::Task<bool> {
    ++asked;
    co_return true;
  };
  ServiceCenterState::setDefaultHooks(hooks);
  const std::string link = "vexlo://install-config?url=https%3A%2F%2Fsub.example.test%2Fs%3Ftoken%3Dx";
  const std::string big = "<a href=\"" + link + "\" style=\"display:block;position:fixed;inset:0\">install</a>";
  panel_.route("GET", "/", html(big));
  provider_.route("GET", "/pay", html(big));
  // The engine hands other schemes on only after a user's gesture: the link is clicked.
  auto click = [&] {
    const QPointF at(450, 400);
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent e(type, at, window->mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(window.get(), &e);
    }
    ::tarvolen::testing::pump(std::chrono::milliseconds(200));
  };

  open(provider_.base() + "/pay", panel_.base());
  ASSERT_TRUE(loaded(provider_.base() + "/pay"));
  EXPECT_TRUE(::tarvolen::testing::waitFor([&] {
    click();
    return !notices.empty();
  }, std::chrono::seconds(30)));
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0], "This link is not supported in the app");
  EXPECT_EQ(asked, 0);

  open(panel_.base() + "/", panel_.base());
  ASSERT_TRUE(loaded(panel_.base() + "/"));
  EXPECT_TRUE(::tarvolen::testing::waitFor([&] {
    click();
    return !actions.imports.empty();
  }, std::chrono::seconds(30)));
  ASSERT_FALSE(actions.imports.empty());
  EXPECT_EQ(actions.imports[0], "https://sub.example.test/s?token=x both");
  EXPECT_GE(asked, 1);
  ServiceCenterState::setDefaultHooks({});
  setPanelAccountActions(nullptr);
}

bool hasCookie(const FakePanel& panel, const std::string& path) {
  for (const auto& r : panel.log())
    if (r.path == path && r.headers.contains("cookie") && r.headers.at("cookie").find("sid=abc") != std::string::npos)
      return true;
  return false;
}

// Two processes in turn (the second entry requires the first): what the first signs in to is there in the second.
TEST_F(WebViewTest, RestartFirstSetsACookie) {
  open(panel_.base() + "/", panel_.base());
  ASSERT_TRUE(loaded(panel_.base() + "/"));
  EXPECT_TRUE(until([&] { return hasCookie(panel_, "/second"); },
                    "document.cookie = 'sid=abc; max-age=86400; path=/'; location.href = '/second'"));
  window.reset();
  engine.reset();
  drainEvents();
  // The profile writes its cookies out when it goes, as at the application's exit.
  delete sharedPanelWebViewEnvironment().profile;
  drainEvents();
}

TEST_F(WebViewTest, RestartSecondStillHasTheCookie) {
  open(panel_.base() + "/", panel_.base());
  ASSERT_TRUE(loaded(panel_.base() + "/"));
  EXPECT_TRUE(::tarvolen::testing::waitFor([&] { return hasCookie(panel_, "/"); }, std::chrono::seconds(5)))
      << panel_.count("GET", "/") << " requests; first cookie header: "
      << (panel_.log().empty() || !panel_.log()[0].headers.contains("cookie") ? "none" : panel_.log()[0].headers.at("cookie"));
}

}  // namespace
}  // namespace tarvolen::account
