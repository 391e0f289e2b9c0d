// The helper service check: the command-line parse, the classification, and systemd's recorded output.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/service/helper_service.h"

namespace tarvolen::service {
namespace {

using S = WindowsHelperServiceStatus;

// A quoted path is whatever stands between the quotes, and the arguments after it are dropped. An
// unquoted one needs ".exe" in any case, followed by white space or the end of the line, which is
// why ".exe2" gives nothing.
TEST(ParseServiceBinaryPath, QuotedUnquotedAndMissing) {
  struct Case {
    const char* line;
    // An empty optional marks a line that must yield no path at all, which differs from yielding
    // an empty one.
    std::optional<const char*> path;
  } cases[] = {
      {R"("C:\App\tarvolenHelperService.exe" --service)", R"(C:\App\tarvolenHelperService.exe)"},
      {R"(  "/opt/tarvolen/tarvolenHelperService" --service  )", "/opt/tarvolen/tarvolenHelperService"},
      {R"(C:\App\tarvolenHelperService.exe --service)", R"(C:\App\tarvolenHelperService.exe)"},
      {R"(C:\App\TARVOLENHELPERSERVICE.EXE)", R"(C:\App\TARVOLENHELPERSERVICE.EXE)"},
      // Cut at the first ".exe" followed by white space, even inside a directory name.
      {R"(C:\my.exe dir\tarvolenHelperService.exe)", R"(C:\my.exe)"},
      {R"(C:\App\tarvolenHelperService.exe2)", std::nullopt},
      {R"("")", std::nullopt},
      {R"("unterminated)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseServiceBinaryPath(QString::fromUtf8(c.line));
    if (c.path) {
      ASSERT_TRUE(got) << c.line;
      EXPECT_EQ(*got, QString::fromUtf8(*c.path)) << c.line;
    } else {
      EXPECT_FALSE(got) << c.line << " gave " << got->toStdString();
    }
  }
}

TEST(ClassifyHelperService, PathAccountAndState) {
  const QString expected = QStringLiteral("/opt/tarvolen/tarvolenHelperService");
  // Builds a config from just the three values that the classification is tested on; the last
  // field stays 0. The numbers are those of the Windows service manager: 1 stopped, 2 start
  // pending, 3 stop pending, 4 running.
  auto config = [](const char* line, const char* account, std::uint32_t state) {
    return std::optional<HelperServiceConfig>(
        HelperServiceConfig{QString::fromUtf8(line), QString::fromUtf8(account), state, 0});
  };
  // No config means that no service is installed, which is kept apart from a service that is there
  // but differs.
  EXPECT_EQ(classifyHelperService(std::nullopt, expected), S::none);
  EXPECT_EQ(classifyHelperService(config(R"("/opt/tarvolen/tarvolenHelperService" -x)", "root", 4), expected),
            S::running);
  // Paths are compared after ".." and doubled slashes are resolved, and the account without regard
  // to case. Both pending states, 2 here and 3 below, give the same answer.
  EXPECT_EQ(classifyHelperService(config(R"("/opt/tarvolen/../tarvolen//tarvolenHelperService")", "ROOT", 2),
                                  expected),
            S::transitioning);
  EXPECT_EQ(classifyHelperService(config(R"("/opt/tarvolen/tarvolenHelperService")", "root", 3), expected),
            S::transitioning);
  EXPECT_EQ(classifyHelperService(config(R"("/opt/tarvolen/tarvolenHelperService")", "root", 1), expected),
            S::stopped);
  // Identity is judged before state: this service runs, but under another account, so it is not
  // reported as running.
  EXPECT_EQ(classifyHelperService(config(R"("/opt/tarvolen/tarvolenHelperService")", "nobody", 4), expected),
            S::mismatched);
  EXPECT_EQ(classifyHelperService(config(R"("/usr/bin/other")", "root", 4), expected), S::mismatched);
  EXPECT_EQ(classifyHelperService(config("/opt/tarvolen/tarvolenHelperService", "root", 4), expected),
            S::mismatched);  // unquoted without ".exe": no executable
  // The service layer's own form matches too.
  EXPECT_EQ(classifyHelperService(config(R"(C:/App/tarvolenHelperService.exe)", "LocalSystem", 4),
                                  QStringLiteral(R"(c:\app\TarvolenHelperService.exe)"), QStringLiteral("localsystem")),
            S::running);
  EXPECT_EQ(statusText(S::transitioning), QStringLiteral("WindowsHelperServiceStatus.transitioning"));
}

// As `systemctl show` prints them.
constexpr char kRunning[] =
    "LoadState=loaded\n"
    "ActiveState=active\n"
    "ExecStart={ path=/opt/tar volen/tarvolenHelperService ; argv[]=/opt/tar volen/tarvolenHelperService --service "
    "; ignore_errors=no ; start_time=[Tue 2026-12-15 20:00:01 UTC] ; stop_time=[n/a] ; pid=812 ; code=(null) ; "
    "status=0/0 }\n"
    "User=\n"
    "ExecMainStatus=0\n";
// The answer for an unknown unit still has all the properties, so only LoadState tells it from a
// unit that is merely inactive.
constexpr char kNotFound[] = "LoadState=not-found\nActiveState=inactive\nExecStart=\nUser=\nExecMainStatus=0\n";
// Differs from the running record in having no arguments, a named user and a non-zero exit status.
constexpr char kStarting[] =
    "LoadState=loaded\nActiveState=activating\nExecStart={ path=/opt/t/tarvolenHelperService ; "
    "argv[]=/opt/t/tarvolenHelperService ; ignore_errors=no ; pid=0 ; code=(null) ; status=0/0 }\nUser=svc\n"
    "ExecMainStatus=3\n";

// Follows the whole path on Linux: text to property map, map to config, config to status.
TEST(SystemdProperties, RecordedOutputBecomesTheConfig) {
  const auto running = helperConfigFromSystemd(parseSystemdProperties(QString::fromLatin1(kRunning)));
  ASSERT_TRUE(running);
  // The path comes from "path=", is put in quotes because it may hold a space, and is followed by
  // what argv[] has after the program. Without the quotes, the path parser would find no
  // executable in a name lacking ".exe".
  EXPECT_EQ(running->binaryPath, QStringLiteral("\"/opt/tar volen/tarvolenHelperService\" --service"));
  // An empty "User=" line stands for root.
  EXPECT_EQ(running->account, QStringLiteral("root"));
  EXPECT_EQ(running->state, kStateRunning);
  EXPECT_EQ(classifyHelperService(running, QStringLiteral("/opt/tar volen/tarvolenHelperService")), S::running);

  EXPECT_FALSE(helperConfigFromSystemd(parseSystemdProperties(QString::fromLatin1(kNotFound))));

  const auto starting = helperConfigFromSystemd(parseSystemdProperties(QString::fromLatin1(kStarting)));
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->binaryPath, QStringLiteral("\"/opt/t/tarvolenHelperService\""));
  EXPECT_EQ(starting->state, kStateStartPending);
  EXPECT_EQ(starting->account, QStringLiteral("svc"));
  EXPECT_EQ(starting->exitCode, 3u);
  // The path matches, but the account is svc where root is expected by default, so the pending
  // state doesn't count.
  EXPECT_EQ(classifyHelperService(starting, QStringLiteral("/opt/t/tarvolenHelperService")), S::mismatched);

  // The running record is reused with one property replaced, so a different result can come only
  // from ActiveState.
  auto deactivating = parseSystemdProperties(QString::fromLatin1(kRunning));
  deactivating[QStringLiteral("ActiveState")] = QStringLiteral("deactivating");
  EXPECT_EQ(helperConfigFromSystemd(deactivating)->state, kStateStopPending);
  deactivating[QStringLiteral("ActiveState")] = QStringLiteral("failed");
  EXPECT_EQ(helperConfigFromSystemd(deactivating)->state, kStateStopped);
}

// A stand-in systemctl that prints a recorded answer, or fails.
QString fakeSystemctl(const QTemporaryDir& dir, const QByteArray& output, int code) {
  const QString path = QDir(dir.path()).filePath(QStringLiteral("systemctl"));
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  // The output sits in a Python triple-quoted string, so it must hold no backslash and no three
  // single quotes in a row. The script ignores its arguments: the tests using it cover the
  // handling of output and exit code, not the command line.
  f.write("#!/usr/bin/python3\nimport sys\nsys.stdout.write(" + QByteArray("'''") + output + "''')\nsys.exit(" +
          QByteArray::number(code) + ")\n");
  // Closing writes out the buffer, and Linux can refuse to execute a file that is still open for
  // writing.
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

TEST(SystemdServiceQuery, RunsSystemctlShow) {
  // QCoreApplication keeps a reference to argc and the argv pointer, so these locals are declared
  // before it and outlive it.
  int argc = 1;
  char name[] = "platform_service_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto found = SystemdServiceQuery(fakeSystemctl(dir, kRunning, 0)).queryHelperServiceConfig();
  ASSERT_TRUE(found);
  // Two layers are unwrapped: the outer one says whether the query worked, the inner one whether
  // the service exists.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->state, kStateRunning);

  // This overwrites the script of the query above, which has already finished. The error carries
  // the exit code of systemctl.
  auto failed = SystemdServiceQuery(fakeSystemctl(dir, "", 1)).queryHelperServiceConfig();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 1);

  // A program that can't be started is an error, and must not be read as "no service installed".
  auto missing = SystemdServiceQuery(QDir(dir.path()).filePath(QStringLiteral("none"))).queryHelperServiceConfig();
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace tarvolen::service
