// The proxies page against the real core under Xvfb: a hand-placed profile whose Selector "pick" holds two
// loopback microsocks nodes A and B, and a group "fromFile" over a file provider; a python3 origin is the test URL.
// Both styles draw the groups; a header's delay test fills its group; B's card tapped carries curl through the
// mixed port with A stopped; an uploaded node list shows its node after the groups refresh.
#include <chrono>
#include <functional>

#include <QFile>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app/core_link/core_client.h"
#include "app/screens/proxies/provider_actions.h"
#include "app/screens/proxies/providers_page_state.h"
#include "app/screens/proxies/proxies_page_state.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/node_actions.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/ports.h"
#include "tests/support/quick_app.h"
#include "tests/support/x_server.h"

// Drives the proxies page through a whole user session against a running core, from profile files
// on disk to clicks in a window. Two thin adapters turn the interfaces the app's actions expect
// into calls on the core client, and the fixture owns them with the actions, the QML engine and
// the window. Order matters: files first, then the config and container, then the core, and the
// page last, once the objects it looks up globally are in place. Results arrive asynchronously, so
// the test polls with a time limit before it checks them.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ProxiesPlugin)

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;
using screens::proxies::ProviderActions;
using screens::proxies::ProviderCoreCalls;
using screens::proxies::ProxiesPageState;
using screens::proxies::ProxyCardModel;
using testsupport::lowFreePort;
using Peer = ::tarvolen::testing::LoopbackPeer;

// Started on the first call and kept until the process ends, so later callers get the same
// display.
tarvolen::testing::XServer& xServer() {
  static tarvolen::testing::XServer server(XVFB, nullptr);
  return server;
}

// Holds a reference, not ownership: the client must outlive this adapter and any task it has
// handed out.
class ClientNodeCalls final : public NodeCoreCalls {
 public:
  explicit ClientNodeCalls(corelink::CoreClient& client) : client_(client) {}
  // As a coroutine it keeps g and p in its own frame until the awaited call ends, so they stay
  // valid across suspension even where the client takes them by reference.
  QCoro::Task<std::string> changeProxy(std::string g, std::string p) override {
    co_return co_await client_.changeProxy(g, p);
  }
  QCoro::Task<bool> closeConnections() override { return client_.closeConnections(); }
  QCoro::Task<bool> resetConnections() override { return client_.resetCoreConnections(); }
  QCoro::Task<models::Delay> asyncTestDelay(std::string p, std::string url,
                                            std::optional<models::ChainProxyProps> chain) override {
    return client_.asyncTestDelay(std::move(p), std::move(url), std::move(chain));
  }

 private:
  corelink::CoreClient& client_;
};

// The same forwarding for provider calls, with the same lifetime rule for the client. The three
// methods are coroutines, so their string arguments live until the core has answered.
class ClientProviderCalls final : public ProviderCoreCalls {
 public:
  explicit ClientProviderCalls(corelink::CoreClient& client) : client_(client) {}
  QCoro::Task<std::optional<models::ExternalProvider>> getExternalProvider(std::string name) override {
    co_return co_await client_.getExternalProvider(name);
  }
  QCoro::Task<std::string> updateExternalProvider(std::string name) override {
    co_return co_await client_.updateExternalProvider(name);
  }
  QCoro::Task<std::string> sideLoadExternalProvider(std::string name, std::string content) override {
    co_return co_await client_.sideLoadExternalProvider(name, content);
  }

 private:
  corelink::CoreClient& client_;
};

class ProxiesRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    // The display has to exist before the Qt application is created, because the application
    // connects to it on construction.
    xServer();
    ::tarvolen::testing::quickApp("app_screen_proxies_core_test");
    // A fatal failure here skips the test body, but GoogleTest still runs TearDown, which then
    // meets members that were never set.
    ASSERT_TRUE(xServer().ok()) << "Xvfb did not start";
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_proxies"));
  }
  // Users go before what they use: the window before its engine, the global pointer before the
  // actions it points to, the actions before the node calls they were given, and those before the
  // core link is released.
  void TearDown() override {
    window_.reset();
    engine_.reset();
    NodeActions::setInstance(nullptr);
    actions_.reset();
    qml::setStateContainer(nullptr);
    stopCore();
    nodeCalls_.reset();
    releaseCoreLink();
  }
  // The socks5h scheme leaves host name resolution to the proxy. The callers compare the returned
  // text with the page body, or with an empty string when the transfer must fail.
  static std::string curlThrough(int mixed, int web) {
    return curlPage("socks5h://127.0.0.1:" + std::to_string(mixed), web, 10);
  }
  // The window's frame: not empty and not one colour.
  void expectDrawn(const char* name) {
    // The condition is never true, so this is a fixed 300 ms pause that lets the scene settle
    // before the grab.
    waitUntil([] { return false; }, 300ms);
    const QImage shot = window_->grabWindow();
    ASSERT_FALSE(shot.isNull()) << name;
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    shot.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
    QSet<QRgb> colours;
    // Samples one pixel in 25: a 900 by 700 frame gives 180 by 140 points. At least five distinct
    // colours are needed to pass, so a plain background fails.
    for (int y = 0; y < shot.height(); y += 5)
      for (int x = 0; x < shot.width(); x += 5) colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 4) << name << " is nearly one colour";
  }

  // A left click at the middle of the named item, as the user taps it.
  bool tap(const QString& name) {
    auto* item = find(window_->contentItem(), name);
    if (!item || !item->isVisible()) return false;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // The click goes to the window, not to the item, so whatever lies on top at that point
    // receives it. A true result means the click was sent, not that it had an effect.
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, centre.toPoint());
    return true;
  }
  // Depth-first search through the visual tree, because items made by views need not be QObject
  // children of the window. A hidden match is passed over, and among several visible ones the
  // first met wins.
  static QQuickItem* find(QQuickItem* from, const QString& name) {
    if (!from) return nullptr;
    if (from->objectName() == name && from->isVisible()) return from;
    for (auto* child : from->childItems())
      if (auto* found = find(child, name)) return found;
    return nullptr;
  }

  // Declared so that implicit destruction, which runs in reverse, follows the same order as
  // TearDown.
  std::unique_ptr<ClientNodeCalls> nodeCalls_;
  std::unique_ptr<NodeActions> actions_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(ProxiesRealCore, PagePicksTestsAndUploadsOverTheRealCore) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  Peer web;
  ASSERT_TRUE(::tarvolen::testing::startOrigin(web, www)) << "python3 http.server did not start";
  // The port is read while the arguments are built, before start runs, so a Peer must already have
  // its port by then.
  auto socks = [&](Peer& peer, const char* name) {
    return peer.start(QStringLiteral("microsocks"),
                      {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                       QString::number(peer.port)},
                      QDir(dir_.path()).filePath(QString::fromLatin1(name) + QStringLiteral(".log")));
  };
  Peer a, b;
  ASSERT_TRUE(socks(a, "A") && socks(b, "B")) << "microsocks did not start";
  const int mixed = lowFreePort();
  const int dns = lowFreePort();
  ASSERT_TRUE(mixed && dns);

  // The id ties the pieces together: it names the file profiles/9.yaml and is passed to the
  // config, the container and the stored-row check.
  constexpr std::int64_t kProfile = 9;
  QDir(home_).mkpath(QStringLiteral("profiles"));
  QDir(home_).mkpath(QStringLiteral("providers"));
  const QString listPath = QDir(home_).filePath(QStringLiteral("providers/list.yaml"));
  // Called on the spot to make one YAML entry. F1 points at B's port, and its two-space indent
  // places it under the "proxies:" key.
  const std::string node = [&](const char* name, int port) {
    return std::string("  - {name: ") + name + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
  }("F1", b.port);
  {
    // The enclosing block closes both files, which flushes them to disk before the core reads
    // them.
    QFile list(listPath);
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(("proxies:\n" + node).c_str());
    QFile profile(QDir(home_).filePath(QStringLiteral("profiles/9.yaml")));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    // The MATCH rule sends the test traffic to "pick", so a curl result tells whether the node
    // chosen there works. The curl calls use the free port from the config below, not the 7890
    // written here.
    const std::string yaml =
        "mixed-port: 7890\n"
        "proxies:\n"
        "  - {name: A, type: socks5, server: 127.0.0.1, port: " + std::to_string(a.port) + "}\n"
        "  - {name: B, type: socks5, server: 127.0.0.1, port: " + std::to_string(b.port) + "}\n"
        "proxy-providers:\n  listed: {type: file, path: " + listPath.toStdString() + "}\n"
        "proxy-groups:\n"
        "  - {name: pick, type: select, proxies: [A, B]}\n"
        "  - {name: fromFile, type: select, use: [listed]}\n"
        "rules:\n  - MATCH,pick\n";
    profile.write(yaml.data(), static_cast<qint64>(yaml.size()));
  }
  // These values must be set before the container is made from the config. The test URL points at
  // the local origin, so delay tests need no outside network.
  models::Config config = loopbackConfig(kProfile, mixed, dns);
  config.appSettingProps.testUrl = "http://127.0.0.1:" + std::to_string(web.port) + "/page.txt";
  config.proxiesStyleProps.type = models::ProxiesType::list;
  makeContainer(config, kProfile);
  ASSERT_TRUE(waitUntil([&] { return profileRowStored(*container_, kProfile); }));
  // The task is polled first and its result taken only when ready, so an exception from the start
  // is reported there with the trace.
  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  ASSERT_NO_THROW(corelink::testing::resultOf(init)) << trace();
  ASSERT_TRUE(waitUntil([&] { return accepts(mixed); }, 10000ms)) << trace();
  // The baseline: traffic passes before anything is tapped, so the later failure can be put down
  // to stopping A.
  EXPECT_EQ(curlThrough(mixed, web.port), "origin page\n");
  ASSERT_TRUE(waitUntil([&] { return !container_->read(providersProvider).isEmpty(); }, 10000ms)) << trace();

  nodeCalls_ = std::make_unique<ClientNodeCalls>(*client_);
  actions_ = std::make_unique<NodeActions>(*container_, debouncer_, *nodeCalls_, clock_,
                                           [this](const QString& text) { notices_.showNotice(text, std::nullopt); });
  // Both globals are set before the window is created, since the page state is built by QML
  // without arguments and has to find them itself.
  NodeActions::setInstance(actions_.get());
  qml::setStateContainer(container_.get());
  engine_ = std::make_unique<QQmlEngine>();
  std::string error;
  window_.reset(::tarvolen::testing::createWindow(
      *engine_,
      QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Proxies\n"
                        "Window { visible: true; width: 900; height: 700\n"
                        "  ProxiesPage { anchors.fill: parent } }"),
      error));
  ASSERT_TRUE(window_) << error;
  auto* page = window_->findChild<ProxiesPageState*>();
  ASSERT_TRUE(page);
  ASSERT_TRUE(waitUntil([&] { return page->tabNames() == QStringList({"pick", "fromFile"}); }, 10000ms))
      << page->tabNames().join(",").toStdString() << " " << trace();

  // The list: unfold "pick", draw, and let its header test the group.
  page->toggleGroup(QStringLiteral("pick"), 0, 600);
  // Two headers with their gaps make 4 items; A and B side by side add one row and its gap, giving
  // 6. A single column would give 8.
  ASSERT_TRUE(waitUntil([&] { return page->listRows()->count() == 6; }, 5000ms)) << page->listRows()->count();
  expectDrawn("proxies_list");
  // Connected before the tap, so a quick finish cannot be missed.
  QSignalSpy tested(page, &ProxiesPageState::testFinished);
  // The pinned copy of "pick" lies over its header; either button tests that group.
  ASSERT_TRUE(waitUntil([&] { return find(window_->contentItem(), QStringLiteral("headerDelayTest")); }, 5000ms));
  ASSERT_TRUE(tap(QStringLiteral("headerDelayTest")));
  ASSERT_TRUE(waitUntil([&] { return tested.count() == 1; }, 20000ms)) << trace();
  for (const char* n : {"A", "B"}) {
    const auto d = container_->read(delayProvider(DelayKey{n, std::nullopt}));
    ASSERT_TRUE(d.has_value()) << n;
    // A measured delay is positive; 0 stands for a running test and -1 for a timeout, so both fail
    // here.
    EXPECT_GT(*d, 0) << n;
  }

  // The tab style: draw it, then B's card tapped carries the traffic once A is gone.
  container_->notifier(proxiesStyleSettingProvider)->updateStateIfChanged([](const models::ProxiesStyleProps& s) {
    return s.copyWith(&models::ProxiesStyleProps::type, models::ProxiesType::tab);
  });
  ASSERT_TRUE(waitUntil([&] { return page->isTab() && page->tabIndex() >= 0; }, 5000ms));
  auto* cards = qobject_cast<ProxyCardModel*>(page->groupCards(QStringLiteral("pick")));
  ASSERT_TRUE(cards);
  ASSERT_TRUE(waitUntil([&] { return cards->count() == 2; }, 5000ms));
  expectDrawn("proxies_tabs");
  a.stop();
  // An empty page shows that traffic was going through A and that a select group does not move to
  // B by itself.
  EXPECT_EQ(curlThrough(mixed, web.port), "");
  ASSERT_TRUE(waitUntil([&] { return find(window_->contentItem(), QStringLiteral("proxyCard_B")); }, 5000ms));
  ASSERT_TRUE(tap(QStringLiteral("proxyCard_B")));
  // Waits for the request to reach the core first; the new route may take effect a little later,
  // so the curl below is repeated too.
  ASSERT_TRUE(waitUntil([&] { return server_.count("changeProxy") > 0; }, 5000ms)) << trace();
  ASSERT_TRUE(waitUntil([&] { return curlThrough(mixed, web.port) == "origin page\n"; }, 5000ms)) << trace();
  // Index 1 is B, as the cards follow the order [A, B] of the profile. The mark may come after the
  // traffic has already switched.
  EXPECT_TRUE(waitUntil([&] { return cards->cards()[1].selected; }, 3000ms));

  // An uploaded node list: after the refresh the file group shows its node.
  ClientProviderCalls providerCalls(*client_);
  // The callback queues a debounced group refresh, which is how the page learns of the new nodes.
  ProviderActions providers(*container_, providerCalls,
                            [this] { debounceUpdateGroups(*container_, debouncer_); }, home_);
  const auto listed = container_->read(providersProvider);
  std::optional<models::ExternalProvider> file;
  for (const auto& p : listed)
    if (p.name == "listed") file = p;
  ASSERT_TRUE(file) << trace();
  // The node is named differently from F1, so its name proves that the content was replaced. It
  // uses B's port because A is stopped by now.
  const std::string fresh = "proxies:\n  - {name: Uploaded, type: socks5, server: 127.0.0.1, port: " +
                            std::to_string(b.port) + "}\n";
  auto upload = providers.sideLoadProvider(*file, QByteArray::fromStdString(fresh));
  ASSERT_TRUE(waitUntil([&] { return upload.isReady(); }, 10000ms));
  // An empty string means success; otherwise the text is the error.
  EXPECT_EQ(corelink::testing::resultOf(upload), "") << trace();
  QFile written(listPath);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll().toStdString(), fresh);
  auto* fileCards = qobject_cast<ProxyCardModel*>(page->groupCards(QStringLiteral("fromFile")));
  // Exactly one card is expected: the upload replaces F1 instead of adding to it.
  ASSERT_TRUE(waitUntil(
      [&] { return fileCards->count() == 1 && fileCards->cards()[0].name == QStringLiteral("Uploaded"); }, 10000ms))
      << fileCards->count() << " " << trace();
}

}  // namespace
}  // namespace tarvolen::state::testing
