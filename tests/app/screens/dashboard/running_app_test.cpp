// The application as it runs, in this process under Xvfb: its window, start-up host and start-up sequence in a
// temporary home, the real core started beside the program, gsettings on a keyfile backend. A profile of two
// loopback microsocks nodes A and B and a python3 origin: it opens on the dashboard with the core connected; B
// picked and Start pressed, the desktop's proxy points at the mixed port and carries curl to the origin with A
// stopped; Disconnect clears the desktop's proxy; a tap on the chip restarts the core as a new process.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include "app/screens/dashboard/default_node_actions.h"
#include "app/state/providers/node_actions.h"
#include "tests/support/loopback_peer.h"
#include "tests/app/screens/dashboard/running_app.h"
#include "tests/support/x_server.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)

namespace tarvolen::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::lowFreePort;

// The desktop's proxy as gsettings reads it from the keyfile backend.
QString desktopProxy(const char* schema, const char* key) {
  QProcess g;
  g.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QString::fromLatin1(schema), QString::fromLatin1(key)});
  if (!g.waitForFinished(10000)) return {};
  return QString::fromUtf8(g.readAllStandardOutput()).trimmed();
}

XServer& xServer() {
  static XServer server(XVFB, nullptr);
  return server;
}

TEST(RunningAppDashboard, OpensOnTheDashboardConnectsThroughThePickedNodeAndRestartsTheCore) {
  ASSERT_TRUE(xServer().ok()) << "Xvfb did not start";
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  useTemporaryHome(root.path());
  runningAppObject("app_screen_dashboard_app_test");

  const QString www = root.filePath(QStringLiteral("www"));
  Peer origin;
  ASSERT_TRUE(::tarvolen::testing::startOrigin(origin, www)) << "python3 http.server did not start";
  Peer a, b;
  for (Peer* peer : {&a, &b})
    ASSERT_TRUE(peer->start(QStringLiteral("microsocks"), {QStringLiteral("-i"), QStringLiteral("127.0.0.1"),
                                                           QStringLiteral("-p"), QString::number(peer->port)}))
        << "microsocks did not start";
  const int mixed = lowFreePort();
  const int dns = lowFreePort();
  ASSERT_TRUE(mixed && dns);

  RunningApp app;
  ASSERT_TRUE(app.start(120s)) << "the application did not come up with its core connected: "
                               << app.notices().join(u'|').toStdString();
  // Room for the whole card once it shows the running connection's rows.
  app.view().resize(1200, 780);

  // The profile of A and B, made current: the Selector starts on A.
  ASSERT_TRUE(app.useProfile(a.port, b.port, mixed, dns, 10s));
  ASSERT_TRUE(turnUntil([&] { return curlThrough(mixed, origin.port) == u"origin page\n"; }, 30s))
      << "the profile was not applied: " << app.notices().join(u'|').toStdString();

  // On the dashboard, drawn, the chip telling the connected core.
  QQuickItem* dashboard = nullptr;
  ASSERT_TRUE(turnUntil([&] { return (dashboard = app.find(QStringLiteral("dashboardPage"), true)) != nullptr; }, 10s));
  QQuickItem* chip = app.find(QStringLiteral("coreStatusChip"), true);
  ASSERT_TRUE(chip);
  EXPECT_TRUE(turnUntil([&] { return chip->property("tooltip").toString() == u"Connected · Restart the proxy core"; },
                        10s))
      << chip->property("tooltip").toString().toStdString();
  turnFor(300ms);
  const QImage shot = app.view().grabWindow();
  ASSERT_FALSE(shot.isNull());
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  shot.save(QStringLiteral(SCREENSHOT_DIR "/running_dashboard.png"));
  QSet<QRgb> colours;
  for (int y = 0; y < shot.height(); y += 7)
    for (int x = 0; x < shot.width(); x += 7) colours.insert(shot.pixel(x, y));
  EXPECT_GT(colours.size(), 20) << "the dashboard is not drawn";

  // B picked; A stopped, so only B can carry the page.
  auto* nodes = screens::dashboard::defaultNodeActions();
  ASSERT_TRUE(nodes);
  nodes->selectProxyNode("pick", models::GroupType::Selector, "B");
  a.stop();
  ASSERT_TRUE(turnUntil([&] { return curlThrough(mixed, origin.port) == u"origin page\n"; }, 15s))
      << "B does not carry the page";

  // Start on the card: running, and the desktop's proxy on the mixed port.
  QQuickItem* button = app.find(QStringLiteral("connectButton"), true);
  QQuickItem* status = app.find(QStringLiteral("statusText"), true);
  ASSERT_TRUE(button && status);
  ASSERT_TRUE(turnUntil([&] { return button->isEnabled(); }, 10s));
  auto click = [&](QQuickItem* item) {
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&app.view(), Qt::LeftButton, {}, centre.toPoint());
  };
  click(button);
  EXPECT_TRUE(turnUntil([&] { return status->property("text").toString() == u"Network connected"; }, 20s))
      << status->property("text").toString().toStdString() << " " << app.notices().join(u'|').toStdString();
  EXPECT_TRUE(turnUntil([&] { return desktopProxy("org.gnome.system.proxy", "mode") == u"'manual'"; }, 10s))
      << desktopProxy("org.gnome.system.proxy", "mode").toStdString();
  EXPECT_EQ(desktopProxy("org.gnome.system.proxy.http", "host"), u"'127.0.0.1'");
  EXPECT_EQ(desktopProxy("org.gnome.system.proxy.http", "port"), QString::number(mixed));
  // Through the desktop's proxy, as a program of the desktop goes.
  const int desktopPort = desktopProxy("org.gnome.system.proxy.http", "port").toInt();
  EXPECT_EQ(curlThrough(desktopPort, origin.port), u"origin page\n");
  app.view().grabWindow().save(QStringLiteral(SCREENSHOT_DIR "/running_connected.png"));

  // Disconnect: the desktop's proxy off again.
  ASSERT_TRUE(turnUntil([&] { return button->isEnabled(); }, 10s));
  click(button);
  EXPECT_TRUE(turnUntil([&] { return desktopProxy("org.gnome.system.proxy", "mode") == u"'none'"; }, 20s))
      << desktopProxy("org.gnome.system.proxy", "mode").toStdString();
  EXPECT_TRUE(turnUntil([&] { return status->property("text").toString() != u"Network connected"; }, 10s));

  // A tap on the chip: the core restarts as a new process and connects again.
  const qint64 before = childProcessNamed(QStringLiteral("tarvolenCore"));
  ASSERT_NE(before, 0);
  click(chip);
  qint64 after = 0;
  EXPECT_TRUE(turnUntil([&] {
    after = childProcessNamed(QStringLiteral("tarvolenCore"));
    return after != 0 && after != before && app.up();
  }, 60s)) << "core before " << before << ", after " << after << " " << app.notices().join(u'|').toStdString();
  EXPECT_TRUE(turnUntil([&] { return chip->property("tooltip").toString() == u"Connected · Restart the proxy core"; },
                        20s));
}

}  // namespace
}  // namespace tarvolen::testing
