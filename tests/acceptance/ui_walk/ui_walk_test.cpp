// Every page a user reaches from the home, walked in the real window: the real tarvolen program and its core
// under Xvfb with a window manager, a new home, the stand-in panel, in a network namespace with only loopback.
// Driven only by pointer and keyboard events at controls found by their accessible names. Each page is opened
// from the home as a user would, its back control must show inside the window below the title bar over a
// screenshot region that is not blank, and it is left by that control, then opened again and left by Escape.
// Every page module of the source tree must be among those the stops reached. The keyboard alone (Tab, Enter,
// Space) reaches Start, a node in the node dialog and the Settings page, with the focus ring drawn round each.
// The application's output must stay free of QML warnings. Screenshots are kept in the build folder.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QRect>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include "app/profiles/remote/service_config_reader.h"
#include "tests/app/screens/dashboard/real_exe.h"
#include "tests/support/fake_panel.h"

namespace tarvolen::testing {
namespace {

// The window's own title bar: nothing opened on the page may cover it.
constexpr int kTitleBarHeight = 40;

// A wait for the tree to change reads the whole tree each time: at most this often.
constexpr std::chrono::milliseconds kPoll{400};

// One stop of the walk: taps from the place the walk stands (the sign-in page, the dashboard, the account page or
// the Settings page), the page's back control ("A|B": whichever the layout shows), a control of its content, the
// keys (or "tap:" a control) that bring the walk back to where it stood once the page itself is gone (a page
// opened from a sheet or another page leaves those open), and the page modules the stop shows.
struct Stop {
  const char* page;
  QStringList open;
  QString leave;
  QString content;
  QStringList after;
  QStringList modules;
};

struct Box {
  QRect control;
  QRect window;
};

// "x y w h" lines of the driver's "shown".
Box parseBox(const QString& out) {
  const QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
  const auto rect = [](const QString& line) {
    const QStringList n = line.split(u' ', Qt::SkipEmptyParts);
    return n.size() == 4 ? QRect(n[0].toInt(), n[1].toInt(), n[2].toInt(), n[3].toInt()) : QRect();
  };
  Box b;
  if (!lines.isEmpty()) b.control = rect(lines.first());
  if (lines.size() > 1) b.window = rect(lines[1]);
  return b;
}

// Drawn: the region holds more than one flat colour (a zero-width sheet leaves only its dimmed barrier there).
bool drawn(const QImage& shot, const QRect& region) {
  const QRect r = region.intersected(shot.rect());
  if (r.isEmpty()) return false;
  int low = 255, high = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const int g = qGray(shot.pixel(x, y));
      low = std::min(low, g);
      high = std::max(high, g);
    }
  return high - low >= 40;
}

// The lines of the application's output a clean QML run never prints.
QStringList qmlComplaints(const QString& out) {
  static const QRegularExpression bad(QStringLiteral(
      R"(exception:|TypeError|ReferenceError|Binding loop|qrc:/.*\.qml:\d+|QML \w+: |Cannot assign|is not a function)"));
  QStringList lines;
  for (const QString& line : out.split(u'\n'))
    if (bad.match(line).hasMatch()) lines << line;
  return lines;
}

// Every page module of the application's screens, editors, settings and account folders, by its file's name.
// SubPage is the frame the settings pages are built on, and NotSupportedPage stands in for a navigation entry
// that has no page (every entry has one): neither is a page a user opens.
QStringList pageModules() {
  QStringList out;
  for (const char* dir : {"app/screens", "app/editors", "app/settings", "app/account"}) {
    QDirIterator it(QStringLiteral(TARVOLEN_SOURCE_DIR "/") + QLatin1String(dir), {QStringLiteral("*Page.qml")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString name = QFileInfo(it.next()).completeBaseName();
      if (name != u"SubPage" && name != u"NotSupportedPage") out << name;
    }
  }
  out.sort();
  return out;
}

// The profile the panel's subscription serves: one node nobody serves, enough for the pages to have content, and
// a provider the panel serves too, for the providers page.
std::string profileFor(const std::string& base) {
  return "proxies:\n  - {name: Node down, type: socks5, server: 127.0.0.1, port: 9}\n"
         "proxy-providers:\n  spare: {type: http, url: '" + base + "/spare', interval: 86400, path: ./spare.yaml}\n"
         "proxy-groups:\n  - {name: pick, type: select, proxies: [Node down], use: [spare]}\nrules:\n  - MATCH,pick\n";
}

QStringList names(std::initializer_list<const char*> list) {
  QStringList out;
  for (const char* n : list) out << QString::fromUtf8(n);
  return out;
}

// From the sign-in page, before signing in.
const std::vector<Stop> kSignIn{
    {"Create account / service center", names({"Create account", "Continue in service center"}),
     QStringLiteral("Back|Close"), {}, names({"tap:Back to sign in"}), names({"ServiceCenterPage"})},
};

// From the dashboard.
const std::vector<Stop> kDashboard{
    {"Features", names({"Features"}), QStringLiteral("Close"), QStringLiteral("TUN"), {}, {}},
    {"Chain proxy", names({"Features", "Chain proxy"}), QStringLiteral("Close"), QStringLiteral("Enable proxy chain"),
     {}, names({"ChainProxyListPage"})},
    {"Features / Added rules", names({"Features", "Added rules"}), QStringLiteral("Back|Close"), {}, {},
     names({"AddedRulesPage"})},
    {"Features / Script", names({"Features", "Script"}), QStringLiteral("Back|Close"), {}, {}, names({"ScriptsPage"})},
};

// From the account page of the navigation.
const std::vector<Stop> kAccount{
    {"Orders", names({"Orders"}), QStringLiteral("Back|Close"), {}, {}, names({"OrdersPage"})},
    {"Traffic details", names({"Traffic details"}), QStringLiteral("Back|Close"), {}, {},
     names({"TrafficDetailsPage"})},
    {"Support tickets", names({"Support tickets"}), QStringLiteral("Back|Close"), {}, {},
     names({"SupportTicketsPage"})},
    {"Notices", names({"Notices"}), QStringLiteral("Back|Close"), {}, {}, names({"NoticesPage"})},
    {"User guide", names({"User guide"}), QStringLiteral("Back|Close"), {}, {}, names({"KnowledgeBasePage"})},
    {"Invite management", names({"Invite management"}), QStringLiteral("Back|Close"), {}, {}, names({"InvitePage"})},
    {"Account settings", names({"Account settings"}), QStringLiteral("Back|Close"), {}, {},
     names({"AccountSettingsPage"})},
    {"Gift cards", names({"Gift cards"}), QStringLiteral("Back|Close"), {}, {}, names({"GiftCardPage"})},
    {"Support tickets / ticket", names({"Support tickets", "Walk ticket"}), QStringLiteral("Close"), {},
     names({"Escape"}), names({"SupportTicketPage"})},
};

// From the plans page of the navigation: a plan's checkout, and the payment of the order it places.
const std::vector<Stop> kPlans{
    {"Plan checkout", names({"Purchase plan"}), QStringLiteral("Back|Close"), QStringLiteral("Buy now"), {},
     names({"CheckoutPage"})},
    {"Plan checkout / payment", names({"Purchase plan", "Buy now"}), QStringLiteral("Back|Close"), {},
     names({"Escape"}), names({"PaymentPage"})},
};

// The override page of the profile's row: Profiles (a sheet), the row's menu, its "More", "Override".
QStringList override(std::initializer_list<const char*> then) {
  QStringList out = names({"Profiles", "More", "More", "Override"});
  for (const char* n : then) out << QString::fromUtf8(n);
  return out;
}

// From the Settings page, top to bottom: "More", then the settings pages.
const std::vector<Stop> kSettings{
    {"Proxies", names({"Proxies"}), QStringLiteral("Close"), {}, {}, names({"ProxiesPage"})},
    {"Proxies / Providers", names({"Proxies", "More", "Providers"}), QStringLiteral("Back|Close"), {},
     names({"Escape"}), names({"ProvidersPage"})},
    {"Profiles", names({"Profiles"}), QStringLiteral("Close"), {}, {}, names({"ProfilesPage"})},
    {"Profiles / Edit", names({"Profiles", "More", "Edit"}), QStringLiteral("Back|Close"), {}, names({"Escape"}),
     names({"ProfileFormPage"})},
    {"Profiles / Edit / content", names({"Profiles", "More", "Edit", "Edit"}), QStringLiteral("Back|Close"), {},
     names({"Escape", "Escape"}), names({"CodeEditorPage"})},
    {"Profiles / Preview", names({"Profiles", "More", "Preview"}), QStringLiteral("Back|Close"), {}, names({"Escape"}),
     names({"ProfilePreviewPage"})},
    {"Profiles / Override", override({}), QStringLiteral("Back|Close"), QStringLiteral("Standard"), names({"Escape"}),
     names({"ProfileOverridePage"})},
    {"Profiles / Override / Global rules", override({"Control global added rules"}), QStringLiteral("Back|Close"), {},
     names({"Escape", "Escape"}), names({"GlobalRuleSwitchesPage"})},
    {"Profiles / Override / Proxy group", override({"Custom", "Proxy group"}), QStringLiteral("Back|Close"), {},
     names({"Escape", "Escape"}), names({"ProxyGroupsPage"})},
    {"Profiles / Override / Proxy group / Add", override({"Custom", "Proxy group", "Add"}),
     QStringLiteral("Back|Close"), {}, names({"Escape", "Escape", "Escape"}), names({"ProxyGroupEditorPage"})},
    {"Profiles / Override / Rule", override({"Custom", "Rule"}), QStringLiteral("Back|Close"), {},
     names({"Escape", "Escape"}), names({"CustomRulesPage"})},
    {"Profiles / Override / Rule / Add", override({"Custom", "Rule", "Add"}), QStringLiteral("Back|Close"), {},
     names({"Escape", "Escape", "Escape"}), names({"RuleEditorPage"})},
    {"Profiles / Override / Rule / Add / Proxy type", override({"Custom", "Rule", "Add", "Proxy type"}),
     QStringLiteral("Back|Close"), {}, names({"Escape", "Escape", "Escape", "Escape"}), names({"RulePickerPage"})},
    {"Requests", names({"Requests"}), QStringLiteral("Close"), {}, {}, names({"RequestsPage"})},
    {"Connections", names({"Connections"}), QStringLiteral("Close"), {}, {}, names({"ConnectionsPage"})},
    {"Resources", names({"Resources"}), QStringLiteral("Close"), QStringLiteral("Geo Resources"), {},
     names({"ResourcesPage"})},
    {"Logs", names({"Logs"}), QStringLiteral("Close"), {}, {}, names({"LogsPage"})},
    {"Theme", names({"Theme"}), QStringLiteral("Back"), QStringLiteral("Text Scaling"), {}, names({"ThemePage"})},
    {"Hotkey Management", names({"Hotkey Management"}), QStringLiteral("Back"), {}, {},
     names({"HotkeyManagementPage"})},
    {"Basic configuration", names({"Basic configuration"}), QStringLiteral("Back"), QStringLiteral("Hosts"), {},
     names({"BasicConfigPage"})},
    {"Basic configuration / Hosts", names({"Basic configuration", "Hosts"}), QStringLiteral("Back|Close"), {},
     names({"Escape"}), names({"KeyValueEditorPage"})},
    {"Advanced configuration", names({"Advanced configuration"}), QStringLiteral("Back"), QStringLiteral("Network"), {},
     names({"AdvancedConfigPage"})},
    {"Advanced configuration / Network", names({"Advanced configuration", "Network"}), QStringLiteral("Close"), {},
     names({"Escape"}), names({"NetworkSettingsPage"})},
    {"Advanced configuration / Network / Bypass domain", names({"Advanced configuration", "Network", "Bypass domain"}),
     QStringLiteral("Back|Close"), {}, names({"Escape", "Escape"}), names({"ListEditorPage"})},
    {"Advanced configuration / On Demand", names({"Advanced configuration", "On Demand"}), QStringLiteral("Close|Back"),
     {}, names({"Escape"}), names({"OnDemandPage"})},
    {"Advanced configuration / DNS", names({"Advanced configuration", "DNS"}), QStringLiteral("Close"), {},
     names({"Escape"}), names({"DnsOverridePage"})},
    {"Advanced configuration / Added rules", names({"Advanced configuration", "Added rules"}), QStringLiteral("Close"),
     {}, names({"Escape"}), names({"AddedRulesPage"})},
    {"Advanced configuration / Script", names({"Advanced configuration", "Script"}), QStringLiteral("Close"), {},
     names({"Escape"}), names({"ProfileScriptsPage"})},
    {"Application", names({"Application"}), QStringLiteral("Back"), {}, {}, names({"ApplicationSettingsPage"})},
};

// The Settings page's last group, once developer mode is on.
const std::vector<Stop> kSettingsOther{
    {"Developer mode", names({"Developer mode"}), QStringLiteral("Back"), {}, {}, names({"DeveloperPage"})},
    {"About", names({"About"}), QStringLiteral("Back"), {}, {}, names({"AboutPage"})},
};

// "x y w h", as the driver prints a control's place.
QString boxText(const QRect& r) {
  return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// A screenshot's name for a page.
QString fileName(const char* page) {
  return QString::fromLatin1(page).replace(QRegularExpression(QStringLiteral("[^A-Za-z]+")), QStringLiteral("_"));
}

class Walk {
 public:
  Walk(const QProcessEnvironment& env, Program& app) : env_(env), app_(app), pid_(app.process.processId()) {}

  bool run(const QStringList& args) { return drive(env_, pid_, args).code == 0; }
  QString out(const QStringList& args) { return drive(env_, pid_, args).out; }
  bool tap(const QString& name, const QString& button = QStringLiteral("1")) {
    return run({QStringLiteral("tap"), name, QStringLiteral("30"), button});
  }
  bool key(const QString& keys) { return run({QStringLiteral("key"), keys}); }
  int count(const QString& name) { return out({QStringLiteral("count"), name}).toInt(); }
  // Fewer shown controls of that name than `before` (a page under a sheet keeps its own).
  bool fewer(const QString& name, int before) {
    return until([&] { return count(name) < before; }, 20s, kPoll);
  }
  std::string dump() { return out({QStringLiteral("dump")}).toStdString(); }

  // Opens the stop's page, checks it, and leaves it by `how`: "back" (its control), "escape" or "mouse" (the
  // pointer's back button).
  void visit(const Stop& s, const char* how) {
    SCOPED_TRACE(std::string(s.page) + " left by " + how);
    for (const QString& name : s.open) ASSERT_TRUE(tap(name)) << "open: " << name.toStdString() << "\n" << dump();
    Driven shown = drive(env_, pid_, {QStringLiteral("shown"), s.leave, QStringLiteral("30")});
    ASSERT_EQ(shown.code, 0) << "no " << s.leave.toStdString() << "\n" << dump();
    // A sheet slides in from the window's edge: its place is read once it has come to rest.
    Box b = parseBox(shown.out);
    if (!b.window.contains(b.control))
      until(
          [&] {
            shown = drive(env_, pid_, {QStringLiteral("shown"), s.leave, QStringLiteral("5")});
            b = parseBox(shown.out);
            return shown.code == 0 && b.window.contains(b.control);
          },
          5s);
    const int controls = count(s.leave);
    ASSERT_TRUE(b.window.isValid()) << shown.out.toStdString();
    // Inside the window, below its own title bar.
    EXPECT_TRUE(b.window.contains(b.control)) << shown.out.toStdString();
    EXPECT_GE(b.control.top(), b.window.top() + kTitleBarHeight) << shown.out.toStdString();
    if (!s.content.isEmpty()) {
      const Driven content = drive(env_, pid_, {QStringLiteral("shown"), s.content, QStringLiteral("20")});
      EXPECT_EQ(content.code, 0) << s.content.toStdString() << "\n" << dump();
      const Box c = parseBox(content.out);
      EXPECT_TRUE(b.window.contains(c.control.center())) << content.out.toStdString();
    }
    // The entry transitions end within 300 ms.
    QThread::msleep(400);
    const QImage shot = screen(qPrintable(QStringLiteral("walk_") + fileName(s.page) + u'_' + QLatin1String(how)));
    // The back control and the title beside it.
    const QRect around = b.control.adjusted(-120, -4, 240, 4);
    EXPECT_TRUE(drawn(shot, around)) << "blank around " << s.leave.toStdString();

    if (std::string(how) == "back") {
      ASSERT_TRUE(tap(s.leave)) << dump();
    } else if (std::string(how) == "escape") {
      ASSERT_TRUE(key(QStringLiteral("Escape")));
    } else {
      ASSERT_TRUE(tap(s.leave, QStringLiteral("8"))) << dump();
    }
    // Fewer such controls, or the one the page showed gone: a page left may uncover one of the page under it.
    EXPECT_TRUE(until(
        [&] {
          const QStringList boxes = out({QStringLiteral("boxes"), s.leave}).split(u'\n', Qt::SkipEmptyParts);
          return boxes.size() < controls || !boxes.contains(boxText(b.control));
        },
        20s, kPoll))
        << dump();
    // The last count of the layers, while nothing was done since.
    int layers = -1;
    for (const QString& k : s.after) {
      if (k.startsWith(u"tap:")) {
        ASSERT_TRUE(tap(k.mid(4))) << dump();
        layers = -1;
        continue;
      }
      // One layer at a time: a key pressed while the layer above still closes may go to it.
      const int open = layers >= 0 ? layers : count(QStringLiteral("Back|Close"));
      ASSERT_TRUE(key(k));
      // Nothing above where the walk stands: no layer is left to close.
      layers = -1;
      if (open > standing_) until([&] { return (layers = count(QStringLiteral("Back|Close"))) < open; }, 5s, kPoll);
    }
    // Back where the walk stood: no page or sheet left open by this stop.
    EXPECT_TRUE((layers >= 0 && layers < standing_ + 1) || fewer(QStringLiteral("Back|Close"), standing_ + 1))
        << dump();
    app_.drain();
    const QStringList complaints = qmlComplaints(app_.out.mid(seen_));
    seen_ = app_.out.size();
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join(u'\n').toStdString();
    visited_ << QStringLiteral("%1 (%2)").arg(QLatin1String(s.page), QLatin1String(how));
  }

  // Tab alone brings the focus to the control `name`, and the focus ring is drawn round it: the band just
  // outside the control changes when the focus moves on to the next control, and back.
  void focusByTab(const QString& name, const char* shot) {
    SCOPED_TRACE("keyboard: " + name.toStdString());
    const Driven at = drive(env_, pid_, {QStringLiteral("tabto"), name, QStringLiteral("60")});
    ASSERT_EQ(at.code, 0) << at.out.toStdString() << "\n" << dump();
    const QRect box = parseBox(at.out).control;
    ASSERT_TRUE(box.isValid()) << at.out.toStdString();
    // The ring follows its control every 50 ms.
    QThread::msleep(300);
    const QImage ringed = screen(shot);
    ASSERT_TRUE(key(QStringLiteral("Tab")));
    QThread::msleep(300);
    const QImage away = screen(qPrintable(QLatin1String(shot) + QStringLiteral("_away")));
    ASSERT_TRUE(key(QStringLiteral("shift+Tab")));
    ASSERT_TRUE(run({QStringLiteral("tabto"), name, QStringLiteral("0")})) << dump();
    // The ring's 2 px line lies just outside the control.
    const QRect outer = box.adjusted(-2, -2, 2, 2).intersected(ringed.rect());
    int changed = 0, band = 0;
    for (int y = outer.top(); y <= outer.bottom(); ++y)
      for (int x = outer.left(); x <= outer.right(); ++x) {
        if (box.contains(x, y)) continue;
        ++band;
        if (std::abs(qGray(ringed.pixel(x, y)) - qGray(away.pixel(x, y))) >= 40) ++changed;
      }
    EXPECT_GE(changed, band / 2) << "no focus ring round " << name.toStdString() << ": " << changed << " of " << band;
  }

  // Where the walk stands now: what a stop that failed half-way is closed back to.
  void stand() { standing_ = count(QStringLiteral("Back|Close")); }
  // A stop whose checks all held adds its page modules to those reached.
  void stop(const Stop& s, const char* how) {
    const int before = failures();
    visit(s, how);
    if (failures() == before) {
      for (const QString& m : s.modules) reached_.insert(m);
      return;
    }
    // What the window showed and the application said meanwhile, for the fault's cause.
    screen(qPrintable(QStringLiteral("failed_") + fileName(s.page) + u'_' + QLatin1String(how)));
    app_.drain();
    std::printf("application output after %s:\n%s\n", s.page, qPrintable(app_.out.mid(seen_).right(4000)));
    QFile whole(QStringLiteral(SCREENSHOT_DIR "/application_output.txt"));
    if (whole.open(QIODevice::WriteOnly)) whole.write(app_.out.toUtf8());
    seen_ = app_.out.size();
    // The next stops still start from where the walk stands.
    for (int i = 0; i < 6 && count(QStringLiteral("Back|Close")) > standing_; ++i) {
      key(QStringLiteral("Escape"));
      QThread::msleep(500);
    }
  }
  void reached(const QString& module) { reached_.insert(module); }
  const std::set<QString>& reachedModules() const { return reached_; }

  const QStringList& visited() const { return visited_; }
  // What the start printed before the walk: checked on its own.
  void skipStart() {
    app_.drain();
    startComplaints_ = qmlComplaints(app_.out);
    seen_ = app_.out.size();
  }
  QStringList startComplaints_;

 private:
  QProcessEnvironment env_;
  Program& app_;
  qint64 pid_;
  qsizetype seen_ = 0;
  QStringList visited_;
  std::set<QString> reached_;
  int standing_ = 0;

  static int failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }
};

TEST(UiWalk, EveryPageOpensInsideTheWindowAndIsLeftByBackAndEscape) {
  if (!inLoopbackNamespace()) return;
  // A window manager of its own, as a desktop has.
  XServer x(XVFB, OPENBOX);
  ASSERT_TRUE(x.ok());
  screenApp();
  AccessibleHome home;
  ASSERT_TRUE(home.start());
  QProcessEnvironment& env = home.env;
  FakePanel panel;
  servePanel(panel, profileFor(panel.base()));
  panel.route("GET", "/spare",
              answerWith(200, "proxies:\n  - {name: Node spare, type: socks5, server: 127.0.0.1, port: 9}\n",
                         "text/plain"));
  // Registration goes through the service center's web page.
  panel.route("GET", "/api/v1/guest/comm/config", answerWith(200, FakePanel::success(R"({"is_captcha":1})")));
  // What the account pages behind others need: a plan to buy, the order it places, a support ticket.
  const auto ok = [](const std::string& data) { return answerWith(200, FakePanel::success(data)); };
  panel.route("GET", "/api/v1/user/plan/fetch", ok(R"([{"id":5,"name":"Walk plan","month_price":1000,"sell":1}])"));
  panel.route("POST", "/api/v1/user/order/save", ok(R"("T1")"));
  panel.route("GET", "/api/v1/user/order/detail",
              ok(R"({"trade_no":"T1","plan":{"name":"Walk plan"},"total_amount":1000,"status":0})"));
  panel.route("GET", "/api/v1/user/order/getPaymentMethod", ok(R"([{"id":1,"name":"Card"}])"));
  panel.route("GET", "/api/v1/user/ticket/fetch", ok(R"([{"id":1,"subject":"Walk ticket","status":0}])"));
  panel.route("GET", "/api/v1/user/ticket/fetch?id=1",
              ok(R"({"id":1,"subject":"Walk ticket","status":0,"message":[{"message":"Hello","is_me":1}]})"));
  env.insert(QStringLiteral("TARVOLEN_PANEL_API_BASE"), QString::fromStdString(panel.base()));
  // The web engine's sandbox refuses to start as root, and takes the program with it. Its Chromium (not built
  // with the sanitizer) deletes an object through a base of another size when a web view goes; the program's own
  // code keeps the check.
  if (::geteuid() == 0) env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
  const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
  env.insert(QStringLiteral("ASAN_OPTIONS"),
             (asan.isEmpty() ? QString() : asan + u':') + QStringLiteral("new_delete_type_mismatch=0"));

  // The operator's service configuration offers gift cards: its last accepted document, as a start finds it.
  const QString data = env.value(QStringLiteral("XDG_DATA_HOME")) + QStringLiteral("/tarvolen");
  ASSERT_TRUE(QDir().mkpath(data));
  QFile preferences(data + QStringLiteral("/shared_preferences.json"));
  ASSERT_TRUE(preferences.open(QIODevice::WriteOnly));
  preferences.write(QByteArray("{\"") + profiles::kRemoteConfigCacheKey + "\":\"{\\\"exchange\\\":true}\"}");
  preferences.close();

  Program app;
  ASSERT_TRUE(app.start(env));
  Walk walk(env, app);
  const auto standAfter = [&](const QString& name) {
    const bool shown = walk.run({QStringLiteral("shown"), name, QStringLiteral("60")});
    walk.stand();
    return shown;
  };
  ASSERT_TRUE(walk.run({QStringLiteral("wait"), QStringLiteral("Welcome back"), QStringLiteral("90")})) << app.out.toStdString();
  walk.reached(QStringLiteral("PanelSignInPage"));
  // A user gives the window the screen.
  ASSERT_TRUE(walk.tap(QStringLiteral("Maximize"))) << walk.dump();
  ASSERT_TRUE(standAfter(QStringLiteral("Restore"))) << walk.dump();
  walk.skipStart();
  EXPECT_TRUE(walk.startComplaints_.isEmpty()) << walk.startComplaints_.join(u'\n').toStdString();
  for (const Stop& s : kSignIn) {
    walk.stop(s, "back");
    walk.stop(s, "escape");
  }
  // A stop that failed may have left the registration form.
  if (walk.count(QStringLiteral("Back to sign in")) > 0) walk.tap(QStringLiteral("Back to sign in"));
  ASSERT_TRUE(signIn(env, app.process.processId())) << walk.dump();
  ASSERT_TRUE(walk.run({QStringLiteral("wait"), QStringLiteral("Start connection"), QStringLiteral("60")})) << walk.dump();
  ASSERT_TRUE(walk.run({QStringLiteral("wait"), QStringLiteral("Node down"), QStringLiteral("60")})) << walk.dump();
  ASSERT_TRUE(standAfter(QStringLiteral("Start connection"))) << walk.dump();
  walk.reached(QStringLiteral("HomePage"));
  walk.reached(QStringLiteral("DashboardPage"));
  screen("walk_home");

  // Keyboard alone: Start on the dashboard, a node in the node dialog, the Settings page.
  walk.focusByTab(QStringLiteral("Start connection"), "keys_start");
  ASSERT_TRUE(walk.key(QStringLiteral("space")));
  EXPECT_TRUE(walk.run({QStringLiteral("shown"), QStringLiteral("Disconnect"), QStringLiteral("60")})) << walk.dump();
  ASSERT_TRUE(walk.key(QStringLiteral("space")));
  EXPECT_TRUE(walk.run({QStringLiteral("shown"), QStringLiteral("Start connection"), QStringLiteral("60")})) << walk.dump();
  walk.focusByTab(QStringLiteral("Node down"), "keys_node_row");
  ASSERT_TRUE(walk.key(QStringLiteral("Return")));
  EXPECT_TRUE(walk.run({QStringLiteral("shown"), QStringLiteral("Hide unavailable"), QStringLiteral("20")}))
      << walk.dump();
  walk.focusByTab(QStringLiteral("Node down"), "keys_node");
  ASSERT_TRUE(walk.key(QStringLiteral("Return")));
  ASSERT_TRUE(walk.key(QStringLiteral("Escape")));
  EXPECT_TRUE(walk.run({QStringLiteral("gone"), QStringLiteral("Hide unavailable"), QStringLiteral("20")}))
      << walk.dump();
  walk.focusByTab(QStringLiteral("Settings"), "keys_settings");
  ASSERT_TRUE(walk.key(QStringLiteral("space")));
  EXPECT_TRUE(walk.run({QStringLiteral("shown"), QStringLiteral("Theme"), QStringLiteral("20")})) << walk.dump();
  ASSERT_TRUE(walk.tap(QStringLiteral("Home"))) << walk.dump();
  ASSERT_TRUE(walk.run({QStringLiteral("shown"), QStringLiteral("Start connection"), QStringLiteral("20")})) << walk.dump();

  for (const Stop& s : kDashboard) {
    walk.stop(s, "back");
    walk.stop(s, "escape");
  }
  // The account page and the plans page from the navigation.
  ASSERT_TRUE(walk.tap(QStringLiteral("Plans"))) << walk.dump();
  if (standAfter(QStringLiteral("Walk plan"))) walk.reached(QStringLiteral("PlansPage"));
  for (const Stop& s : kPlans) {
    walk.stop(s, "back");
    walk.stop(s, "escape");
  }
  ASSERT_TRUE(walk.tap(QStringLiteral("Mine"))) << walk.dump();
  if (standAfter(QStringLiteral("Orders"))) walk.reached(QStringLiteral("MinePage"));
  screen("walk_account");
  for (const Stop& s : kAccount) {
    walk.stop(s, "back");
    walk.stop(s, "escape");
  }
  // The Settings page from the rail; developer mode is turned on where a user finds it, the Application page, and
  // adds the developer page's entry.
  ASSERT_TRUE(walk.tap(QStringLiteral("Settings"))) << walk.dump();
  ASSERT_TRUE(walk.run({QStringLiteral("shown"), QStringLiteral("Theme"), QStringLiteral("30")})) << walk.dump();
  if (standAfter(QStringLiteral("Theme"))) walk.reached(QStringLiteral("ToolsPage"));
  screen("walk_settings");
  for (const Stop& s : kSettings) {
    walk.stop(s, "back");
    walk.stop(s, "escape");
  }
  ASSERT_TRUE(walk.tap(QStringLiteral("Application"))) << walk.dump();
  ASSERT_TRUE(walk.tap(QStringLiteral("Developer mode"))) << walk.dump();
  ASSERT_TRUE(walk.tap(QStringLiteral("Back"))) << walk.dump();
  ASSERT_TRUE(walk.run({QStringLiteral("shown"), QStringLiteral("Developer mode"), QStringLiteral("20")}))
      << walk.dump();
  for (const Stop& s : kSettingsOther) {
    walk.stop(s, "back");
    walk.stop(s, "escape");
  }
  // The pointer's back button leaves a full page.
  walk.stop(*std::find_if(kSettings.begin(), kSettings.end(), [](const Stop& s) { return s.leave == u"Back"; }),
            "mouse");

  std::printf("pages visited:\n  %s\n", qPrintable(walk.visited().join(QStringLiteral("\n  "))));
  // Every page module of the source tree was reached by a stop that held.
  QStringList unreached;
  for (const QString& m : pageModules())
    if (!walk.reachedModules().count(m)) unreached << m;
  std::printf("page modules reached: %zu of %lld\n", walk.reachedModules().size(),
              static_cast<long long>(pageModules().size()));
  EXPECT_TRUE(unreached.isEmpty()) << "not reached: " << unreached.join(u' ').toStdString();
  EXPECT_TRUE(app.stop());
}

}  // namespace
}  // namespace tarvolen::testing
