// The account pages of the real tarvolen program and its core under Xvfb, signed in to a stand-in panel in a
// network namespace that has only loopback, driven from outside by the accessibility bus, the pointer and the
// keyboard: payments through a provider's page, through four status checks and on the panel's site and a
// cancelled order leave the program running; a huge panel answer is refused without filling memory; panel texts
// holding markup are drawn as text and fetch nothing; the home holds nothing other users can read.
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "tests/app/screens/dashboard/real_exe.h"
#include "tests/support/fake_panel.h"
#include "tests/support/memory_peak.h"

namespace tarvolen::testing {
namespace {

PanelRoute ok(const std::string& data) { return answerWith(200, FakePanel::success(data)); }

// Frames of a leak report in the program's own code, past the allocator's (Qt's libraries keep some declarative
// data of their own at exit; those reports end in Qt).
QStringList ownLeakFrames(const QString& out) {
  static const QRegularExpression own(QStringLiteral("#[1-9][0-9]* 0x[0-9a-f]+ .*/tarvolen\\+0x"));
  QStringList frames;
  const qsizetype report = out.indexOf(QStringLiteral("ERROR: LeakSanitizer"));
  if (report < 0) return frames;
  for (const QString& line : out.mid(report).split(u'\n'))
    if (own.match(line).hasMatch()) frames << line;
  return frames;
}

// What the program wrote that means it went wrong: a sanitizer report, a leak of its own, an escaped exception, a
// binding loop.
QStringList faultLines(const QString& out) {
  static const QRegularExpression fault(QStringLiteral(
      "ERROR: AddressSanitizer|runtime error:|terminate called|depends on itself|Binding loop|Segmentation fault"));
  QStringList lines;
  for (const QString& line : out.split(u'\n'))
    if (fault.match(line).hasMatch()) lines << line;
  return lines + ownLeakFrames(out);
}

// The program on a new home, signed in at `panel` (whose routes the test has set), its Home shown.
struct SignedIn {
  QTemporaryDir root;
  QProcessEnvironment env;
  SessionBus bus;
  Program app;
  qint64 pid = 0;
  QString asanOptions;  // added to the program's sanitizer options

  bool start(FakePanel& panel) {
    if (!root.isValid()) return false;
    env = homeEnvironment(root);
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.insert(QStringLiteral("TARVOLEN_PANEL_API_BASE"), QString::fromStdString(panel.base()));
    // The web engine's sandbox refuses to start as root, and takes the program with it.
    if (::geteuid() == 0) env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    if (!asanOptions.isEmpty()) {
      const QString before = env.value(QStringLiteral("ASAN_OPTIONS"));
      env.insert(QStringLiteral("ASAN_OPTIONS"), before.isEmpty() ? asanOptions : before + u':' + asanOptions);
    }
    if (!bus.start(env)) return false;
    if (!app.start(env)) return false;
    pid = app.process.processId();
    return wait(QStringLiteral("Welcome back"), 90) && signIn(env, pid) &&
           wait(QStringLiteral("Start connection"), 60);
  }
  Driven run(const QStringList& args) { return drive(env, pid, args); }
  bool wait(const QString& name, int seconds) {
    return run({QStringLiteral("wait"), name, QString::number(seconds)}).code == 0;
  }
  bool press(const QString& name) { return run({QStringLiteral("press"), name, QStringLiteral("30")}).code == 0; }
  bool click(const QString& name) { return run({QStringLiteral("click"), name, QStringLiteral("30")}).code == 0; }
  bool tap(const QString& name) { return run({QStringLiteral("tap"), name, QStringLiteral("30")}).code == 0; }
  // The control's box on the screen: x, y, width, height; empty when it does not show.
  QList<int> extents(const QString& name, int seconds = 30) {
    const Driven d = run({QStringLiteral("extents"), name, QString::number(seconds)});
    QList<int> box;
    if (d.code != 0) return box;
    for (const QString& n : d.out.split(u' ', Qt::SkipEmptyParts)) box << n.toInt();
    return box.size() == 4 ? box : QList<int>{};
  }
  bool xdotool(const QStringList& args) {
    QProcess x;
    x.setProcessEnvironment(env);
    x.start(QStringLiteral("xdotool"), args);
    return x.waitForFinished(10000) && x.exitCode() == 0;
  }
  bool key(const QString& name) { return xdotool({QStringLiteral("key"), name}); }
  std::string dump() { return run({QStringLiteral("dump")}).out.toStdString(); }
  std::string output() { return (app.drain(), app.out.toStdString()); }
  bool running() { return app.process.state() == QProcess::Running && wait(QStringLiteral("Mine"), 10); }
  // Resident memory of the program, in bytes.
  qint64 rss() const { return testsupport::procStatusBytes("VmRSS", std::to_string(pid)); }
};

// The sections a payment reloads: the account, the subscription and the plans, each asked once more.
struct Sections {
  std::size_t info, subscription, plans;
  static Sections of(const FakePanel& p) {
    return {p.count("GET", "/api/v1/user/info"), p.count("GET", "/api/v1/user/getSubscribe"),
            p.count("GET", "/api/v1/user/plan/fetch")};
  }
  bool reloadedSince(const Sections& before) const {
    return info > before.info && subscription > before.subscription && plans > before.plans;
  }
};

constexpr char kPending[] = "0";
constexpr char kCompleted[] = "3";

PanelRoute checks(std::vector<std::string> answers) {
  PanelRoute r = ok(kPending);
  for (auto& a : answers) r.bodies.push_back(FakePanel::success(a));
  return r;
}

std::string order(const char* tradeNo, const char* plan, int status) {
  return std::string(R"({"trade_no":")") + tradeNo + R"(","plan":{"id":1,"name":")" + plan +
         R"("},"total_amount":900,"status":)" + std::to_string(status) + R"(,"created_at":1700000000})";
}

TEST(AccountPages, PaymentsAndACancelledOrderLeaveTheProgramRunningAndQuittingOnThePaymentPageIsClean) {
  if (!inLoopbackNamespace()) return;
  ASSERT_TRUE(xServer().ok());
  screenApp();
  // The payment provider's own site, where a provider page payment is made.
  FakePanel provider;
  provider.route("GET", "/pay", answerWith(200, "<html><body><h1>Provider checkout</h1></body></html>", "text/html"));
  FakePanel panel;
  servePanel(panel, kDeadNodeProfile);
  panel.route("GET", "/api/v1/user/plan/fetch", ok(R"([{"id":1,"name":"Basic","month_price":900}])"));
  panel.route("POST", "/api/v1/user/order/save", ok(R"("T100")"));
  panel.route("GET", "/api/v1/user/order/detail", ok(order("T100", "Basic", 0)));
  panel.route("GET", "/api/v1/user/order/getPaymentMethod",
              ok(R"([{"id":7,"name":"Card","handling_fee_fixed":0,"handling_fee_percent":0}])"));
  // The provider's page for one payment (its own address: the web engine keeps what it loaded).
  const auto providerPage = [&](const char* payment) {
    panel.route("POST", "/api/v1/user/order/checkout",
                answerWith(200, R"({"type":1,"data":")" + provider.base() + "/pay?payment=" + payment + R"("})"));
  };
  providerPage("1");
  panel.route("GET", "/api/v1/user/order/check", checks({kCompleted}));
  panel.route("GET", "/api/v1/user/order/fetch", ok("[" + order("T200", "Pro", 0) + "]"));
  panel.route("POST", "/api/v1/user/order/cancel", ok("true"));

  SignedIn s;
  // Qt's web engine (its Chromium, not built with the sanitizer) deletes an object through a base of another size
  // when the payment's web view goes; the program's own code keeps the check.
  s.asanOptions = QStringLiteral("new_delete_type_mismatch=0");
  ASSERT_TRUE(s.start(panel)) << s.dump() << s.output() << requests(panel);

  // Pays on the payment page shown now with its one method; `leave` ends the payment's own step (the provider's
  // page closed); then the panel answers `checkCount` status checks, the last one completed.
  const auto pay = [&](const std::function<void()>& leave, std::size_t checkCount) {
    const std::size_t before = panel.count("GET", "/api/v1/user/order/check");
    const std::size_t started = panel.count("POST", "/api/v1/user/order/checkout");
    ASSERT_TRUE(s.wait(QStringLiteral("Order payment"), 30)) << s.dump();
    const Sections sections = Sections::of(panel);
    ASSERT_TRUE(s.tap(QStringLiteral("Card"))) << s.dump();
    ASSERT_TRUE(panel.waitForRequests("/api/v1/user/order/checkout", started + 1, 30s)) << requests(panel);
    leave();
    ASSERT_TRUE(panel.waitForRequests("/api/v1/user/order/check", before + checkCount, 30s))
        << requests(panel) << s.output();
    EXPECT_TRUE(s.wait(QStringLiteral("Payment completed"), 30)) << s.dump() << s.output();
    EXPECT_TRUE(until([&] { return Sections::of(panel).reloadedSince(sections); }, 30s)) << requests(panel);
    // The page closed after the completed payment, and no check more was asked.
    EXPECT_TRUE(until([&] { return !s.wait(QStringLiteral("Order payment"), 0); }, 20s)) << s.dump();
    EXPECT_EQ(panel.count("GET", "/api/v1/user/order/check"), before + checkCount);
    EXPECT_TRUE(s.running()) << s.output();
    // The notice gone before the next payment, so each one's notice is its own.
    EXPECT_TRUE(until([&] { return !s.wait(QStringLiteral("Payment completed"), 0); }, 30s)) << s.dump();
  };
  // The provider's page opened in the service center and closed by Escape. Only the first page the program's web
  // engine shows reaches the provider under Xvfb (a later one stays blank), so the others are seen by their title.
  const auto throughProvider = [&] {
    if (provider.count("GET", "/pay") == 0)
      ASSERT_TRUE(provider.waitForRequests("/pay", 1, 60s)) << s.dump() << s.output();
    ASSERT_TRUE(s.wait(QStringLiteral("Payment"), 30)) << s.dump();
    screen("payment_provider_page");
    ASSERT_TRUE(s.key(QStringLiteral("Escape")));
  };

  // A plan bought: the checkout creates the order, the payment page pays it through the provider's page.
  ASSERT_TRUE(s.click(QStringLiteral("Plans"))) << s.dump();
  ASSERT_TRUE(s.click(QStringLiteral("Purchase plan"))) << s.dump();
  ASSERT_TRUE(s.click(QStringLiteral("Buy now"))) << s.dump();
  ASSERT_TRUE(panel.waitForRequests("/api/v1/user/order/save", 1, 30s)) << requests(panel);
  pay(throughProvider, 1);

  // A pending order of the orders page paid through the provider's page, the payment seen on the fourth check.
  ASSERT_TRUE(s.click(QStringLiteral("Mine"))) << s.dump();
  ASSERT_TRUE(s.press(QStringLiteral("Orders"))) << s.dump();
  panel.route("GET", "/api/v1/user/order/check", checks({kPending, kPending, kPending, kCompleted}));
  providerPage("2");
  ASSERT_TRUE(s.click(QStringLiteral("\U0001F4B3 Pay now"))) << s.dump();
  pay(throughProvider, 4);

  // The same order paid on the panel's site: no address to open, the user told so, and the checks run.
  panel.route("POST", "/api/v1/user/order/checkout", answerWith(200, R"({"type":0,"data":"PAY-ON-THE-PANEL"})"));
  panel.route("GET", "/api/v1/user/order/check", checks({kCompleted}));
  ASSERT_TRUE(s.click(QStringLiteral("\U0001F4B3 Pay now"))) << s.dump();
  pay([&] { EXPECT_TRUE(s.wait(QStringLiteral("Continue this payment in the service center"), 30)) << s.dump(); }, 1);

  // The pending order cancelled: confirmed, sent, and the list asked again shows it cancelled.
  const std::size_t listed = panel.count("GET", "/api/v1/user/order/fetch");
  panel.route("GET", "/api/v1/user/order/fetch", ok("[" + order("T200", "Pro", 2) + "]"));
  ASSERT_TRUE(s.tap(QStringLiteral("Cancel order"))) << s.dump();
  // The confirmation (its question, a read-only text field, is not on the accessibility bus).
  ASSERT_TRUE(s.tap(QStringLiteral("Confirm"))) << s.dump();
  ASSERT_TRUE(panel.waitForRequests("/api/v1/user/order/cancel", 1, 30s)) << requests(panel);
  EXPECT_TRUE(until([&] { return panel.count("GET", "/api/v1/user/order/fetch") > listed; }, 30s)) << requests(panel);
  EXPECT_TRUE(s.wait(QStringLiteral("Cancelled"), 30)) << s.dump();
  EXPECT_TRUE(s.running()) << s.output();
  screen("order_cancelled");

  // Quitting with a payment page open: the program ends by itself, cleanly.
  ASSERT_TRUE(s.key(QStringLiteral("Escape")));
  ASSERT_TRUE(until([&] { return !s.wait(QStringLiteral("T200"), 0); }, 20s)) << s.dump();
  ASSERT_TRUE(s.click(QStringLiteral("Plans"))) << s.dump();
  ASSERT_TRUE(s.click(QStringLiteral("Purchase plan"))) << s.dump();
  ASSERT_TRUE(s.click(QStringLiteral("Buy now"))) << s.dump();
  ASSERT_TRUE(s.wait(QStringLiteral("Order payment"), 30)) << s.dump();
  ASSERT_TRUE(s.wait(QStringLiteral("Card"), 30)) << s.dump();
  ::kill(static_cast<pid_t>(s.pid), SIGTERM);
  ASSERT_TRUE(s.app.process.waitForFinished(60000)) << s.output();
  s.app.out += QString::fromUtf8(s.app.process.readAll());
  EXPECT_EQ(s.app.process.exitStatus(), QProcess::NormalExit) << s.app.out.toStdString();
  // Its exit run to the end; the code 0, or the sanitizer's 1 for a leak report that holds only what Qt's
  // libraries (the web engine, fonts, declarative data) keep at exit.
  EXPECT_TRUE(s.app.out.contains(QStringLiteral("[APP] exit"))) << s.app.out.toStdString();
  const bool onlyQtLeaks = s.app.out.contains(QStringLiteral("ERROR: LeakSanitizer")) && ownLeakFrames(s.app.out).isEmpty();
  EXPECT_TRUE(s.app.process.exitCode() == 0 || (s.app.process.exitCode() == 1 && onlyQtLeaks))
      << s.app.process.exitCode() << "\n" << s.app.out.toStdString();
  EXPECT_TRUE(faultLines(s.app.out).isEmpty()) << s.app.out.toStdString();
}

// One panel answer of 400 MiB, without a length: one error shown, and the program's memory stays near what it
// used signed in (the panel client reads a piece at a time and stops past the cap). The signed-in figure is taken
// with the tickets page already shown, over a refused first answer that the section asks again: the page's first
// showing alone costs the sanitized program 28 to 51 MiB, which would otherwise be counted against the answer.
TEST(AccountPages, AHugePanelAnswerIsRefusedWithOneErrorAndLittleMemory) {
  if (!inLoopbackNamespace()) return;
  ASSERT_TRUE(xServer().ok());
  screenApp();
  FakePanel panel;
  servePanel(panel, kDeadNodeProfile);
  constexpr char kTickets[] = "/api/v1/user/ticket/fetch";
  panel.route("GET", kTickets, answerWith(503, R"({"message":"Busy"})"));

  SignedIn s;
  ASSERT_TRUE(s.start(panel)) << s.dump() << s.output() << requests(panel);
  ASSERT_TRUE(s.click(QStringLiteral("Mine"))) << s.dump();
  ASSERT_TRUE(s.press(QStringLiteral("Support tickets"))) << s.dump();
  ASSERT_TRUE(panel.waitForRequests(kTickets, 1, 30s)) << requests(panel);
  QThread::sleep(3);
  const qint64 signedIn = s.rss();
  ASSERT_GT(signedIn, 0);
  PanelRoute huge = answerWith(200, R"({"status":"success","data":[{"id":1,"subject":")" +
                                        std::string(400u << 20, 'x') + R"("}]})");
  huge.chunked = true;
  panel.route("GET", kTickets, std::move(huge));
  const std::size_t asked = panel.count("GET", kTickets);
  ASSERT_TRUE(panel.waitForRequests(kTickets, asked + 1, 60s)) << requests(panel);
  // The panel's data unreadable, as the section's error view says it.
  const QString refused = QStringLiteral(
      "Error code: API_INVALID_RESPONSE\nThe server returned invalid data. Contact the administrator.");
  // The tree as the driver prints it (line breaks escaped), taken while the error shows: the section is asked
  // again later, and the page shows its loading state meanwhile.
  const std::string printed = QString(refused).replace(u'\n', QStringLiteral("\\n")).toStdString();
  // Memory watched first without the accessibility bus (walking the tree costs the program memory too), across
  // the first answers and the section's retries of it.
  qint64 highest = 0;
  for (int i = 0; i < 75; ++i) {
    highest = std::max(highest, s.rss());
    QThread::msleep(200);
  }
  std::string tree;
  EXPECT_TRUE(until([&] {
    tree = s.dump();
    return tree.find(printed) != std::string::npos;
  }, 60s)) << tree << s.output();
  std::printf("[ memory ] signed in %lld MiB, highest with the answer %lld MiB, %zu requests of it\n",
              static_cast<long long>(signedIn >> 20), static_cast<long long>(highest >> 20),
              panel.count("GET", kTickets) - asked);
  EXPECT_LT(highest, signedIn + 50 * 1024 * 1024);
  std::size_t shown = 0;
  for (std::size_t at = tree.find(printed); at != std::string::npos; at = tree.find(printed, at + 1)) ++shown;
  EXPECT_EQ(shown, 1u) << tree;
  screen("huge_answer_refused");
  EXPECT_TRUE(s.running()) << s.output();
  EXPECT_TRUE(faultLines(QString::fromStdString(s.output())).isEmpty()) << s.output();
  EXPECT_TRUE(s.app.stop());
}

// Panel texts holding markup, a bold run and a picture 1000 pixels high from the panel, on every account page that
// shows them: the text reads as the panel sent it, its line is a line of text (no picture's room), and the panel
// is never asked for the picture.
TEST(AccountPages, PanelTextsWithMarkupAreDrawnAsTextAndFetchNothing) {
  if (!inLoopbackNamespace()) return;
  ASSERT_TRUE(xServer().ok());
  screenApp();
  FakePanel panel;
  const std::string markup =
      R"(<b>bold</b><img src=\")" + panel.base() + R"(/track.png\" width=\"40\" height=\"1000\">)";
  const auto marked = [&](const char* prefix) { return std::string(prefix) + " " + markup; };
  // As the page shows it: the JSON escapes undone.
  const auto shown = [&](const char* prefix) {
    return QString::fromStdString(marked(prefix)).replace(QStringLiteral("\\\""), QStringLiteral("\""));
  };
  servePanel(panel, kDeadNodeProfile);
  panel.route("GET", "/track.png", answerWith(200, "GIF89a", "image/gif"));
  panel.route("GET", "/api/v1/user/getSubscribe",
              ok(R"({"subscribe_url":")" + panel.base() + R"(/sub","u":0,"d":0,"transfer_enable":1073741824,)"
                 R"("plan_id":1,"plan":{"id":1,"name":")" + marked("Subscribed") + R"("}})"));
  panel.route("GET", "/api/v1/user/plan/fetch",
              ok(R"([{"id":1,"name":")" + marked("Plan") + R"(","month_price":900}])"));
  panel.route("GET", "/api/v1/user/order/fetch",
              ok(R"([{"trade_no":"T300","plan":{"id":1,"name":")" + marked("Order") +
                 R"("},"total_amount":900,"status":0,"created_at":1700000000}])"));
  panel.route("GET", "/api/v1/user/order/getPaymentMethod",
              ok(R"([{"id":7,"name":")" + marked("Method") + R"(","handling_fee_fixed":0}])"));
  const std::string ticket = R"({"id":5,"subject":")" + marked("Ticket") +
                             R"(","status":0,"reply_status":1,"created_at":1700000000,"message":[)"
                             R"({"user_id":"1","message":")" + marked("Reply") +
                             R"(","is_me":false,"created_at":1700000100}]})";
  panel.route("GET", "/api/v1/user/ticket/fetch", ok("[" + ticket + "]"));
  panel.route("GET", "/api/v1/user/ticket/fetch?id=5", ok(ticket));
  // The notices' pages come without the envelope.
  panel.route("GET", "/api/v1/user/notice/fetch",
              answerWith(200, R"({"status":"success","data":[{"id":9,"title":")" + marked("Notice") +
                                  R"(","content":"Plain notice text","created_at":1700000000}],"total":1})"));
  panel.route("GET", "/api/v1/user/knowledge/fetch",
              ok(R"({"Start":[{"id":3,"title":")" + marked("Guide") + R"(","body":"Plain article"}]})"));

  SignedIn s;
  ASSERT_TRUE(s.start(panel)) << s.dump() << s.output() << requests(panel);
  // Shown as text, in the height of a few lines (the picture's room would be 1000).
  const auto asText = [&](const char* prefix) {
    const QList<int> box = s.extents(shown(prefix));
    if (box.isEmpty()) {
      ADD_FAILURE() << prefix << " not shown as " << shown(prefix).toStdString() << "\n" << s.dump();
      return box;
    }
    EXPECT_GT(box[2], 0) << prefix;
    EXPECT_LT(box[3], 400) << prefix << " is " << box[3] << " high";
    return box;
  };

  ASSERT_TRUE(s.click(QStringLiteral("Plans"))) << s.dump();
  asText("Plan");
  screen("markup_plans");
  ASSERT_TRUE(s.click(QStringLiteral("Mine"))) << s.dump();
  asText("Subscribed");
  ASSERT_TRUE(s.press(QStringLiteral("Orders"))) << s.dump();
  asText("Order");
  screen("markup_orders");
  ASSERT_TRUE(s.click(QStringLiteral("\U0001F4B3 Pay now"))) << s.dump();
  asText("Method");
  screen("markup_payment");
  ASSERT_TRUE(s.key(QStringLiteral("Escape")));
  ASSERT_TRUE(s.key(QStringLiteral("Escape")));
  ASSERT_TRUE(s.press(QStringLiteral("Support tickets"))) << s.dump();
  asText("Ticket");
  screen("markup_tickets");
  // The conversation opened by a click on the row.
  ASSERT_TRUE(s.tap(shown("Ticket"))) << s.dump();
  ASSERT_TRUE(panel.waitForRequests("/api/v1/user/ticket/fetch", 2, 30s)) << requests(panel);
  // The reply is a read-only text field, which the accessibility bus does not show: the screenshot shows it, and
  // the panel's log below whether it fetched the picture.
  screen("markup_ticket");
  ASSERT_TRUE(s.key(QStringLiteral("Escape")));
  ASSERT_TRUE(s.key(QStringLiteral("Escape")));
  ASSERT_TRUE(s.press(QStringLiteral("Notices"))) << s.dump();
  asText("Notice");
  screen("markup_notices");
  ASSERT_TRUE(s.key(QStringLiteral("Escape")));
  ASSERT_TRUE(s.press(QStringLiteral("User guide"))) << s.dump();
  asText("Guide");
  screen("markup_guide");

  EXPECT_EQ(panel.count("GET", "/track.png"), 0u) << requests(panel);
  EXPECT_TRUE(s.running()) << s.output();
  EXPECT_TRUE(faultLines(QString::fromStdString(s.output())).isEmpty()) << s.output();
  EXPECT_TRUE(s.app.stop());
}

// After the sign-in and the subscription's sync, nothing under the program's home is open to other users.
TEST(AccountPages, AfterSignInAndASyncTheHomeIsTheUsersAlone) {
  if (!inLoopbackNamespace()) return;
  ASSERT_TRUE(xServer().ok());
  screenApp();
  FakePanel panel;
  servePanel(panel, kDeadNodeProfile);
  SignedIn s;
  ASSERT_TRUE(s.start(panel)) << s.dump() << s.output() << requests(panel);
  ASSERT_TRUE(panel.waitForRequests("/sub", 1, 60s)) << requests(panel);
  ASSERT_TRUE(s.app.waitFor(QStringLiteral("Panel authentication saved"), 30s)) << s.output();
  // The synced subscription is a profile on disk.
  ASSERT_TRUE(until([&] { return !findFile(s.root.path(), QStringLiteral("*.yaml")).isEmpty(); }, 30s)) << s.output();
  const QString home = QFileInfo(findFile(s.root.path(), QStringLiteral("database.sqlite"))).path();
  ASSERT_FALSE(home.isEmpty());
  QProcess find;
  find.start(QStringLiteral("find"), {home, QStringLiteral("-perm"), QStringLiteral("/044")});
  ASSERT_TRUE(find.waitForFinished(30000));
  EXPECT_EQ(find.exitCode(), 0);
  EXPECT_EQ(QString::fromUtf8(find.readAllStandardOutput()), QString()) << "under " << home.toStdString();
  EXPECT_TRUE(s.app.stop());
  EXPECT_TRUE(faultLines(s.app.out).isEmpty()) << s.app.out.toStdString();
}

}  // namespace
}  // namespace tarvolen::testing
