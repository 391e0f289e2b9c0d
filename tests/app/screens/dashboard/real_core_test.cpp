// The node dialog against the real core under Xvfb: a hand-placed profile whose Selector holds two loopback
// microsocks nodes A and B and a closed port C, and a python3 origin that is also the test URL. The dialog lists the
// three nodes; its delay test measures A and B and shows C as "Timeout"; a tap on B is stored at once and, the
// debounce later, carries curl's request through the mixed port with A stopped.
#include <chrono>
#include <cstdio>
#include <functional>

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

#include "app/core_link/actions/chain_proxy_actions.h"
#include "app/core_link/core_client.h"
#include "app/state/providers/settings.h"
#include "app/screens/dashboard/node_dialog_state.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/node_actions.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/qml/state_scope.h"
#include "tests/support/loopback_peer.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/ports.h"
#include "tests/support/quick_app.h"
#include "tests/support/x_server.h"

// Runs dashboard QML windows against a live core process and judges them by traffic that reaches
// local servers, not by UI state alone. Each test writes a profile, builds the fixture's container
// from it, starts the core and waits for the mixed port before it creates the window, so a failure
// after that point concerns the screens. The windows and the assertions share that one container,
// while `server_.count` tells how often the core was asked for something. Teardown takes the
// pieces apart in reverse, since the later ones hold references to the earlier.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_DashboardPlugin)

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;
using screens::dashboard::NodeDialogState;
using screens::dashboard::NodeRowModel;
using testsupport::lowFreePort;

// The X server and the GUI application, made once before any window.
tarvolen::testing::XServer& xServer() {
  // A function static: the server starts at the first call and stays up until the process exits,
  // so both tests draw on the same one.
  static tarvolen::testing::XServer server(XVFB, nullptr);
  return server;
}
void guiApp() {
  // Called for its effect only. Qt connects to the display while the GUI application is being
  // constructed, so the server has to exist by then.
  xServer();
  ::tarvolen::testing::quickApp("app_screen_dashboard_core_test");
}

// The node actions' core calls over the test's own core client.
class ClientCalls final : public NodeCoreCalls {
 public:
  // Keeps a reference and owns nothing, so the client must outlive this object; TearDown drops
  // `calls_` before it releases the core link.
  explicit ClientCalls(corelink::CoreClient& client) : client_(client) {}
  QCoro::Task<std::string> changeProxy(std::string groupName, std::string proxyName) override {
    // Awaiting here keeps both strings in this coroutine's frame until the core has answered. The
    // methods below hand back the client's own task instead and have no frame of their own.
    co_return co_await client_.changeProxy(groupName, proxyName);
  }
  QCoro::Task<bool> closeConnections() override { return client_.closeConnections(); }
  QCoro::Task<bool> resetConnections() override { return client_.resetCoreConnections(); }
  QCoro::Task<models::Delay> asyncTestDelay(std::string proxyName, std::string testUrl,
                                            std::optional<models::ChainProxyProps> chain) override {
    return client_.asyncTestDelay(std::move(proxyName), std::move(testUrl), std::move(chain));
  }

 private:
  corelink::CoreClient& client_;
};

using Peer = ::tarvolen::testing::LoopbackPeer;

class NodeDialogRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    guiApp();
    // A fatal failure here skips the test body, but TearDown still runs. The pointers of this
    // class are then null, which `reset()` accepts.
    ASSERT_TRUE(xServer().ok()) << "Xvfb did not start";
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_nodes"));
  }

  void TearDown() override {
    // The order matters. The window's QML objects need their engine, so the window goes first.
    // `NodeActions` holds a reference to `*calls_`, so it goes before `calls_`, and its global
    // pointer is cleared before the object dies. `calls_` in turn refers to the client and goes
    // before the core link is released.
    window_.reset();
    engine_.reset();
    NodeActions::setInstance(nullptr);
    actions_.reset();
    qml::setStateContainer(nullptr);
    stopCore();
    calls_.reset();
    releaseCoreLink();
  }

  static std::string curlThrough(int mixed, int web) {
    // With socks5h curl leaves name resolution to the proxy. The tests compare the result with
    // "origin page\n" for a carried request and with an empty string for a failed one.
    return curlPage("socks5h://127.0.0.1:" + std::to_string(mixed), web, 10);
  }
  std::optional<std::string> stored(const models::Profile& p) const {
    // "pick" is the group name in the profiles written below. A group without a stored choice
    // gives nullopt, which stays distinct from a stored empty name; the string is copied, so the
    // result does not depend on the profile's lifetime.
    const auto* v = p.selectedMap.find("pick");
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  // The texts shown under `root`.
  static QStringList textsUnder(QQuickItem* root) {
    QStringList out;
    // A `std::function`, because a plain lambda cannot call itself by name. An invisible item ends
    // the walk for its whole subtree, and an item counts as text if it has a non-empty `text`
    // property, whatever its type.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->isVisible()) {
        const QVariant t = item->property("text");
        if (t.isValid() && !t.toString().isEmpty()) out << t.toString();
        for (QQuickItem* child : item->childItems()) walk(child);
      }
    };
    walk(root);
    return out;
  }

  // Members are destroyed in reverse order of declaration, so even without TearDown the window
  // would go before the engine and the actions before the calls they refer to. Keep this order
  // when adding fields.
  std::unique_ptr<ClientCalls> calls_;
  std::unique_ptr<NodeActions> actions_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(NodeDialogRealCore, DialogListsTestsAndPicksNodesOfTheRealCore) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  Peer web;
  ASSERT_TRUE(::tarvolen::testing::startOrigin(web, www)) << "python3 http.server did not start";
  auto socks = [&](Peer& peer, const char* name) {
    // The name also names the log: "B" writes B.log, which the end of the test reads to see where
    // B connected.
    return peer.start(QStringLiteral("microsocks"),
                      {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                       QString::number(peer.port)},
                      QDir(dir_.path()).filePath(QString::fromLatin1(name) + QStringLiteral(".log")));
  };
  Peer a, b;
  ASSERT_TRUE(socks(a, "A") && socks(b, "B")) << "microsocks did not start";
  const int closed = lowFreePort();  // nothing listens on C
  const int mixed = lowFreePort();
  const int dns = lowFreePort();
  // A zero among the ports ends the test here, before it could reach the profile or the config.
  ASSERT_TRUE(closed && mixed && dns);

  // The id is also the file name, 7.yaml, so the two have to change together.
  constexpr std::int64_t kProfile = 7;
  QDir(home_).mkpath(QStringLiteral("profiles"));
  {
    // The enclosing block closes the file, and so flushes it, before the core is started and reads
    // it.
    QFile profile(QDir(home_).filePath(QStringLiteral("profiles/7.yaml")));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    // The 7890 is not the port under test: curl goes to `mixed`, which is handed over in the
    // config. The last rule sends every connection to the group `pick`, and the order A, B, C in
    // that group is the row order checked later. The name servers are on loopback too, so no
    // lookup needs an outside network.
    const std::string yaml =
        "mixed-port: 7890\n"
        "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n  default-nameserver: [127.0.0.1]\n"
        "proxies:\n"
        "  - {name: A, type: socks5, server: 127.0.0.1, port: " + std::to_string(a.port) + "}\n"
        "  - {name: B, type: socks5, server: 127.0.0.1, port: " + std::to_string(b.port) + "}\n"
        "  - {name: C, type: socks5, server: 127.0.0.1, port: " + std::to_string(closed) + "}\n"
        "proxy-groups:\n  - {name: pick, type: select, proxies: [A, B, C]}\n"
        "rules:\n  - MATCH,pick\n";
    profile.write(yaml.data(), static_cast<qint64>(yaml.size()));
  }
  models::Config config = loopbackConfig(kProfile, mixed, dns);
  const std::string testUrl = "http://127.0.0.1:" + std::to_string(web.port) + "/page.txt";
  config.appSettingProps.testUrl = testUrl;

  makeContainer(config, kProfile);
  // Until the database has the row: a delivery of the list from before the write would drop it again, and the
  // start-up would then apply no profile.
  ASSERT_TRUE(waitUntil([&] { return profileRowStored(*container_, kProfile); }));

  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  // Being ready only says that the start-up has ended. Taking the result turns a start-up that
  // failed into an exception, which is reported here with the trace.
  ASSERT_NO_THROW(corelink::testing::resultOf(init)) << trace();
  // The port is polled so that a listener slower than the start-up is not mistaken for a broken
  // route by the first curl.
  ASSERT_TRUE(waitUntil([&] { return accepts(mixed); }, 10000ms)) << "nothing accepts on " << mixed << ", " << trace();
  // The Selector starts on A, which carries the page.
  EXPECT_EQ(curlThrough(mixed, web.port), "origin page\n");

  // Built before the actions, which are given a reference to it. Both the actions and the
  // container are registered globally before any QML is created, so the dialog's objects can find
  // them from the start.
  calls_ = std::make_unique<ClientCalls>(*client_);
  actions_ = std::make_unique<NodeActions>(*container_, debouncer_, *calls_, clock_,
                                           [this](const QString& text) { notices_.showNotice(text, std::nullopt); });
  NodeActions::setInstance(actions_.get());
  qml::setStateContainer(container_.get());

  engine_ = std::make_unique<QQmlEngine>();
  std::string error;
  // `window_` takes ownership of the new window, or stays null with the reason in `error`. The
  // alias in the QML is how the test reaches the dialog without searching for it.
  window_.reset(::tarvolen::testing::createWindow(
      *engine_,
      QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Dashboard\n"
                        "Window { id: w; visible: true; width: 900; height: 700\n"
                        "  property alias dialog: d\n"
                        "  NodeSelectionDialog { id: d; parent: w.contentItem } }"),
      error));
  ASSERT_TRUE(window_) << error;
  auto* dialog = window_->property("dialog").value<QObject*>();
  ASSERT_TRUE(dialog);
  QMetaObject::invokeMethod(dialog, "open");
  // Both conditions are needed: `opened` turns true only once the popup has finished opening, and
  // a window that is not exposed does not render the frame grabbed below.
  ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool() && window_->isExposed(); }, 5000ms));
  auto* state = window_->findChild<NodeDialogState*>();
  ASSERT_TRUE(state);
  auto* grid = window_->findChild<QQuickItem*>(QStringLiteral("nodeGrid"));
  ASSERT_TRUE(grid);
  // The groups arrive asynchronously, so the dialog may be open while still empty. Waiting for the
  // group name and three tiles together makes the fixed row indexes below valid.
  ASSERT_TRUE(waitUntil([&] { return state->groupName() == QStringLiteral("pick") && grid->property("count") == 3; },
                        10000ms))
      << "shown group " << state->groupName().toStdString() << ", " << trace();
  auto* rows = state->nodes();
  const QStringList names{rows->data(rows->index(0), NodeRowModel::NameRole).toString(),
                          rows->data(rows->index(1), NodeRowModel::NameRole).toString(),
                          rows->data(rows->index(2), NodeRowModel::NameRole).toString()};
  EXPECT_EQ(names, (QStringList{"A", "B", "C"}));

  // A frame of the X server's: not empty, and not a single colour.
  waitUntil([] { return false; }, 300ms);
  // The condition waited on above is never true, so that call is simply a pause of 300 ms that
  // gives the tiles time to be drawn.
  const QImage shot = window_->grabWindow();
  ASSERT_FALSE(shot.isNull());
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  shot.save(QStringLiteral(SCREENSHOT_DIR "/node_dialog.png"));
  bool varied = false;
  const QRgb first = shot.pixel(0, 0);
  // Samples every seventh pixel and stops at the first that differs from the corner. At 900 by 700
  // that is at most 129 columns by 100 rows, 12,900 reads instead of 630,000.
  for (int y = 0; y < shot.height() && !varied; y += 7)
    for (int x = 0; x < shot.width() && !varied; x += 7) varied = shot.pixel(x, y) != first;
  EXPECT_TRUE(varied) << "the screenshot is one colour";
  // `contains` on a string list compares whole entries, so "A" has to be a label by itself and is
  // not satisfied by a longer text with an A in it.
  const QStringList before = textsUnder(grid);
  for (const char* n : {"A", "B", "C"})
    EXPECT_TRUE(before.contains(QString::fromLatin1(n))) << n << " not shown: " << before.join("|").toStdString();

  // The dialog's delay test: A and B measured through their microsocks, C failed.
  QSignalSpy finished(state, &NodeDialogState::testFinished);
  // The spy is attached before this call, as a signal emitted earlier would not be counted.
  QMetaObject::invokeMethod(state, "runDelayTest");
  ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 20000ms)) << trace();
  // The run as a whole reports true although C cannot be reached: a dead node is a result, not a
  // failed test run.
  EXPECT_TRUE(finished[0][0].toBool());
  std::vector<std::int64_t> delays;
  // Read by row, which relies on the A, B, C order checked above. A measured node has a positive
  // delay and a failed one has -1, so a good run looks like 3, 4, -1.
  for (int i = 0; i < 3; ++i) delays.push_back(rows->data(rows->index(i), NodeRowModel::DelayRole).toLongLong());
  EXPECT_GT(delays[0], 0);
  EXPECT_GT(delays[1], 0);
  EXPECT_EQ(delays[2], -1);
  waitUntil([] { return false; }, 200ms);
  const QStringList after = textsUnder(grid);
  // Exactly one: none would mean that C's failure is not shown, and two that a working node is
  // shown as failed.
  EXPECT_EQ(after.count(QStringLiteral("Timeout")), 1) << after.join("|").toStdString();

  // A stopped: the Selector's A no longer carries anything.
  a.stop();
  // An empty answer proves that the group does not move on by itself. Without this check, the page
  // fetched after the tap would not show that the tap changed the route.
  EXPECT_EQ(curlThrough(mixed, web.port), "");

  // B tapped: stored at once, sent one debounce later.
  const auto changes = server_.count("changeProxy");
  QElapsedTimer tapped;
  // Started before the tap, so the measured time can only be longer than the real delay, never
  // shorter.
  tapped.start();
  QMetaObject::invokeMethod(state, "selectNode", Q_ARG(QString, QStringLiteral("B")));
  // Read with no wait in between: the call runs directly on this thread, so the pick must be
  // stored by the time it returns, while the count below shows that nothing has been sent to the
  // core yet.
  EXPECT_EQ(stored(*container_->read(currentProfileProvider)), std::optional<std::string>("B"));
  EXPECT_EQ(server_.count("changeProxy"), changes);
  // The tile follows the stored pick on the model's next rebuild.
  EXPECT_TRUE(waitUntil([&] { return rows->data(rows->index(1), NodeRowModel::SelectedRole).toBool(); }, 400ms));
  ASSERT_TRUE(waitUntil([&] { return server_.count("changeProxy") == changes + 1; }, 5000ms)) << trace();
  // Only a lower bound, so a slow machine cannot fail it; a request sent too early does. The wait
  // above sets the upper limit.
  EXPECT_GE(tapped.elapsed(), 590);
  // The database holds the pick, as its stream of profiles delivers it back.
  EXPECT_TRUE(waitUntil([&] {
    // Read afresh on each poll. A stream without data yet, or a list without this profile, counts
    // as not stored and the polling goes on.
    const auto list = container_->read(profilesStreamProvider);
    if (!list.hasData()) return false;
    for (const auto& q : *list.value())
      if (q.id == kProfile) return stored(q) == std::optional<std::string>("B");
    return false;
  }));
  // Either call is accepted as the sign that the core has been told to drop its old connections.
  ASSERT_TRUE(waitUntil([&] { return server_.count("resetConnections") > 0 || server_.count("closeConnections") > 0; },
                        5000ms))
      << trace();
  waitUntil([] { return false; }, 200ms);
  EXPECT_EQ(curlThrough(mixed, web.port), "origin page\n") << trace();
  QFile bLog(QDir(dir_.path()).filePath(QStringLiteral("B.log")));
  ASSERT_TRUE(bLog.open(QIODevice::ReadOnly));
  EXPECT_TRUE(bLog.readAll().contains(QByteArray("127.0.0.1:") + QByteArray::number(web.port)));
  EXPECT_TRUE(notices_.notices.empty()) << trace();
}


// A saved exit proxy behind the node: the Features panel opens the chain page, its dialog saves a dante server on
// loopback as the exit, a tap selects it, and curl's next request through the mixed port goes B, then danted, then
// the origin; switched off, danted sees nothing more.
TEST_F(NodeDialogRealCore, ASavedChainCarriesTrafficThroughTheNodeAndTheExit) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  Peer web;
  ASSERT_TRUE(::tarvolen::testing::startOrigin(web, www)) << "python3 http.server did not start";
  Peer b;
  ASSERT_TRUE(b.start(QStringLiteral("microsocks"),
                      {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                       QString::number(b.port)},
                      QDir(dir_.path()).filePath(QStringLiteral("B.log"))))
      << "microsocks did not start";
  const QString danteLog = QDir(dir_.path()).filePath(QStringLiteral("danted.log"));
  Peer exit;
  {
    // Danted listens on the exit's port and also goes out from loopback. The `log: connect`
    // entries matter: they put into the log file the lines that the checks below search for. The
    // block closes the file before danted starts and reads it.
    QFile conf(QDir(dir_.path()).filePath(QStringLiteral("danted.conf")));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write(("logoutput: " + danteLog.toStdString() + "\ninternal: 127.0.0.1 port = " + std::to_string(exit.port) +
                "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                "user.privileged: root\nuser.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n")
                   .c_str());
  }
  // Without -D danted stays in the foreground, so the process started here is the server itself
  // and can be stopped as such. Its pid file is kept in the test's folder.
  ASSERT_TRUE(exit.start(QStringLiteral("/usr/sbin/danted"),
                         {QStringLiteral("-f"), QDir(dir_.path()).filePath(QStringLiteral("danted.conf")),
                          QStringLiteral("-p"), QDir(dir_.path()).filePath(QStringLiteral("danted.pid")),
                          QStringLiteral("-N"), QStringLiteral("1")},
                         QDir(dir_.path()).filePath(QStringLiteral("danted.out"))))
      << "danted did not start";
  // Dante writes an address and its port joined by a dot, so port 40001 appears as
  // 127.0.0.1.40001, unlike the colon in the microsocks log. A log that cannot be opened counts as
  // not seen.
  auto danteSawOrigin = [&] {
    QFile log(danteLog);
    return log.open(QIODevice::ReadOnly) &&
           log.readAll().contains(QByteArray("127.0.0.1.") + QByteArray::number(web.port));
  };
  // A new `QFileInfo` each time, because an existing one may return a cached size.
  auto danteLogSize = [&] { return QFileInfo(danteLog).size(); };

  const int mixed = lowFreePort();
  const int dns = lowFreePort();
  ASSERT_TRUE(mixed && dns);
  constexpr std::int64_t kProfile = 8;
  QDir(home_).mkpath(QStringLiteral("profiles"));
  {
    QFile profile(QDir(home_).filePath(QStringLiteral("profiles/8.yaml")));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    // B is the group's only member, so the first hop is fixed and what changes along the route is
    // the exit alone.
    const std::string yaml =
        "mixed-port: 7890\n"
        "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n  default-nameserver: [127.0.0.1]\n"
        "proxies:\n"
        "  - {name: B, type: socks5, server: 127.0.0.1, port: " + std::to_string(b.port) + "}\n"
        "proxy-groups:\n  - {name: pick, type: select, proxies: [B]}\n"
        "rules:\n  - MATCH,pick\n";
    profile.write(yaml.data(), static_cast<qint64>(yaml.size()));
  }
  makeContainer(loopbackConfig(kProfile, mixed, dns), kProfile);
  ASSERT_TRUE(waitUntil([&] { return profileRowStored(*container_, kProfile); }));
  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  ASSERT_NO_THROW(corelink::testing::resultOf(init)) << trace();
  ASSERT_TRUE(waitUntil([&] { return accepts(mixed); }, 10000ms)) << trace();
  EXPECT_EQ(curlThrough(mixed, web.port), "origin page\n");
  // The baseline for the later check: the log is searched from its start, so an origin entry
  // already present would make that check pass for nothing.
  EXPECT_FALSE(danteSawOrigin()) << "no chain yet";

  // This test makes no `NodeActions`; `calls_` and `actions_` stay null through to TearDown.
  qml::setStateContainer(container_.get());
  engine_ = std::make_unique<QQmlEngine>();
  std::string error;
  window_.reset(::tarvolen::testing::createWindow(
      *engine_,
      QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Dashboard\n"
                        "Window { id: w; visible: true; width: 1000; height: 720\n"
                        "  property alias page: p\n"
                        "  DashboardPage { id: p; anchors.fill: parent } }"),
      error));
  ASSERT_TRUE(window_) << error;
  QObject* page = window_->property("page").value<QObject*>();
  // Searches anew on each call and gives null until the item is visible, so it can be polled while
  // pages and dialogs open.
  auto find = [&](const char* name) {
    return ::tarvolen::testing::findVisibleItem(window_->contentItem(), QString::fromUtf8(name));
  };
  auto shot = [&](const char* name) {
    waitUntil([] { return false; }, 300ms);
    const QImage image = window_->grabWindow();
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    image.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
    // One or two colours count as an empty picture. This is an EXPECT, so a bad picture fails the
    // test but lets the remaining steps run.
    EXPECT_GT(::tarvolen::testing::colourCount(image), 2) << name << " is empty";
  };

  QMetaObject::invokeMethod(page, "openFeatures");
  ASSERT_TRUE(waitUntil([&] { return find("chainTile") != nullptr && window_->isExposed(); }, 5000ms));
  shot("features_panel");
  // Invoked by name on the item, with no pointer event, so the tile's position on the screen plays
  // no part.
  QMetaObject::invokeMethod(find("chainTile"), "tapped");
  ASSERT_TRUE(waitUntil([&] { return find("chainAdd") != nullptr; }, 5000ms));
  shot("chain_page");

  // Added through the dialog: stored, not selected, the core untouched.
  const auto setups = server_.count("setupConfig");
  QMetaObject::invokeMethod(find("chainAdd"), "clicked");
  ASSERT_TRUE(waitUntil([&] { return find("chainServer") != nullptr; }, 5000ms));
  // The fields are set on the dialog's form object rather than typed into the inputs; the port
  // goes in as text.
  auto* form =
      window_->findChild<QObject*>(QStringLiteral("chainProxyEntryDialog"))->property("form").value<QObject*>();
  form->setProperty("name", QStringLiteral("dante"));
  form->setProperty("server", QStringLiteral("127.0.0.1"));
  form->setProperty("port", QString::number(exit.port));
  shot("chain_dialog");
  QMetaObject::invokeMethod(find("chainSave"), "clicked");
  ASSERT_TRUE(waitUntil([&] { return container_->read(networkSettingProvider).chainProxyProfiles.size() == 1; },
                        5000ms))
      << trace();
  EXPECT_EQ(server_.count("setupConfig"), setups);
  // The id is not known to the test beforehand, so it is read back; the entry's tile is found by
  // the object name "chain-profile-" plus this id.
  const std::string id = container_->read(networkSettingProvider).chainProxyProfiles[0].id;

  // Tapped: selected and on with one set-up; the request goes through B, then danted.
  ASSERT_TRUE(waitUntil([&] { return find(("chain-profile-" + id).c_str()) != nullptr; }, 5000ms));
  QMetaObject::invokeMethod(find(("chain-profile-" + id).c_str()), "clicked");
  ASSERT_TRUE(waitUntil([&] { return container_->read(networkSettingProvider).chainProxy.enabled; }, 5000ms));
  // The reset is awaited before the set-ups are counted. Comparing with exactly one more than the
  // baseline then also catches a configuration applied twice.
  ASSERT_TRUE(waitUntil([&] { return server_.count("resetConnections") > 0; }, 20000ms)) << trace();
  EXPECT_EQ(server_.count("setupConfig"), setups + 1) << trace();
  EXPECT_EQ(curlThrough(mixed, web.port), "origin page\n") << trace();
  // The page alone would also arrive without the chain, so danted's log has to confirm the hop. It
  // is polled because the entry may be written after curl has finished.
  EXPECT_TRUE(waitUntil(danteSawOrigin, 3000ms)) << "danted did not carry the request";
  QFile bLog(QDir(dir_.path()).filePath(QStringLiteral("B.log")));
  ASSERT_TRUE(bLog.open(QIODevice::ReadOnly));
  // B now has to connect to the exit's port. Its log also holds the origin's port from the request
  // made before the chain, so only the exit's port tells the two routes apart.
  EXPECT_TRUE(bLog.readAll().contains(QByteArray("127.0.0.1:") + QByteArray::number(exit.port)))
      << "the exit was not reached through B";

  // Switched off once the change has ended: the next request no longer meets danted.
  QObject* chainState =
      window_->findChild<QObject*>(QStringLiteral("chainProxyListPage"))->property("pageState").value<QObject*>();
  ASSERT_TRUE(waitUntil([&] { return !chainState->property("busy").toBool(); }, 10000ms));
  // Selecting the chain has already raised this count above zero, so the switch-off is recognised
  // by an increase over this value.
  const auto resets = server_.count("resetConnections");
  QMetaObject::invokeMethod(chainState, "toggle", Q_ARG(bool, false));
  ASSERT_TRUE(waitUntil([&] { return server_.count("resetConnections") > resets; }, 20000ms)) << trace();
  // Taken after the switch-off has reset the connections and before the next request. The log
  // keeps its older entries, so only growth, and not content, can show new traffic through danted.
  const qint64 before = danteLogSize();
  EXPECT_EQ(curlThrough(mixed, web.port), "origin page\n") << trace();
  waitUntil([] { return false; }, 300ms);
  EXPECT_EQ(danteLogSize(), before) << "danted still carries traffic";

  QMetaObject::invokeMethod(page, "openAnnouncements");
  ASSERT_TRUE(waitUntil([&] { return find("centreMessage") != nullptr; }, 5000ms));
  shot("announcement_centre");
  EXPECT_TRUE(notices_.notices.empty()) << trace();
}

}  // namespace
}  // namespace tarvolen::state::testing
