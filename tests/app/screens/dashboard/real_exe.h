// What the tests of the real tarvolen program share: an X server and a session bus of their own, a new home, the
// program with its output, the accessibility driver, a stand-in panel's sign-in, the desktop's proxy as gsettings
// reads it, and a run of the current test in a network namespace that has only loopback.
// The including target defines XVFB, TARVOLEN_EXE, ATSPI_DRIVER and SCREENSHOT_DIR.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>

#include "app/state/http/ip_lookup_table.h"
#include "tests/support/fake_panel.h"
#include "tests/support/x_server.h"

namespace tarvolen::testing {

using namespace std::chrono_literals;

// The test program's own view of the X server the application draws on.
inline QGuiApplication& screenApp() {
  static int argc = 1;
  static char name[] = "real_tarvolen_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

inline XServer& xServer() {
  static XServer x(XVFB, nullptr);
  return x;
}

// A new home under `root` for the program: its own folders, gsettings on a keyfile backend there, no public
// lookup service, the software GL without worker threads.
inline QProcessEnvironment homeEnvironment(const QTemporaryDir& root) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  for (const char* sub : {"home", "data", "config", "cache", "rt"}) QDir(root.path()).mkpath(QString::fromLatin1(sub));
  env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
  QFile(root.filePath(QStringLiteral("rt"))).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("rt")));
  env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
  env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
  env.insert(QString::fromLatin1(state::kIpLookupOriginsVariable), QString());
  // The software GL rasterizes each frame in the render thread: its worker threads cost more CPU in hand-offs than
  // they save (some 30 % of the render CPU on two cores), and the pixels are the same.
  if (!env.contains(QStringLiteral("LP_NUM_THREADS")))
    env.insert(QStringLiteral("LP_NUM_THREADS"), QStringLiteral("0"));
  return env;
}

// The program with its merged output collected.
struct Program {
  QProcess process;
  QString out;
  bool start(const QProcessEnvironment& env) {
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(TARVOLEN_EXE));
    return process.waitForStarted(10000);
  }
  // Reads its output until `line` shows; the limit only bounds a hang (a sanitized start takes seconds).
  bool waitFor(const QString& line, std::chrono::milliseconds limit = 90s) {
    QElapsedTimer t;
    t.start();
    while (!out.contains(line) && process.state() == QProcess::Running && t.elapsed() < limit.count()) {
      process.waitForReadyRead(50);
      out += QString::fromUtf8(process.readAll());
    }
    return out.contains(line);
  }
  void drain() {
    process.waitForReadyRead(10);
    out += QString::fromUtf8(process.readAll());
  }
  bool stop() {
    if (process.state() == QProcess::NotRunning) return true;
    process.terminate();
    const bool ended = process.waitForFinished(30000);
    out += QString::fromUtf8(process.readAll());
    return ended;
  }
  ~Program() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
};

// A session bus of the test's own, started in `env` (the accessibility bus is activated on it); its address goes
// into `env`.
struct SessionBus {
  QProcess daemon;
  bool start(QProcessEnvironment& env) {
    daemon.setProcessEnvironment(env);
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!daemon.waitForStarted(5000)) return false;
    QByteArray line;
    QElapsedTimer t;
    t.start();
    while (!line.contains('\n') && t.elapsed() < 10000) {
      daemon.waitForReadyRead(100);
      line += daemon.readAllStandardOutput();
    }
    const QString address = QString::fromUtf8(line).trimmed();
    if (address.isEmpty()) return false;
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    return true;
  }
  ~SessionBus() {
    daemon.terminate();
    if (!daemon.waitForFinished(5000)) {
      daemon.kill();
      daemon.waitForFinished(5000);
    }
  }
};

// A new home under a temporary folder, its program read by assistive technology on a session bus of its own.
struct AccessibleHome {
  QTemporaryDir root;
  QProcessEnvironment env;
  SessionBus bus;
  ::testing::AssertionResult start() {
    if (!root.isValid()) return ::testing::AssertionFailure() << "no temporary folder";
    env = homeEnvironment(root);
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    if (!bus.start(env)) return ::testing::AssertionFailure() << "dbus-daemon did not start";
    return ::testing::AssertionSuccess();
  }
};

// The accessibility driver beside this file, in `env`; its exit code and what it printed.
struct Driven {
  int code = -1;
  QString out;
};

// One driver kept running for a program on one display and bus, a command a line: the interpreter and its
// bindings start once, not once a command (each command still reads the tree anew).
class DriverServer {
 public:
  DriverServer(const QProcessEnvironment& env, qint64 pid) : pid_(pid), key_(keyOf(env)) {
    p_.setProcessEnvironment(env);
    // Its complaints go to the test's output.
    p_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Debian's interpreter, which has the introspection bindings.
    p_.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-W"), QStringLiteral("ignore"), QStringLiteral(ATSPI_DRIVER), QString::number(pid),
              QStringLiteral("serve")});
    p_.waitForStarted(10000);
  }
  ~DriverServer() {
    p_.closeWriteChannel();
    if (!p_.waitForFinished(5000)) {
      p_.kill();
      p_.waitForFinished(5000);
    }
  }
  static QString keyOf(const QProcessEnvironment& env) {
    return env.value(QStringLiteral("DISPLAY")) + u' ' + env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  }
  bool serves(const QProcessEnvironment& env, qint64 pid) const {
    return pid == pid_ && keyOf(env) == key_ && p_.state() == QProcess::Running;
  }
  // Code -1 when the command did not end within two minutes or the driver went away.
  Driven call(const QStringList& args) {
    Driven d;
    p_.write(QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact) + '\n');
    QElapsedTimer t;
    t.start();
    qsizetype end = -1;
    while ((end = answerEnd()) < 0 && p_.state() == QProcess::Running && t.elapsed() < 120000)
      p_.waitForReadyRead(1000);
    if ((end = answerEnd()) < 0) {
      d.out = QString::fromUtf8(buffer_).trimmed();
      buffer_.clear();
      return d;
    }
    const qsizetype codeEnd = buffer_.indexOf('\n', end);
    d.code = buffer_.mid(end + 1, codeEnd - end - 1).toInt();
    d.out = QString::fromUtf8(buffer_.left(end)).trimmed();
    buffer_.remove(0, codeEnd + 1);
    return d;
  }

 private:
  // Where the answer's closing line starts once it has come whole, or -1.
  qsizetype answerEnd() {
    buffer_ += p_.readAllStandardOutput();
    qsizetype mark = buffer_.startsWith('\x1e') ? 0 : buffer_.indexOf("\n\x1e");
    if (mark < 0) return -1;
    if (buffer_[mark] == '\n') ++mark;
    return buffer_.indexOf('\n', mark) < 0 ? -1 : mark;
  }
  qint64 pid_;
  QString key_;
  QProcess p_;
  QByteArray buffer_;
};

inline Driven drive(const QProcessEnvironment& env, qint64 pid, const QStringList& args) {
  static std::unique_ptr<DriverServer> server;
  if (!server || !server->serves(env, pid)) {
    server.reset();
    server = std::make_unique<DriverServer>(env, pid);
  }
  Driven d = server->call(args);
  // A hung or lost driver is not asked again.
  if (d.code == -1) server.reset();
  return d;
}

// The desktop's proxy setting as gsettings reads it in `env`.
inline QString desktopProxy(const QProcessEnvironment& env, const char* schema, const char* key) {
  QProcess g;
  g.setProcessEnvironment(env);
  g.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QString::fromLatin1(schema), QString::fromLatin1(key)});
  if (!g.waitForFinished(10000)) return {};
  return QString::fromUtf8(g.readAllStandardOutput()).trimmed();
}

// The origin's page.txt fetched by curl through the HTTP proxy on `proxyPort`.
inline QString curlThrough(int proxyPort, int origin) {
  QProcess curl;
  curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("10"),
                                      QStringLiteral("-x"), QStringLiteral("http://127.0.0.1:%1").arg(proxyPort),
                                      QStringLiteral("http://127.0.0.1:%1/page.txt").arg(origin)});
  if (!curl.waitForFinished(15000)) return {};
  return QString::fromUtf8(curl.readAllStandardOutput());
}

inline bool until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                  std::chrono::milliseconds every = 200ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QThread::msleep(static_cast<unsigned long>(every.count()));
  }
  return true;
}

inline QString findFile(const QString& under, const QString& name) {
  QDirIterator it(under, {name}, QDir::Files, QDirIterator::Subdirectories);
  return it.hasNext() ? it.next() : QString();
}

// The stand-in panel's sign-in: any address and password; the user's subscription at /sub serving
// `subscription` as it is, or no subscription when that is empty.
inline void servePanel(FakePanel& panel, const std::string& subscription) {
  const auto ok = [](const std::string& data) { return answerWith(200, FakePanel::success(data)); };
  panel.route("GET", "/api/v1/guest/comm/config", ok("{}"));
  panel.route("POST", "/api/v1/passport/auth/login", ok(R"({"auth_data":"Bearer e2e-token"})"));
  panel.route("GET", "/api/v1/user/info", ok(R"({"email":"user@example.test"})"));
  panel.route("GET", "/api/v1/user/plan/fetch", ok("[]"));
  if (subscription.empty()) return;
  panel.route("GET", "/api/v1/user/getSubscribe",
              ok(R"({"subscribe_url":")" + panel.base() +
                 R"(/sub","u":0,"d":0,"transfer_enable":1073741824,"plan_id":1,"plan":{"id":1,"name":"Basic"}})"));
  panel.route("GET", "/sub", answerWith(200, subscription, "text/plain"));
}

// The mixed port of a new home's preferences.
inline constexpr int kDefaultMixedPort = 7892;

// A subscription of one socks node nobody serves.
inline const std::string kDeadNodeProfile =
    "proxies:\n  - {name: N, type: socks5, server: 127.0.0.1, port: 9}\nrules:\n  - MATCH,N\n";

// The stand-in panel's requests, one "METHOD path" a line.
inline std::string requests(const FakePanel& panel) {
  std::string out;
  for (const auto& r : panel.log()) out += r.method + " " + r.path + "\n";
  return out;
}

// Types an address and a password into the sign-in page and clicks "Sign in".
inline bool signIn(const QProcessEnvironment& env, qint64 pid) {
  const auto run = [&](const QStringList& args) { return drive(env, pid, args).code == 0; };
  return run({QStringLiteral("type"), QStringLiteral("Email"), QStringLiteral("60"), QStringLiteral("user@example.test")}) &&
         run({QStringLiteral("type"), QStringLiteral("role:password text"), QStringLiteral("30"), QStringLiteral("password-1")}) &&
         run({QStringLiteral("click"), QStringLiteral("Sign in"), QStringLiteral("30")});
}

inline QImage screen(const char* name) {
  QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  image.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
  return image;
}

// Set in the copy of the test program that runs in the namespace.
inline constexpr char kInNamespaceVariable[] = "TARVOLEN_TEST_IN_LOOPBACK_NETNS";

// The network interfaces this process sees (/proc/net/dev is per namespace), and whether loopback is up.
inline QStringList networkInterfaces() {
  QFile dev(QStringLiteral("/proc/net/dev"));
  if (!dev.open(QIODevice::ReadOnly)) return {};
  QStringList names;
  // Two header lines, then "  name: counters".
  const QList<QByteArray> lines = dev.readAll().split('\n');
  for (qsizetype i = 2; i < lines.size(); ++i)
    if (lines[i].contains(':')) names << QString::fromLatin1(lines[i].left(lines[i].indexOf(':')).trimmed());
  return names;
}

// In a run by ctest or by hand: runs the current test again in a network namespace of its own that has only
// loopback, reports how it went, and returns false (the caller returns). In that copy: brings loopback up and
// returns true. There the application's default ports are free whatever else the machine runs, so the test
// leaves its preferences alone, and nothing outside loopback can answer it.
inline bool inLoopbackNamespace() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString name = QString::fromLatin1(test->test_suite_name()) + u'.' + QString::fromLatin1(test->name());
  if (std::getenv(kInNamespaceVariable)) {
    EXPECT_EQ(std::system("ip link set lo up"), 0);
    EXPECT_EQ(networkInterfaces(), QStringList{QStringLiteral("lo")});
    return !::testing::Test::HasFailure();
  }
  // A user namespace stands in for root's rights where the test runs unprivileged.
  QStringList args{::geteuid() == 0 ? QStringLiteral("-n") : QStringLiteral("-rn")};
  if (QProcess::execute(QStringLiteral("unshare"), args + QStringList{QStringLiteral("true")}) != 0) {
    [] { GTEST_SKIP() << "no network namespace can be made here"; }();
    return false;
  }
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    ADD_FAILURE() << "this program's path";
    return false;
  }
  QProcess inner;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kInNamespaceVariable), QStringLiteral("1"));
  inner.setProcessEnvironment(env);
  inner.setProcessChannelMode(QProcess::MergedChannels);
  inner.start(QStringLiteral("unshare"), args + QStringList{QString::fromLocal8Bit(self),
                                                            QStringLiteral("--gtest_filter=") + name});
  const bool ended = inner.waitForFinished(-1);
  const QByteArray out = inner.readAll();
  std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
  EXPECT_TRUE(ended && inner.exitStatus() == QProcess::NormalExit && inner.exitCode() == 0)
      << name.toStdString() << " in its namespace: exit " << inner.exitCode();
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << name.toStdString() << " did not pass in its namespace";
  return false;
}

}  // namespace tarvolen::testing
