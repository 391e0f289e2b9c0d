#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "platform/instance/instance.h"

namespace tarvolen::shell {
namespace {

// The real executable in a temporary home, without a display.
class AppProcessTest : public ::testing::Test {
 protected:
  AppProcessTest() {
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The service configuration's remote lookups ask nobody.
    env.insert(QStringLiteral("TARVOLEN_DOH_RESOLVERS"), QString());
    env.insert(QStringLiteral("TARVOLEN_REMOTE_CONFIG_URL"), QString());
    env.insert(QStringLiteral("HOME"), root.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    QDir().mkpath(root.filePath(QStringLiteral("rt")));
    QFile(root.filePath(QStringLiteral("rt"))).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("rt")));
    qputenv("XDG_RUNTIME_DIR", root.filePath(QStringLiteral("rt")).toUtf8());
    home = root.filePath(QStringLiteral("data/tarvolen"));
  }
  ~AppProcessTest() override {
    for (auto& p : processes) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }
  QProcess& start(const QStringList& args = {}) {
    processes.push_back(std::make_unique<QProcess>());
    QProcess& p = *processes.back();
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(TARVOLEN_EXE), args);
    EXPECT_TRUE(p.waitForStarted(5000));
    return p;
  }
  // Waits until the running instance answers on its activation channel.
  bool waitForActivationChannel(QProcess& p) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000 && p.state() == QProcess::Running) {
      if (QFile::exists(instance::activationSocketPath(home))) return true;
      QThread::msleep(50);
    }
    return false;
  }
  static QString outputUntil(QProcess& p, const QString& needle, int ms) {
    QString out;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      p.waitForReadyRead(100);
      out += QString::fromUtf8(p.readAll());
      if (out.contains(needle)) break;
    }
    return out;
  }

  QTemporaryDir root;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  QString home;
  std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(AppProcessTest, ASecondStartActivatesTheFirstAndExitsAndAKilledInstanceLeavesNoLock) {
  QProcess& first = start();
  ASSERT_TRUE(waitForActivationChannel(first));

  // The second instance ends by itself; the limit only bounds a hang (a sanitized start on a loaded machine takes
  // seconds).
  QProcess& second =
      start({QStringLiteral("vexlo://install-config?url=https%3A%2F%2Fa.test%2Fs%3Ftoken%3DLINKTOKEN5")});
  ASSERT_TRUE(second.waitForFinished(20000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  QString out = outputUntil(first, QStringLiteral("activation requested"), 3000);
  EXPECT_EQ(out.count(QStringLiteral("activation requested with a link")), 1) << out.toStdString();
  // The first instance's link handler takes it (once its root is up), logging it without its token.
  if (!out.contains(QStringLiteral("onAppLink: "))) out += outputUntil(first, QStringLiteral("onAppLink: "), 30000);
  EXPECT_EQ(out.count(QStringLiteral("onAppLink: ")), 1) << out.toStdString();
  EXPECT_FALSE(out.contains(QStringLiteral("LINKTOKEN5"))) << out.toStdString();

  first.kill();  // SIGKILL: the lock goes with the process, the file stays
  first.waitForFinished(5000);
  EXPECT_TRUE(QFile::exists(instance::instanceLockPath(home)));
  QProcess& third = start();
  EXPECT_TRUE(waitForActivationChannel(third));
  EXPECT_EQ(third.state(), QProcess::Running);
}

TEST_F(AppProcessTest, AHomeUnderARegularFileShowsInitFailedWithoutTheLock) {
  QFile plain(root.filePath(QStringLiteral("plain")));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("plain/data")));
  QProcess& p = start();
  const QString out = outputUntil(p, QStringLiteral("Not a directory"), 10000);
  EXPECT_TRUE(out.contains(u"startup failed: open ")) << out.toStdString();
  EXPECT_TRUE(out.contains(u"Not a directory"));
  // Not taken for another instance: the error window stays up.
  EXPECT_FALSE(p.waitForFinished(1000));
  EXPECT_EQ(p.state(), QProcess::Running);
}

}  // namespace
}  // namespace tarvolen::shell
