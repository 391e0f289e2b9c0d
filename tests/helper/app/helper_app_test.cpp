// The application's side against the real helper executable: the service query reads what the installer left,
// and the privileged start runs the real core through the helper until it dials the application's socket.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core_link/core_controller.h"
#include "app/core_link/helper_client.h"
#include "platform/ipc/local_pipe_server.h"
#include "tests/app/core_link/test_support.h"
#include "tests/support/ports.h"

namespace tarvolen::corelink {
namespace {

using namespace std::chrono_literals;
using service::WindowsHelperServiceStatus;

// Puts the helper and the core side by side in a temporary folder, which also serves as the
// runtime folder for this process and the helper.
class HelperApp : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    ASSERT_TRUE(dir_.isValid());
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
    helperExe_ = QDir(dir_.path()).filePath(QStringLiteral("tarvolenHelperService"));
    coreExe_ = QDir(dir_.path()).filePath(QStringLiteral("tarvolenCore"));
    // The helper starts the core that lies beside it, so both are copied into the same folder.
    ASSERT_TRUE(QFile::copy(QStringLiteral(TARVOLEN_HELPER_EXE), helperExe_));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TARVOLEN_CORE_EXE), coreExe_));
    // qgetenv returns the same empty value for an unset and an empty variable; the flag lets
    // TearDown tell them apart.
    hadRuntime_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    oldRuntime_ = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path()));
  }
  void TearDown() override {
    // A helper that still runs is ended here, before the folder with its executable is removed.
    if (helper_.state() != QProcess::NotRunning) {
      helper_.kill();
      helper_.waitForFinished(5000);
    }
    if (hadRuntime_) qputenv("XDG_RUNTIME_DIR", oldRuntime_);
    else qunsetenv("XDG_RUNTIME_DIR");
  }
  // The environment for child processes: the test port in place of the helper's usual one, and the
  // temporary runtime folder.
  QProcessEnvironment env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("TARVOLEN_HELPER_TEST_PORT"), QString::number(port_));
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
    return e;
  }

  QTemporaryDir dir_;
  QString helperExe_, coreExe_;
  // Chosen once per fixture, so the helper and the client that calls it agree on it.
  quint16 port_ = testsupport::lowFreePort();
  QProcess helper_;
  bool hadRuntime_ = false;
  QByteArray oldRuntime_;
};

TEST_F(HelperApp, ServiceQueryReadsTheInstalledHelperAsRunning) {
  const QString state = QDir(dir_.path()).filePath(QStringLiteral("standin"));
  const QString units = QDir(dir_.path()).filePath(QStringLiteral("units"));
  ASSERT_TRUE(QDir().mkpath(state));
  ASSERT_TRUE(QDir().mkpath(units));
  QProcessEnvironment e = env();
  e.insert(QStringLiteral("TARVOLEN_HELPER_TEST_SYSTEMCTL"), QStringLiteral(SYSTEMCTL_STANDIN));
  // Units are written to the temporary folder, so the machine's own services stay untouched.
  e.insert(QStringLiteral("TARVOLEN_HELPER_TEST_UNIT_DIR"), units);
  e.insert(QStringLiteral("STANDIN_DIR"), state);
  QProcess install;
  install.setProcessEnvironment(e);
  install.start(helperExe_, {QStringLiteral("--install-service")});
  ASSERT_TRUE(install.waitForFinished(30000));
  ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();

  // The stand-in answers from the state the installer drove it to; the query runs it like systemctl.
  qputenv("STANDIN_DIR", QFile::encodeName(state));
  qputenv("TARVOLEN_HELPER_TEST_UNIT_DIR", QFile::encodeName(units));
  service::SystemdServiceQuery query(QStringLiteral(SYSTEMCTL_STANDIN));
  EXPECT_EQ(queryHelperStatus(query, helperExe_), WindowsHelperServiceStatus::running);
  // The service still runs, but its unit names another executable than the one asked about, so it
  // counts as mismatched.
  EXPECT_EQ(queryHelperStatus(query, QDir(dir_.path()).filePath(QStringLiteral("other"))),
            WindowsHelperServiceStatus::mismatched);
  // Removed so that later tests in this process don't inherit them.
  qunsetenv("STANDIN_DIR");
  qunsetenv("TARVOLEN_HELPER_TEST_UNIT_DIR");
}

TEST_F(HelperApp, PrivilegedStartRunsTheRealCoreThroughTheHelper) {
  // What an installation for this user leaves beside the helper; the application reads the token from there.
  const QDir dir(dir_.path());
  QFile token(dir.filePath(QStringLiteral("helper-token")));
  ASSERT_TRUE(token.open(QIODevice::WriteOnly));
  // The token file's form is 64 lowercase hexadecimal digits and a newline; the helper ignores a
  // file of another form.
  token.write(QByteArray(64, 'e') + '\n');
  token.close();
  // Mode 0640: the helper ignores a token that others than the owner and the group can read.
  ASSERT_TRUE(token.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
  QFile users(dir.filePath(QStringLiteral("helper-users")));
  ASSERT_TRUE(users.open(QIODevice::WriteOnly));
  // The helper answers only users listed by uid, so the one running the test has to be in the
  // file.
  users.write(QByteArray::number(::getuid()) + '\n');
  users.close();
  helper_.setProcessEnvironment(env());
  helper_.setProcessChannelMode(QProcess::ForwardedChannels);
  helper_.start(helperExe_, {});
  ASSERT_TRUE(helper_.waitForStarted(5000));
  // The token comes from the file whenever this function is called, without its newline; a file
  // that can't be opened gives an empty token.
  HelperClient client(
      [path = token.fileName()] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
      },
      port_);

  state::VirtualClock clock;
  ipc::LocalPipeServer server;
  testing::RecordingNotices notices;
  CoreEventHandler events{&notices};
  CoreController controller(server, events, clock, QStringLiteral("\\\\.\\pipe\\tarvolenCore_helper"));
  // The core dials this endpoint once it runs, so the endpoint must be up before a start.
  ASSERT_TRUE(testing::waitUntil([&] { return controller.endpointStart()->isCompleted(); }));
  ASSERT_FALSE(controller.endpointStart()->hasFailed());
  // The service's state is faked: running, once the helper answers.
  auto status = []() -> QCoro::Task<WindowsHelperServiceStatus> { co_return WindowsHelperServiceStatus::running; };
  // The process having started doesn't mean that it listens yet, so connections are tried until
  // one is accepted.
  ASSERT_TRUE(testing::waitUntil([&] {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port_);
    return s.waitForConnected(200);
  }));
  controller.setLaunchSetup(CoreLaunchSetup{coreExe_, &client, status, nullptr, 30s});

  const auto began = std::chrono::steady_clock::now();
  // The start is complete when the core has dialled in, which takes the helper's launch and the
  // core's own start together; isConnected and helperMode then show that it came by that way.
  auto start = controller.startCoreGuarded(true);
  ASSERT_TRUE(testing::waitUntil([&] { return start.isReady(); }, 8000));
  testing::resultOf(start);
  EXPECT_TRUE(controller.isConnected());
  EXPECT_LE(std::chrono::steady_clock::now() - began, 8s);
  EXPECT_TRUE(controller.helperMode);

  // Stopped while the endpoint and the helper are still up, since the controller reaches the core
  // through them.
  auto stop = controller.stopCore();
  ASSERT_TRUE(testing::waitUntil([&] { return stop.isReady(); }, 15000));
  EXPECT_TRUE(testing::resultOf(stop));
  EXPECT_FALSE(controller.isConnected());
  server.stopServer();
}

}  // namespace
}  // namespace tarvolen::corelink
