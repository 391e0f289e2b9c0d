// The pkexec launch with a stand-in pkexec: the child is reaped by polling and its early exits are read.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/elevation/elevation.h"

namespace tarvolen::elevation {
namespace {

QString fakePkexec(const QTemporaryDir& dir, const QByteArray& body) {
  const QString path = QDir(dir.path()).filePath(QStringLiteral("pkexec"));
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#!/usr/bin/python3\nimport sys\n" + body);
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

std::optional<std::int64_t> exitWithin(ElevatedChild& child, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (auto code = child.pollExit()) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return child.pollExit();
}

TEST(PkexecLauncher, PassesCoreAndArgumentAndReadsTheExit) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString seen = QDir(dir.path()).filePath(QStringLiteral("argv"));
  auto launcher = PkexecLauncher(fakePkexec(
      dir, "open('" + QFile::encodeName(seen) +
               "', 'w').write('\\n'.join(sys.argv[1:]))\nsys.exit(126)\n"));
  auto child = launcher.launch(QStringLiteral("/opt/t/tarvolenCore"), QStringLiteral("/run/x y.sock"));
  ASSERT_TRUE(child);
  const auto code = exitWithin(**child, 10000);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 126);
  QFile f(seen);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("/opt/t/tarvolenCore\n/run/x y.sock"));
  const auto meaning = (*child)->earlyExitMeaning(*code);
  ASSERT_TRUE(meaning);
  EXPECT_EQ(meaning->kind, LaunchFailureKind::cancelled);
  EXPECT_EQ(pkexecExitMeaning(127)->kind, LaunchFailureKind::denied);
  EXPECT_FALSE(pkexecExitMeaning(1));
}

TEST(PkexecLauncher, TerminateEndsAChildWeMaySignal) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto launcher = PkexecLauncher(fakePkexec(dir, "import time\ntime.sleep(60)\n"));
  auto child = launcher.launch(QStringLiteral("/opt/t/tarvolenCore"), QStringLiteral("a"));
  ASSERT_TRUE(child);
  EXPECT_FALSE((*child)->pollExit());
  (*child)->terminate();
  EXPECT_TRUE(exitWithin(**child, 10000));
  EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg((*child)->pid())));
}

TEST(PkexecLauncher, MissingPkexecIsALaunchFailure) {
  auto launcher = PkexecLauncher(QStringLiteral("/nonexistent/pkexec"));
  auto child = launcher.launch(QStringLiteral("/opt/t/tarvolenCore"), QStringLiteral("a"));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, LaunchFailureKind::failed);
  EXPECT_EQ(launchFailureKindFromCode(1223), LaunchFailureKind::cancelled);
}

}  // namespace
}  // namespace tarvolen::elevation
