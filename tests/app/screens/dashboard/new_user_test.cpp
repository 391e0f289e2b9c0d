// A new user on a machine that reaches nothing but loopback: the real tarvolen program and its core under Xvfb, a
// new home on the application's own default preferences (the test edits none), a network namespace of the test's
// own with only loopback up, and a stand-in panel. Driven from outside as assistive technology drives it: sign in,
// pick a node, Start; then curl and headless Chromium, pointed at the proxy the desktop's settings name, reach a
// loopback origin through that node (Debian's ss-server, whose log shows the origin's address). The Resources page
// shows the sizes of the geodata files the new home got, and a subscription of base64 share links gives its nodes.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "app/models/core_data.h"
#include "tests/app/screens/dashboard/real_exe.h"
#include "tests/support/fake_panel.h"
#include "tests/support/loopback_peer.h"

namespace tarvolen::testing {
namespace {

constexpr char kCipher[] = "chacha20-ietf-poly1305";
constexpr char kPassword[] = "node-password";

// Debian's Shadowsocks server on `node`'s port, verbose, its log in `log`.
bool startShadowsocks(LoopbackPeer& node, const QString& log) {
  node.p->setProcessChannelMode(QProcess::MergedChannels);
  node.p->setStandardOutputFile(log);
  return node.start(QStringLiteral(SS_SERVER),
                    {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(node.port),
                     QStringLiteral("-k"), QString::fromLatin1(kPassword), QStringLiteral("-m"),
                     QString::fromLatin1(kCipher), QStringLiteral("-v")});
}

QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The origin's index page, a fresh profile's headless Chromium through the HTTP proxy on `proxyPort`, its DOM.
QString chromiumThrough(const QString& profileDir, int proxyPort, int origin) {
  QStringList args{QStringLiteral("--headless"), QStringLiteral("--disable-gpu"),
                   QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
                   QStringLiteral("--disable-sync"), QStringLiteral("--no-first-run"), QStringLiteral("--disable-quic"),
                   QStringLiteral("--user-data-dir=") + profileDir,
                   QStringLiteral("--proxy-server=127.0.0.1:%1").arg(proxyPort),
                   // Chromium sends loopback addresses past any proxy unless told not to.
                   QStringLiteral("--proxy-bypass-list=<-loopback>"), QStringLiteral("--dump-dom"),
                   QStringLiteral("http://127.0.0.1:%1/").arg(origin)};
  // Its sandbox refuses to start as root.
  if (::geteuid() == 0) args.prepend(QStringLiteral("--no-sandbox"));
  QProcess chromium;
  chromium.start(QStringLiteral(CHROMIUM), args);
  if (!chromium.waitForFinished(90000)) {
    chromium.kill();
    chromium.waitForFinished(5000);
    return {};
  }
  return QString::fromUtf8(chromium.readAllStandardOutput());
}

// The four geodata files of a new home.
const QStringList kGeodataFiles{QStringLiteral("GEOIP.orbdb"), QStringLiteral("GEOIP.dat"),
                                QStringLiteral("GEOSITE.dat"), QStringLiteral("ASN.mmdb")};

TEST(NewUser, SignsInPicksANodePressesStartAndBrowsesThroughItOffline) {
  if (!inLoopbackNamespace()) return;
  ASSERT_TRUE(xServer().ok());
  screenApp();
  AccessibleHome home;
  ASSERT_TRUE(home.start());
  const QTemporaryDir& root = home.root;
  QProcessEnvironment& env = home.env;

  LoopbackPeer origin;
  const QString www = root.filePath(QStringLiteral("www"));
  ASSERT_TRUE(startOrigin(origin, www)) << "python3 http.server did not start";
  {
    QFile index(QDir(www).filePath(QStringLiteral("index.html")));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("<html><body><p id=\"m\">origin page for the browser</p></body></html>\n");
  }
  LoopbackPeer node;
  const QString nodeLog = root.filePath(QStringLiteral("ss-server.log"));
  ASSERT_TRUE(startShadowsocks(node, nodeLog)) << readAll(nodeLog).toStdString();
  // The Selector starts on a node nobody serves, so only the pick makes the page reachable.
  const int dead = ::testsupport::lowFreePort();

  FakePanel panel;
  servePanel(panel, QStringLiteral("proxies:\n"
                                   "  - {name: Node down, type: socks5, server: 127.0.0.1, port: %1}\n"
                                   "  - {name: Node ss, type: ss, server: 127.0.0.1, port: %2, cipher: %3, "
                                   "password: %4}\n"
                                   "proxy-groups:\n  - {name: pick, type: select, proxies: [Node down, Node ss]}\n"
                                   "rules:\n  - MATCH,pick\n")
                        .arg(dead)
                        .arg(node.port)
                        .arg(QString::fromLatin1(kCipher), QString::fromLatin1(kPassword))
                        .toStdString());
  env.insert(QStringLiteral("TARVOLEN_PANEL_API_BASE"), QString::fromStdString(panel.base()));

  Program app;
  ASSERT_TRUE(app.start(env));
  const qint64 pid = app.process.processId();
  const auto dump = [&] { return drive(env, pid, {QStringLiteral("dump")}).out.toStdString(); };
  const auto output = [&] { return (app.drain(), app.out.toStdString()); };
  const auto wait = [&](const QString& name, int seconds) {
    return drive(env, pid, {QStringLiteral("wait"), name, QString::number(seconds)}).code == 0;
  };
  const auto press = [&](const QString& name) {
    return drive(env, pid, {QStringLiteral("press"), name, QStringLiteral("30")}).code == 0;
  };
  const auto click = [&](const QString& name) {
    return drive(env, pid, {QStringLiteral("click"), name, QStringLiteral("30")}).code == 0;
  };

  ASSERT_TRUE(wait(QStringLiteral("Welcome back"), 90)) << output();
  ASSERT_TRUE(signIn(env, pid)) << dump();
  ASSERT_TRUE(wait(QStringLiteral("Start connection"), 60)) << dump() << requests(panel);
  ASSERT_TRUE(panel.waitForRequests("/sub", 1, 60s)) << requests(panel);
  // The subscription applied on the default preferences: the card names the Selector's node.
  ASSERT_TRUE(wait(QStringLiteral("Node down"), 60)) << dump() << output();
  screen("new_user_home");

  // The node picked in the node dialog.
  ASSERT_TRUE(press(QStringLiteral("Node down"))) << dump();
  ASSERT_TRUE(press(QStringLiteral("Node ss"))) << dump();
  ASSERT_TRUE(press(QStringLiteral("Close"))) << dump();

  // Start: the desktop's proxy names the kernel's port.
  ASSERT_TRUE(press(QStringLiteral("Start connection"))) << dump();
  EXPECT_TRUE(wait(QStringLiteral("Network connected"), 30)) << dump();
  ASSERT_TRUE(until([&] { return desktopProxy(env, "org.gnome.system.proxy", "mode") == u"'manual'"; }, 15s))
      << desktopProxy(env, "org.gnome.system.proxy", "mode").toStdString() << output();
  ASSERT_EQ(desktopProxy(env, "org.gnome.system.proxy.http", "host"), u"'127.0.0.1'");
  const int proxyPort = desktopProxy(env, "org.gnome.system.proxy.http", "port").toInt();
  ASSERT_GT(proxyPort, 0);
  screen("new_user_connected");

  EXPECT_TRUE(until([&] { return curlThrough(proxyPort, origin.port) == u"origin page\n"; }, 30s))
      << "curl through the desktop's proxy\n" << output();
  const QString dom = chromiumThrough(root.filePath(QStringLiteral("chromium")), proxyPort, origin.port);
  EXPECT_TRUE(dom.contains(QStringLiteral("<p id=\"m\">origin page for the browser</p>"))) << dom.toStdString();
  // Both went through the picked node.
  const QString connect = QStringLiteral("connect to 127.0.0.1:%1").arg(origin.port);
  EXPECT_GE(readAll(nodeLog).count(connect), 2) << readAll(nodeLog).toStdString();

  // The Resources page: each geodata file of the new home is the build's seed, shown at its size.
  ASSERT_TRUE(click(QStringLiteral("Settings"))) << dump();
  ASSERT_TRUE(click(QStringLiteral("Resources"))) << dump();
  ASSERT_TRUE(wait(QStringLiteral("Geo Resources"), 30)) << dump();
  const QString geoDir = QFileInfo(findFile(root.path(), QStringLiteral("GEOSITE.dat"))).path();
  ASSERT_FALSE(geoDir.isEmpty());
  for (const QString& name : kGeodataFiles) {
    const qint64 size = QFileInfo(QDir(geoDir).filePath(name)).size();
    EXPECT_GT(size, 0) << name.toStdString();
    EXPECT_EQ(size, QFileInfo(QDir(QStringLiteral(TARVOLEN_GEODATA_SEEDS)).filePath(name)).size()) << name.toStdString();
    // The size line "<size>  ·  <age>".
    const QString shown = QString::fromStdString(models::trafficShowText(models::trafficShowOf(double(size))));
    EXPECT_TRUE(until([&] { return QString::fromStdString(dump()).contains(u'\'' + shown + QStringLiteral("  \u00b7  ")); },
                      20s))
        << name.toStdString() << " at " << shown.toStdString() << "\n" << dump();
  }
  screen("new_user_resources");

  app.drain();
  EXPECT_FALSE(app.out.contains(QStringLiteral("rejected the configuration"))) << app.out.toStdString();
  EXPECT_TRUE(app.stop());
}

// A share link of the Shadowsocks node, named `name` (SIP002: the method and password in base64url).
QByteArray shareLink(int port, const QByteArray& name) {
  const QByteArray user = QByteArray(kCipher) + ':' + kPassword;
  return "ss://" + user.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + "@127.0.0.1:" +
         QByteArray::number(port) + '#' + name.toPercentEncoding();
}

TEST(NewUser, ASubscriptionOfBase64ShareLinksGivesItsNodes) {
  if (!inLoopbackNamespace()) return;
  ASSERT_TRUE(xServer().ok());
  screenApp();
  AccessibleHome home;
  ASSERT_TRUE(home.start());
  const QTemporaryDir& root = home.root;
  QProcessEnvironment& env = home.env;
  LoopbackPeer origin;
  ASSERT_TRUE(startOrigin(origin, root.filePath(QStringLiteral("www")))) << "python3 http.server did not start";
  LoopbackPeer node;
  const QString nodeLog = root.filePath(QStringLiteral("ss-server.log"));
  ASSERT_TRUE(startShadowsocks(node, nodeLog)) << readAll(nodeLog).toStdString();

  FakePanel panel;
  const QByteArray links = shareLink(node.port, "Link one") + '\n' + shareLink(node.port, "Link two") + '\n';
  servePanel(panel, links.toBase64().toStdString());
  env.insert(QStringLiteral("TARVOLEN_PANEL_API_BASE"), QString::fromStdString(panel.base()));

  Program app;
  ASSERT_TRUE(app.start(env));
  const qint64 pid = app.process.processId();
  const auto dump = [&] { return drive(env, pid, {QStringLiteral("dump")}).out.toStdString(); };
  const auto output = [&] { return (app.drain(), app.out.toStdString()); };
  const auto wait = [&](const QString& name, int seconds) {
    return drive(env, pid, {QStringLiteral("wait"), name, QString::number(seconds)}).code == 0;
  };
  ASSERT_TRUE(wait(QStringLiteral("Welcome back"), 90)) << output();
  ASSERT_TRUE(signIn(env, pid)) << dump();
  ASSERT_TRUE(panel.waitForRequests("/sub", 1, 60s)) << requests(panel);
  // The card names the first link's node; the node dialog lists both.
  ASSERT_TRUE(wait(QStringLiteral("Link one"), 60)) << dump() << output();
  ASSERT_TRUE(drive(env, pid, {QStringLiteral("press"), QStringLiteral("Link one"), QStringLiteral("30")}).code == 0)
      << dump();
  EXPECT_TRUE(wait(QStringLiteral("Link two"), 30)) << dump();
  screen("share_link_nodes");
  // The kernel runs the converted profile: the default mixed port carries the page through the node.
  EXPECT_TRUE(until([&] { return curlThrough(kDefaultMixedPort, origin.port) == u"origin page\n"; }, 30s))
      << output();
  EXPECT_TRUE(readAll(nodeLog).contains(QStringLiteral("connect to 127.0.0.1:%1").arg(origin.port)))
      << readAll(nodeLog).toStdString();
  EXPECT_TRUE(app.stop());
}

}  // namespace
}  // namespace tarvolen::testing
