// The real tarvolen program under Xvfb in a new home, watched from outside: its window is drawn on the dashboard
// with its own core connected, and its public-address check asks the lookup service named in its environment (a
// local stand-in) and takes its answer. Then driven from outside as assistive technology drives it (the
// accessibility bus of a session bus of the test's own; the pointer moved by xdotool for the chip's tooltip): the
// panel's subscription of two loopback microsocks nodes A and B and a python3 origin, B picked in the node dialog,
// Start sets the desktop's proxy to the default mixed port, which carries curl to the origin with A stopped;
// Disconnect turns the desktop's proxy off; the chip restarts the core as a new process.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QMap>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include "app/state/http/ip_lookup_table.h"
#include "app/ui_kit/color/scheme.h"
#include "tests/app/screens/dashboard/real_exe.h"
#include "tests/app/state/http/lookup_server.h"
#include "tests/support/fake_panel.h"
#include "tests/support/loopback_peer.h"

namespace tarvolen::testing {
namespace {

TEST(RealTarvolen, OpensOnTheDashboardWithItsCoreAndTakesTheNamedLookupServicesAnswer) {
  ASSERT_TRUE(xServer().ok());
  screenApp();
  state::testing::LookupServer service(200, R"({"ip":"192.0.2.9","country_code":"nl"})");

  QTemporaryDir root;
  // The desktop's proxy stays in a keyfile of the temporary home.
  QProcessEnvironment env = homeEnvironment(root);
  // The first row's service only: the local stand-in.
  env.insert(QString::fromLatin1(state::kIpLookupOriginsVariable),
             service.url().adjusted(QUrl::RemovePath).toString());

  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::MergedChannels);
  app.start(QStringLiteral(TARVOLEN_EXE));
  ASSERT_TRUE(app.waitForStarted(10000));
  QString out;
  QElapsedTimer t;
  t.start();
  auto answered = [&] { return out.contains(QStringLiteral("[APP] checkIp res: ")); };
  // The limit only bounds a hang: a sanitized start on a loaded machine takes seconds.
  while (t.elapsed() < 90000 && app.state() == QProcess::Running && !answered()) {
    app.waitForReadyRead(50);
    out += QString::fromUtf8(app.readAll());
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  ASSERT_TRUE(out.contains(QStringLiteral("[APP] init result: true"))) << out.toStdString();
  ASSERT_TRUE(answered()) << out.toStdString();
  EXPECT_FALSE(out.contains(QStringLiteral("[APP] checkIp res: null"))) << out.toStdString();
  EXPECT_GE(service.requests, 1);
  EXPECT_TRUE(service.lastHead.startsWith("GET / HTTP/1.1")) << service.lastHead.constData();

  // Drawn: the screen holds more than a blank window's few colours.
  QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  ASSERT_FALSE(image.isNull());
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 5)
    for (int x2 = 0; x2 < image.width(); x2 += 5) colours.insert(image.pixel(x2, y));
  EXPECT_GT(colours.size(), 20) << "the window is drawn";
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  image.save(QStringLiteral(SCREENSHOT_DIR "/real_tarvolen.png"));

  app.terminate();
  EXPECT_TRUE(app.waitForFinished(30000));
}

// The pid of `parent`'s child running `name`, or 0.
qint64 childNamed(qint64 parent, const QString& name) {
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (!numeric) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(stat.readAll());
    // "pid (comm) state ppid ..."
    const qsizetype open = text.indexOf(u'(');
    const qsizetype close = text.lastIndexOf(u')');
    const QStringList rest = text.mid(close + 2).split(u' ');
    if (text.mid(open + 1, close - open - 1) == name && rest.size() > 1 && rest[1].toLongLong() == parent &&
        rest[0] != u"Z")
      return pid;
  }
  return 0;
}

// Pointed at a stand-in panel, a new home opens on the sign-in page; a sign-in lands on Home and imports the
// panel's subscription; a restart opens the shell at once, signed in.
TEST(RealTarvolen, OpensOnSignInLandsOnHomeAndARestartKeepsTheSignIn) {
  ASSERT_TRUE(xServer().ok());
  screenApp();
  AccessibleHome home;
  ASSERT_TRUE(home.start());
  QProcessEnvironment& env = home.env;
  FakePanel panel;
  servePanel(panel, kDeadNodeProfile);
  env.insert(QStringLiteral("TARVOLEN_PANEL_API_BASE"), QString::fromStdString(panel.base()));

  QElapsedTimer clock;
  {
    Program app;
    clock.start();
    ASSERT_TRUE(app.start(env));
    const qint64 pid = app.process.processId();
    auto wait = [&](const QString& name, int seconds) {
      return drive(env, pid, {QStringLiteral("wait"), name, QString::number(seconds)}).code == 0;
    };
    ASSERT_TRUE(wait(QStringLiteral("Welcome back"), 90)) << app.out.toStdString();
    const qint64 toSignIn = clock.elapsed();
    EXPECT_TRUE(wait(QStringLiteral("Sign in"), 10));
    EXPECT_TRUE(panel.waitForRequests("/api/v1/guest/comm/config", 1));
    const QImage page = screen("sign_in");
    QSet<QRgb> colours;
    for (int y = 0; y < page.height(); y += 5)
      for (int x = 0; x < page.width(); x += 5) colours.insert(page.pixel(x, y));
    EXPECT_GT(colours.size(), 10) << "the sign-in page is drawn";

    clock.restart();
    const bool signedIn = signIn(env, pid);
    screen("sign_in_typed");
    ASSERT_TRUE(signedIn) << drive(env, pid, {QStringLiteral("dump")}).out.toStdString()
                                  << (app.drain(), app.out.toStdString());
    ASSERT_TRUE(wait(QStringLiteral("Start connection"), 60)) << drive(env, pid, {QStringLiteral("dump")}).out.toStdString()
                                                              << (app.drain(), app.out.toStdString()) << requests(panel);
    const qint64 toHome = clock.elapsed();
    screen("signed_in_home");
    EXPECT_EQ(panel.count("POST", "/api/v1/passport/auth/login"), 1u);
    // The post-sign-in sync downloads the panel's subscription as the current profile.
    EXPECT_TRUE(panel.waitForRequests("/sub", 1, 60s));
    std::printf("[ timing ] new home to the sign-in page %lld ms, sign-in to Home %lld ms\n",
                static_cast<long long>(toSignIn), static_cast<long long>(toHome));
    ASSERT_TRUE(app.waitFor(QStringLiteral("Panel authentication saved"), 30s)) << app.out.toStdString();
    // The typed password is in no line the program wrote.
    app.drain();
    EXPECT_FALSE(app.out.contains(QStringLiteral("password-1")));
    ASSERT_TRUE(app.stop());
  }

  // A restart: the stored sign-in opens the shell at once, without a second sign-in.
  Program again;
  ASSERT_TRUE(again.start(env));
  const qint64 pid = again.process.processId();
  EXPECT_TRUE(drive(env, pid, {QStringLiteral("wait"), QStringLiteral("Start connection"), QStringLiteral("90")}).code == 0)
      << drive(env, pid, {QStringLiteral("dump")}).out.toStdString();
  EXPECT_EQ(panel.count("POST", "/api/v1/passport/auth/login"), 1u);
  screen("restarted_shell");
  EXPECT_TRUE(again.stop());
}

// Signed in at a stand-in panel: Mine shows the panel's account, the account settings send a reminder switch to
// the panel, and Sign out returns to the sign-in page.
TEST(RealTarvolen, MineShowsThePanelsAccountChangesAReminderAndSignsOut) {
  ASSERT_TRUE(xServer().ok());
  screenApp();
  AccessibleHome home;
  ASSERT_TRUE(home.start());
  QProcessEnvironment& env = home.env;
  FakePanel panel;
  servePanel(panel, kDeadNodeProfile);
  const auto ok = [](const std::string& data) { return answerWith(200, FakePanel::success(data)); };
  panel.route("GET", "/api/v1/user/info",
              ok(R"({"email":"user@example.test","balance":1250,"commission_balance":300,"remind_expire":1,)"
                 R"("remind_traffic":0,"created_at":1700000000})"));
  panel.route("GET", "/api/v1/user/getSubscribe",
              ok(R"({"subscribe_url":")" + panel.base() +
                 R"(/sub","u":268435456,"d":0,"transfer_enable":1073741824,"expired_at":1900000000,)"
                 R"("plan_id":1,"plan":{"id":1,"name":"Basic","month_price":900}})"));
  panel.route("POST", "/api/v1/user/update", ok("true"));
  env.insert(QStringLiteral("TARVOLEN_PANEL_API_BASE"), QString::fromStdString(panel.base()));

  Program app;
  ASSERT_TRUE(app.start(env));
  const qint64 pid = app.process.processId();
  const auto wait = [&](const QString& name, int seconds) {
    return drive(env, pid, {QStringLiteral("wait"), name, QString::number(seconds)}).code == 0;
  };
  const auto press = [&](const QString& name) {
    return drive(env, pid, {QStringLiteral("press"), name, QStringLiteral("30")}).code == 0;
  };
  const auto dump = [&] { return drive(env, pid, {QStringLiteral("dump")}).out.toStdString(); };
  ASSERT_TRUE(wait(QStringLiteral("Welcome back"), 90)) << app.out.toStdString();
  ASSERT_TRUE(signIn(env, pid)) << dump();
  ASSERT_TRUE(wait(QStringLiteral("Start connection"), 60)) << dump() << requests(panel);

  // The rail's Mine, clicked as a person clicks it.
  ASSERT_TRUE(drive(env, pid, {QStringLiteral("click"), QStringLiteral("Mine"), QStringLiteral("30")}).code == 0)
      << dump();
  ASSERT_TRUE(wait(QStringLiteral("Quick access"), 30)) << dump() << (app.drain(), app.out.toStdString());
  // The card holds the panel's account: its address, plan, balances and usage.
  for (const char* shown : {"user@example.test", "Basic", "Expires on", "2030-03-17", "¥12.50", "¥3.00",
                            "256 MB / 1 GB", "Renew subscription", "Orders", "Account settings", "Sign out"})
    EXPECT_TRUE(wait(QString::fromUtf8(shown), 20)) << shown << "\n" << dump();
  const QImage mine = screen("mine_page");
  QSet<QRgb> colours;
  for (int y = 0; y < mine.height(); y += 5)
    for (int x = 0; x < mine.width(); x += 5) colours.insert(mine.pixel(x, y));
  EXPECT_GT(colours.size(), 20) << "the Mine page is drawn";

  // Account settings: the traffic reminder switched on goes to the panel with the expiration reminder kept.
  ASSERT_TRUE(press(QStringLiteral("Account settings"))) << dump();
  ASSERT_TRUE(wait(QStringLiteral("Manage account security, reminders, and subscription settings."), 30)) << dump();
  EXPECT_TRUE(wait(QStringLiteral("Account created"), 10)) << dump();
  screen("account_settings");
  // Inside the pushed page the accessibility bus neither presses nor places its controls: the pointer clicks the
  // switch where the page draws it in the 800-wide window centred on the screen (below the window's 40-high title
  // bar), and Escape leaves the page.
  const auto xdotool = [&](const QStringList& args) {
    QProcess x;
    x.setProcessEnvironment(env);
    x.start(QStringLiteral("xdotool"), args);
    return x.waitForFinished(10000) && x.exitCode() == 0;
  };
  ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("976"), QStringLiteral("401"), QStringLiteral("click"),
                       QStringLiteral("1")}));
  ASSERT_TRUE(panel.waitForRequests("/api/v1/user/update", 1, 30s))
      << requests(panel) << dump() << (app.drain(), app.out.toStdString());
  std::string body;
  for (const auto& r : panel.log())
    if (r.path == "/api/v1/user/update") body = r.body;
  EXPECT_EQ(body, R"({"remind_expire":1,"remind_traffic":1})");
  EXPECT_TRUE(wait(QStringLiteral("Reminder settings saved"), 20)) << dump();
  ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));

  // Sign out, scrolled into view and clicked: the sign-in page again.
  ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("700"), QStringLiteral("600"), QStringLiteral("click"),
                       QStringLiteral("--repeat"), QStringLiteral("15"), QStringLiteral("5")}));
  QThread::msleep(800);
  ASSERT_TRUE(drive(env, pid, {QStringLiteral("click"), QStringLiteral("Sign out"), QStringLiteral("30")}).code == 0)
      << dump();
  EXPECT_TRUE(wait(QStringLiteral("Welcome back"), 60)) << dump();
  screen("signed_out");
  app.drain();
  EXPECT_FALSE(app.out.contains(QStringLiteral("password-1")));
  EXPECT_TRUE(app.stop());
}

// The program's window as the screen shows it (its frame found by xdotool), saved under `name`.
QImage windowShot(qint64 pid, const char* name) {
  QProcess search;
  search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                          QStringLiteral("--pid"), QString::number(pid)});
  search.waitForFinished(10000);
  QImage best;
  for (const QString& id : QString::fromUtf8(search.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
    QProcess geometry;
    geometry.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id});
    geometry.waitForFinished(10000);
    QMap<QString, int> g;
    for (const QString& line : QString::fromUtf8(geometry.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
      g.insert(line.section(u'=', 0, 0), line.section(u'=', 1).toInt());
    // The main window: the largest of the program's windows.
    if (g.value(QStringLiteral("WIDTH")) * g.value(QStringLiteral("HEIGHT")) <= best.width() * best.height()) continue;
    best = QGuiApplication::primaryScreen()
               ->grabWindow(0, g.value(QStringLiteral("X")), g.value(QStringLiteral("Y")), g.value(QStringLiteral("WIDTH")),
                            g.value(QStringLiteral("HEIGHT")))
               .toImage();
  }
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  best.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
  return best;
}

// The colour most of the image shows, and how many colours it shows.
std::pair<QRgb, int> dominantColour(const QImage& image) {
  QHash<QRgb, int> seen;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) ++seen[image.pixel(x, y) | 0xFF000000u];
  QRgb top = 0;
  int most = 0;
  for (auto it = seen.cbegin(); it != seen.cend(); ++it)
    if (it.value() > most) {
      most = it.value();
      top = it.key();
    }
  return {top, int(seen.size())};
}

bool shows(const QImage& image, QRgb colour) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if ((image.pixel(x, y) | 0xFF000000u) == (colour | 0xFF000000u)) return true;
  return false;
}

// The stored settings record of the home (the preferences file's "config").
QJsonObject storedConfig(const QString& root) {
  QFile prefs(QFileInfo(findFile(root, QStringLiteral("database.sqlite"))).dir().filePath(
      QStringLiteral("shared_preferences.json")));
  if (!prefs.open(QIODevice::ReadOnly)) return {};
  const QJsonObject stored = QJsonDocument::fromJson(prefs.readAll()).object();
  return QJsonDocument::fromJson(stored.value(QStringLiteral("config")).toString().toUtf8()).object();
}

// Signed in, the Settings page from the navigation, its theme page, a preset tapped there: the window re-themes to
// the preset's scheme at once and the preferences file holds it. A restart on the stored dark mode draws both pages
// dark on the same colour. Each shot is checked by its structure: the scheme's surface behind everything, the
// page's own content over it, the preset's swatch in its own scheme's primary.
TEST(RealTarvolen, APresetColourReThemesTheWindowIsStoredAndBothPagesDrawLightAndDark) {
  ASSERT_TRUE(xServer().ok());
  screenApp();
  AccessibleHome home;
  ASSERT_TRUE(home.start());
  const QTemporaryDir& root = home.root;
  QProcessEnvironment& env = home.env;
  FakePanel panel;
  servePanel(panel, kDeadNodeProfile);
  env.insert(QStringLiteral("TARVOLEN_PANEL_API_BASE"), QString::fromStdString(panel.base()));

  constexpr color::Argb kSeed = 0xFF008C85;
  const auto surface = [](color::Argb seed, bool dark) {
    return color::schemeForSeed(seed, dark ? color::Brightness::dark : color::Brightness::light,
                                color::Variant::content)[color::Role::surface] | 0xFF000000u;
  };
  const auto seedPrimary = [](bool dark) {
    return color::schemeForSeed(kSeed, dark ? color::Brightness::dark : color::Brightness::light,
                                color::Variant::content)[color::Role::primary];
  };
  const auto storedSeed = [&] {
    const QJsonValue v = storedConfig(root.path()).value(QStringLiteral("themeProps")).toObject().value(
        QStringLiteral("primaryColor"));
    return v.isDouble() ? std::int64_t(v.toDouble()) : std::int64_t(-1);
  };

  // The settings page, then the theme page, each shot and checked; the settings page on `settingsSeed`'s scheme,
  // the theme page (after `pick`, when given) on the preset's.
  const auto visitPages = [&](qint64 pid, bool dark, color::Argb settingsSeed, const std::function<void()>& pick) {
    const char* mode = dark ? "dark" : "light";
    auto dump = [&] { return drive(env, pid, {QStringLiteral("dump")}).out.toStdString(); };
    auto wait = [&](const QString& name, int seconds) {
      return drive(env, pid, {QStringLiteral("wait"), name, QString::number(seconds)}).code == 0;
    };
    auto click = [&](const QString& name) {
      return drive(env, pid, {QStringLiteral("click"), name, QStringLiteral("30")}).code == 0;
    };
    // The rail's settings button, clicked with the pointer (the wide layout shows its icon only).
    ASSERT_TRUE(click(QStringLiteral("Settings"))) << dump();
    ASSERT_TRUE(wait(QStringLiteral("Theme"), 30)) << dump();
    for (const char* entry : {"Language", "Application"})
      EXPECT_TRUE(wait(QString::fromLatin1(entry), 5)) << mode << " settings page without " << entry << "\n" << dump();
    QThread::msleep(500);
    const QImage settings = windowShot(pid, dark ? "real_settings_dark" : "real_settings_light");
    ASSERT_FALSE(settings.isNull());
    const auto [settingsBack, settingsColours] = dominantColour(settings);
    EXPECT_EQ(settingsBack, surface(settingsSeed, dark)) << mode;
    EXPECT_GT(settingsColours, 20) << mode << ": the settings page is drawn";

    // Below "More" the row may lie under the window's edge: scrolled into view, then clicked.
    ASSERT_TRUE(drive(env, pid, {QStringLiteral("tap"), QStringLiteral("Theme"), QStringLiteral("30")}).code == 0) << dump();
    ASSERT_TRUE(wait(QStringLiteral("#008C85"), 30)) << dump();
    if (pick) pick();
    QThread::msleep(500);
    const QImage theme = windowShot(pid, dark ? "real_theme_dark" : "real_theme_light");
    ASSERT_FALSE(theme.isNull());
    const auto [themeBack, themeColours] = dominantColour(theme);
    EXPECT_EQ(themeBack, surface(kSeed, dark)) << mode;
    EXPECT_GT(themeColours, 40) << mode << ": the theme page is drawn";
    EXPECT_TRUE(shows(theme, seedPrimary(dark))) << mode << ": the preset's swatch";
  };

  {
    Program app;
    ASSERT_TRUE(app.start(env));
    const qint64 pid = app.process.processId();
    ASSERT_TRUE(drive(env, pid, {QStringLiteral("wait"), QStringLiteral("Welcome back"), QStringLiteral("90")}).code == 0)
        << app.out.toStdString();
    ASSERT_TRUE(signIn(env, pid)) << drive(env, pid, {QStringLiteral("dump")}).out.toStdString();
    ASSERT_TRUE(drive(env, pid, {QStringLiteral("wait"), QStringLiteral("Start connection"), QStringLiteral("60")}).code == 0)
        << drive(env, pid, {QStringLiteral("dump")}).out.toStdString();
    visitPages(pid, false, color::kBrandColor, [&] {
      // Under load the page's entry transition may still be drawing: the brand surface once it is through.
      EXPECT_TRUE(until([&] {
        return dominantColour(windowShot(pid, "real_theme_before_pick")).first == surface(color::kBrandColor, false);
      }, 10s)) << std::hex << dominantColour(windowShot(pid, "real_theme_before_pick")).first;
      ASSERT_TRUE(drive(env, pid, {QStringLiteral("press"), QStringLiteral("#008C85"), QStringLiteral("30")}).code == 0);
      // The window takes the preset's scheme at once; the file holds it once the write is through.
      EXPECT_TRUE(until([&] { return dominantColour(windowShot(pid, "real_theme_picked")).first == surface(kSeed, false); },
                        10s));
      EXPECT_TRUE(until([&] { return storedSeed() == std::int64_t(kSeed); }, 20s)) << storedSeed();
    });
    ASSERT_TRUE(app.stop());
  }
  ASSERT_EQ(storedSeed(), std::int64_t(kSeed));

  // The stored mode turned dark, as the page's own Dark card stores it.
  {
    const QString prefsPath = QFileInfo(findFile(root.path(), QStringLiteral("database.sqlite"))).dir().filePath(
        QStringLiteral("shared_preferences.json"));
    QFile prefs(prefsPath);
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    QJsonObject stored = QJsonDocument::fromJson(prefs.readAll()).object();
    prefs.close();
    QJsonObject config = QJsonDocument::fromJson(stored.value(QStringLiteral("config")).toString().toUtf8()).object();
    QJsonObject theme = config.value(QStringLiteral("themeProps")).toObject();
    theme.insert(QStringLiteral("themeMode"), QStringLiteral("dark"));
    config.insert(QStringLiteral("themeProps"), theme);
    const QString next = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
    stored.insert(QStringLiteral("config"), next);
    if (stored.contains(QStringLiteral("config.lastGood"))) stored.insert(QStringLiteral("config.lastGood"), next);
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly | QIODevice::Truncate));
    prefs.write(QJsonDocument(stored).toJson(QJsonDocument::Compact));
  }
  Program again;
  ASSERT_TRUE(again.start(env));
  const qint64 pid = again.process.processId();
  ASSERT_TRUE(drive(env, pid, {QStringLiteral("wait"), QStringLiteral("Start connection"), QStringLiteral("90")}).code == 0)
      << drive(env, pid, {QStringLiteral("dump")}).out.toStdString();
  visitPages(pid, true, kSeed, {});
  EXPECT_TRUE(again.stop());
}

// In a network namespace of its own (inLoopbackNamespace), on the application's default preferences: the default
// mixed port is free there.
TEST(RealTarvolen, ConnectsFromItsCardAndRestartsItsCoreDrivenFromOutside) {
  if (!inLoopbackNamespace()) return;
  ASSERT_TRUE(xServer().ok());
  screenApp();
  AccessibleHome home;
  ASSERT_TRUE(home.start());
  const QTemporaryDir& root = home.root;
  QProcessEnvironment& env = home.env;

  LoopbackPeer origin;
  ASSERT_TRUE(startOrigin(origin, root.filePath(QStringLiteral("www")))) << "python3 http.server did not start";
  LoopbackPeer a, b;
  for (LoopbackPeer* peer : {&a, &b})
    ASSERT_TRUE(peer->start(QStringLiteral("microsocks"), {QStringLiteral("-i"), QStringLiteral("127.0.0.1"),
                                                           QStringLiteral("-p"), QString::number(peer->port)}))
        << "microsocks did not start";

  // The panel's subscription: socks5 nodes A and B behind the Selector "pick".
  FakePanel panel;
  servePanel(panel, QStringLiteral("proxies:\n"
                                   "  - {name: A, type: socks5, server: 127.0.0.1, port: %1}\n"
                                   "  - {name: B, type: socks5, server: 127.0.0.1, port: %2}\n"
                                   "proxy-groups:\n  - {name: pick, type: select, proxies: [A, B]}\n"
                                   "rules:\n  - MATCH,pick\n")
                        .arg(a.port)
                        .arg(b.port)
                        .toStdString());
  env.insert(QStringLiteral("TARVOLEN_PANEL_API_BASE"), QString::fromStdString(panel.base()));

  Program app;
  ASSERT_TRUE(app.start(env));
  const qint64 pid = app.process.processId();
  ASSERT_TRUE(app.waitFor(QStringLiteral("[APP] init result: true"))) << app.out.toStdString();
  auto dump = [&] { return drive(env, pid, {QStringLiteral("dump")}).out.toStdString(); };
  auto wait = [&](const QString& name, int seconds = 60) {
    return drive(env, pid, {QStringLiteral("wait"), name, QString::number(seconds)}).code == 0;
  };
  auto press = [&](const QString& name) {
    return drive(env, pid, {QStringLiteral("press"), name, QStringLiteral("30")}).code == 0;
  };
  ASSERT_TRUE(signIn(env, pid)) << dump();
  const int mixed = kDefaultMixedPort;
  const QString connectedChip = QStringLiteral("Connected · Restart the proxy core");

  // On the dashboard with the profile applied: the Selector starts on A, whose node the card names.
  ASSERT_TRUE(wait(QStringLiteral("Start connection"), 90)) << dump();
  ASSERT_TRUE(until([&] { return curlThrough(mixed, origin.port) == u"origin page\n"; }, 30s))
      << "the profile was not applied";
  // The chip's tooltip, shown under the pointer.
  const Driven tip = drive(env, pid, {QStringLiteral("hover"), connectedChip, QStringLiteral("30")});
  EXPECT_EQ(tip.code, 0) << tip.out.toStdString() << "\n" << dump();
  EXPECT_EQ(tip.out, connectedChip);

  // B picked in the node dialog; A stopped, so only B can carry the page.
  ASSERT_TRUE(press(QStringLiteral("A"))) << dump();
  ASSERT_TRUE(wait(QStringLiteral("B"), 30)) << dump();
  ASSERT_TRUE(press(QStringLiteral("B"))) << dump();
  ASSERT_TRUE(press(QStringLiteral("Close"))) << dump();
  a.stop();
  ASSERT_TRUE(until([&] { return curlThrough(mixed, origin.port) == u"origin page\n"; }, 15s))
      << "B does not carry the page";

  // Start: the card tells the running connection, and the desktop's proxy is the mixed port.
  ASSERT_TRUE(press(QStringLiteral("Start connection"))) << dump();
  EXPECT_TRUE(wait(QStringLiteral("Network connected"), 30)) << dump();
  EXPECT_TRUE(until([&] { return desktopProxy(env, "org.gnome.system.proxy", "mode") == u"'manual'"; }, 15s))
      << desktopProxy(env, "org.gnome.system.proxy", "mode").toStdString();
  EXPECT_EQ(desktopProxy(env, "org.gnome.system.proxy.http", "host"), u"'127.0.0.1'");
  EXPECT_EQ(desktopProxy(env, "org.gnome.system.proxy.http", "port"), QString::number(mixed));
  EXPECT_EQ(curlThrough(desktopProxy(env, "org.gnome.system.proxy.http", "port").toInt(), origin.port),
            u"origin page\n");

  // Disconnect: the desktop's proxy off again.
  ASSERT_TRUE(press(QStringLiteral("Disconnect"))) << dump();
  EXPECT_TRUE(until([&] { return desktopProxy(env, "org.gnome.system.proxy", "mode") == u"'none'"; }, 20s))
      << desktopProxy(env, "org.gnome.system.proxy", "mode").toStdString();
  EXPECT_TRUE(wait(QStringLiteral("Start connection"), 30)) << dump();

  // The chip: the core restarts as a new process and connects again.
  const qint64 before = childNamed(pid, QStringLiteral("tarvolenCore"));
  ASSERT_NE(before, 0);
  ASSERT_TRUE(press(connectedChip)) << dump();
  qint64 after = 0;
  EXPECT_TRUE(until([&] {
    after = childNamed(pid, QStringLiteral("tarvolenCore"));
    return after != 0 && after != before;
  }, 60s)) << "core before " << before << ", after " << after;
  EXPECT_TRUE(wait(connectedChip, 60)) << dump();

  app.drain();
  EXPECT_TRUE(app.stop()) << app.out.toStdString();
}

}  // namespace
}  // namespace tarvolen::testing
