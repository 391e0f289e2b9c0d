// The three pages in the application as it runs, in this process under Xvfb with the real core: a profile of two
// loopback microsocks nodes behind a Selector and a python3 origin that sends slowly. A curl download through the
// mixed port is listed with its host and chains, and its row's close button ends it; each curl adds one request
// row; the logs page shows the application's "[APP] " lines and exports them.
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QtQml/QQmlExtensionPlugin>

#include "app/screens/connections/page_states.h"
#include "tests/app/screens/dashboard/running_app.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/x_server.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)

namespace tarvolen::testing {
namespace {

using namespace std::chrono_literals;
using screens::connections::ConnectionsPageState;
using screens::connections::LogsExportServices;
using screens::connections::LogsPageState;
using screens::connections::RequestsPageState;
using testsupport::lowFreePort;

XServer& xServer() {
  static XServer server(XVFB, nullptr);
  return server;
}

// The page's screenshot holds more than a blank window's few colours.
int colours(RunningApp& app, const char* name) {
  const QImage shot = app.view().grabWindow();
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  shot.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
  QSet<QRgb> seen;
  for (int y = 0; y < shot.height(); y += 5)
    for (int x = 0; x < shot.width(); x += 5) seen.insert(shot.pixel(x, y));
  return int(seen.size());
}

// The model row whose title holds `text`, or -1.
int rowWith(const screens::connections::TrackerListModel& model, const QString& text) {
  for (int i = 0; i < model.rowCount(); ++i)
    if (model.data(model.index(i), screens::connections::TrackerListModel::titleRole).toString().contains(text))
      return i;
  return -1;
}

template <class State>
State* openPage(RunningApp& app, models::PageLabel label, const char* name) {
  app.container()->notifier(state::currentPageLabelProvider)->setState(label);
  QQuickItem* page = nullptr;
  if (!turnUntil([&] { return (page = app.find(QString::fromLatin1(name), true)) != nullptr; }, 20s)) return nullptr;
  return page->property("pageState").value<State*>();
}

TEST(RunningAppConnections, ListsAndClosesADownloadFollowsRequestsAndExportsTheLog) {
  ASSERT_TRUE(xServer().ok()) << "Xvfb did not start";
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  useTemporaryHome(root.path());
  runningAppObject("app_screen_connections_app_test");

  Peer origin;
  ASSERT_TRUE(origin.start(QStringLiteral("python3"), {QStringLiteral(SLOW_ORIGIN), QString::number(origin.port)}))
      << "the python3 origin did not start";
  Peer a, b;
  for (Peer* peer : {&a, &b})
    ASSERT_TRUE(peer->start(QStringLiteral("microsocks"), {QStringLiteral("-i"), QStringLiteral("127.0.0.1"),
                                                           QStringLiteral("-p"), QString::number(peer->port)}))
        << "microsocks did not start";
  const int mixed = lowFreePort();
  const int dns = lowFreePort();

  RunningApp app;
  ASSERT_TRUE(app.start(120s)) << app.notices().join(u'|').toStdString();
  app.view().resize(1000, 700);
  ASSERT_TRUE(app.useProfile(a.port, b.port, mixed, dns, 10s));
  const QString target = QStringLiteral("127.0.0.1:%1").arg(origin.port);
  auto curl = [&](QProcess& p, const char* path) {
    p.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                     QStringLiteral("--max-time"), QStringLiteral("120"), QStringLiteral("-x"),
                                     QStringLiteral("http://127.0.0.1:%1").arg(mixed),
                                     QStringLiteral("http://") + target + QString::fromLatin1(path)});
    return p.waitForStarted(10000);
  };
  auto fetched = [&] {
    QProcess p;
    return curl(p, "/fast") && p.waitForFinished(20000) && p.exitCode() == 0;
  };
  ASSERT_TRUE(turnUntil(fetched, 30s)) << "the profile was not applied";

  // Connections: the download is listed with its host and its chain, then closed from its row.
  auto* connections = openPage<ConnectionsPageState>(app, models::PageLabel::connections, "connectionsPage");
  ASSERT_TRUE(connections);
  // The fetches so far have ended: their rows go with the next passes.
  ASSERT_TRUE(turnUntil([&] { return rowWith(*connections->model(), target) < 0; }, 30s));
  // The mixed port is patched before the profile is made current, so a first fetch can pass while the core
  // still runs without the profile's rules (DIRECT): a download listed before the profile's set-up is dropped
  // and started again.
  QProcess slow;
  int row = -1;
  QElapsedTimer applied;
  applied.start();
  while (true) {
    ASSERT_TRUE(curl(slow, "/slow"));
    QElapsedTimer listed;
    listed.start();
    ASSERT_TRUE(turnUntil([&] { return rowWith(*connections->model(), target) >= 0; }, 30s));
    std::printf("the download was listed %lld ms after curl started\n", static_cast<long long>(listed.elapsed()));
    row = rowWith(*connections->model(), target);
    const QStringList chains = connections->model()
                                   ->data(connections->model()->index(row),
                                          screens::connections::TrackerListModel::chainsRole)
                                   .toStringList();
    if (chains != QStringList{QStringLiteral("DIRECT")} || applied.elapsed() > 30000) break;
    slow.kill();
    slow.waitForFinished(10000);
    ASSERT_TRUE(turnUntil([&] { return rowWith(*connections->model(), target) < 0; }, 30s));
  }
  const auto index = connections->model()->index(row);
  EXPECT_TRUE(connections->model()->data(index, screens::connections::TrackerListModel::titleRole).toString()
                  .startsWith(u"tcp://127.0.0.1"));
  EXPECT_EQ(connections->model()->data(index, screens::connections::TrackerListModel::chainsRole).toStringList(),
            (QStringList{"A", "pick"}));
  turnFor(300ms);
  EXPECT_GT(colours(app, "connections_page"), 20);
  // The close button of the download's row (the list may still hold the delegate of an ended fetch).
  const QString id = connections->model()->data(index, screens::connections::TrackerListModel::idRole).toString();
  QQuickItem* close = nullptr;
  std::function<QQuickItem*(QQuickItem*)> closeOf = [&](QQuickItem* at) -> QQuickItem* {
    if (!at) return nullptr;
    if (at->objectName() == u"closeConnection") return at;
    for (QQuickItem* child : at->childItems())
      if (QQuickItem* hit = closeOf(child)) return hit;
    return nullptr;
  };
  ASSERT_TRUE(turnUntil([&] {
    QQuickItem* list = app.find(QStringLiteral("connectionList"), true);
    if (!list) return false;
    std::function<QQuickItem*(QQuickItem*)> rowOf = [&](QQuickItem* at) -> QQuickItem* {
      if (!at) return nullptr;
      if (at->objectName() == u"trackerInfoItem" && at->property("connectionId").toString() == id) return at;
      for (QQuickItem* child : at->childItems())
        if (QQuickItem* hit = rowOf(child)) return hit;
      return nullptr;
    };
    close = closeOf(rowOf(list));
    return close != nullptr;
  }, 10s));
  ASSERT_TRUE(QMetaObject::invokeMethod(close, "clicked"));
  EXPECT_TRUE(turnUntil([&] { return slow.state() == QProcess::NotRunning; }, 20s)) << "the download runs on";
  EXPECT_TRUE(turnUntil([&] { return rowWith(*connections->model(), target) < 0; }, 20s));

  // Requests: each curl adds one row.
  auto* requests = openPage<RequestsPageState>(app, models::PageLabel::requests, "requestsPage");
  ASSERT_TRUE(requests);
  turnFor(500ms);
  const int before = requests->model()->count();
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(fetched());
    EXPECT_TRUE(turnUntil([&] { return requests->model()->count() == before + i; }, 20s))
        << requests->model()->count() << " rows, " << before << " before";
  }
  turnFor(300ms);
  EXPECT_GT(colours(app, "requests_page"), 20);

  // Logs: the application's lines, exported as they are kept.
  auto* logs = openPage<LogsPageState>(app, models::PageLabel::logs, "logsPage");
  ASSERT_TRUE(logs);
  ASSERT_TRUE(turnUntil([&] { return !logs->logs().isEmpty(); }, 20s));
  EXPECT_TRUE(logs->logs().front().toMap().value("payload").toString().startsWith(u"[APP] "));
  turnFor(300ms);
  EXPECT_GT(colours(app, "logs_page"), 20);
  const QString saved = root.filePath(QStringLiteral("exported.log"));
  LogsExportServices s;
  s.save = [&](const QByteArray& bytes, const QString&) -> std::optional<QString> {
    QFile out(saved);
    if (!out.open(QIODevice::WriteOnly)) return std::nullopt;
    out.write(bytes);
    return saved;
  };
  logs->setExportServices(s);
  std::optional<bool> exported;
  auto run = [&]() -> QCoro::Task<void> { exported = co_await logs->exportLogs(); };
  auto task = run();
  ASSERT_TRUE(turnUntil([&] { return exported.has_value(); }, 20s));
  EXPECT_TRUE(*exported);
  QFile file(saved);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  EXPECT_TRUE(text.startsWith("Log(logLevel: LogLevel.")) << text.left(200).toStdString();
  EXPECT_TRUE(text.contains(", payload: [APP] "));
}

}  // namespace
}  // namespace tarvolen::testing
