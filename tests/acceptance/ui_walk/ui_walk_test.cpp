// Every page a user reaches from the home, walked in the real window: the real tarvolen program and its core
// under Xvfb with a window manager, a new home, the stand-in panel, in a network namespace with only loopback.
// Driven only by pointer and keyboard events at controls found by their accessible names. Each page is opened
// from the home as a user would, its back control must show inside the window below the title bar over a
// screenshot region that is not blank, and it is left by that control, then opened again and left by Escape.
// The application's output must stay free of QML warnings. Screenshots are kept in the build folder.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QRect>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include "tests/app/screens/dashboard/real_exe.h"
#include "tests/support/fake_panel.h"

namespace tarvolen::testing {
namespace {

// The window's own title bar: nothing opened on the page may cover it.
constexpr int kTitleBarHeight = 40;

// One stop of the walk: taps from the place the walk stands (the dashboard, or the Settings page), the page's
// back control ("A|B": whichever the layout shows), a control of its content, and the keys that bring the walk
// back to where it stood once the page itself is gone (a sheet opened on a page leaves that page too).
struct Stop {
  const char* page;
  QStringList open;
  QString leave;
  QString content;
  QStringList after;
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

// The profile the panel's subscription serves: one node nobody serves, enough for the pages to have content.
const std::string kProfile =
    "proxies:\n  - {name: Node down, type: socks5, server: 127.0.0.1, port: 9}\n"
    "proxy-groups:\n  - {name: pick, type: select, proxies: [Node down]}\nrules:\n  - MATCH,pick\n";

// From the dashboard.
const std::vector<Stop> kDashboard{
    {"Features", {QStringLiteral("Features")}, QStringLiteral("Close"), QStringLiteral("TUN"), {}},
    {"Chain proxy",
     {QStringLiteral("Features"), QStringLiteral("Chain proxy")},
     QStringLiteral("Close"),
     QStringLiteral("Enable proxy chain"),
     {}},
};

// From the Settings page, top to bottom: "More", then the settings pages.
const std::vector<Stop> kSettings{
    {"Proxies", {QStringLiteral("Proxies")}, QStringLiteral("Close"), {}, {}},
    {"Profiles", {QStringLiteral("Profiles")}, QStringLiteral("Close"), {}, {}},
    {"Requests", {QStringLiteral("Requests")}, QStringLiteral("Close"), {}, {}},
    {"Connections", {QStringLiteral("Connections")}, QStringLiteral("Close"), {}, {}},
    {"Resources", {QStringLiteral("Resources")}, QStringLiteral("Close"), QStringLiteral("Geo Resources"), {}},
    {"Logs", {QStringLiteral("Logs")}, QStringLiteral("Close"), {}, {}},
    {"Theme", {QStringLiteral("Theme")}, QStringLiteral("Back"), QStringLiteral("Text Scaling"), {}},
    {"Hotkey Management", {QStringLiteral("Hotkey Management")}, QStringLiteral("Back"), {}, {}},
    {"Basic configuration", {QStringLiteral("Basic configuration")}, QStringLiteral("Back"), QStringLiteral("Hosts"), {}},
    {"Basic configuration / Hosts",
     {QStringLiteral("Basic configuration"), QStringLiteral("Hosts")},
     QStringLiteral("Back|Close"),
     {},
     {QStringLiteral("Escape")}},
    {"Advanced configuration",
     {QStringLiteral("Advanced configuration")},
     QStringLiteral("Back"),
     QStringLiteral("Network"),
     {}},
    {"Advanced configuration / Network",
     {QStringLiteral("Advanced configuration"), QStringLiteral("Network")},
     QStringLiteral("Close"),
     {},
     {QStringLiteral("Escape")}},
    {"Advanced configuration / On Demand",
     {QStringLiteral("Advanced configuration"), QStringLiteral("On Demand")},
     QStringLiteral("Close|Back"),
     {},
     {QStringLiteral("Escape")}},
    {"Advanced configuration / DNS",
     {QStringLiteral("Advanced configuration"), QStringLiteral("DNS")},
     QStringLiteral("Close"),
     {},
     {QStringLiteral("Escape")}},
    {"Advanced configuration / Added rules",
     {QStringLiteral("Advanced configuration"), QStringLiteral("Added rules")},
     QStringLiteral("Close"),
     {},
     {QStringLiteral("Escape")}},
    {"Advanced configuration / Script",
     {QStringLiteral("Advanced configuration"), QStringLiteral("Script")},
     QStringLiteral("Close"),
     {},
     {QStringLiteral("Escape")}},
    {"Application", {QStringLiteral("Application")}, QStringLiteral("Back"), {}, {}},
    {"About", {QStringLiteral("About")}, QStringLiteral("Back"), {}, {}},
};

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
  bool fewer(const QString& name, int before) { return until([&] { return count(name) < before; }, 20s); }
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
    until([&] {
      shown = drive(env_, pid_, {QStringLiteral("shown"), s.leave, QStringLiteral("5")});
      b = parseBox(shown.out);
      return shown.code == 0 && b.window.contains(b.control);
    }, 5s);
    const int controls = count(s.leave);
    const int backs = count(QStringLiteral("Back|Close"));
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
    QString file = QString::fromLatin1(s.page).replace(QRegularExpression(QStringLiteral("[^A-Za-z]+")), QStringLiteral("_"));
    const QImage shot = screen(qPrintable(QStringLiteral("walk_") + file + u'_' + QLatin1String(how)));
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
    EXPECT_TRUE(fewer(s.leave, controls)) << dump();
    for (const QString& k : s.after) ASSERT_TRUE(key(k));
    // Back where the walk stood: no page or sheet left open by this stop.
    EXPECT_TRUE(fewer(QStringLiteral("Back|Close"), backs - int(s.after.size()))) << dump();
    app_.drain();
    const QStringList complaints = qmlComplaints(app_.out.mid(seen_));
    seen_ = app_.out.size();
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join(u'\n').toStdString();
    visited_ << QStringLiteral("%1 (%2)").arg(QLatin1String(s.page), QLatin1String(how));
  }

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
  servePanel(panel, kProfile);
  env.insert(QStringLiteral("TARVOLEN_PANEL_API_BASE"), QString::fromStdString(panel.base()));

  Program app;
  ASSERT_TRUE(app.start(env));
  Walk walk(env, app);
  ASSERT_TRUE(walk.run({QStringLiteral("wait"), QStringLiteral("Welcome back"), QStringLiteral("90")})) << app.out.toStdString();
  ASSERT_TRUE(signIn(env, app.process.processId())) << walk.dump();
  ASSERT_TRUE(walk.run({QStringLiteral("wait"), QStringLiteral("Start connection"), QStringLiteral("60")})) << walk.dump();
  ASSERT_TRUE(walk.run({QStringLiteral("wait"), QStringLiteral("Node down"), QStringLiteral("60")})) << walk.dump();
  // A user gives the window the screen.
  ASSERT_TRUE(walk.tap(QStringLiteral("Maximize"))) << walk.dump();
  ASSERT_TRUE(walk.run({QStringLiteral("shown"), QStringLiteral("Restore"), QStringLiteral("20")})) << walk.dump();
  walk.skipStart();
  EXPECT_TRUE(walk.startComplaints_.isEmpty()) << walk.startComplaints_.join(u'\n').toStdString();
  screen("walk_home");

  for (const Stop& s : kDashboard) {
    walk.visit(s, "back");
    walk.visit(s, "escape");
  }
  // The Settings page from the rail.
  ASSERT_TRUE(walk.tap(QStringLiteral("Settings"))) << walk.dump();
  ASSERT_TRUE(walk.run({QStringLiteral("shown"), QStringLiteral("Theme"), QStringLiteral("30")})) << walk.dump();
  screen("walk_settings");
  for (const Stop& s : kSettings) {
    walk.visit(s, "back");
    walk.visit(s, "escape");
  }
  // The pointer's back button leaves a full page.
  walk.visit(*std::find_if(kSettings.begin(), kSettings.end(), [](const Stop& s) { return s.leave == u"Back"; }),
             "mouse");

  std::printf("pages visited:\n  %s\n", qPrintable(walk.visited().join(QStringLiteral("\n  "))));
  EXPECT_TRUE(app.stop());
}

}  // namespace
}  // namespace tarvolen::testing
