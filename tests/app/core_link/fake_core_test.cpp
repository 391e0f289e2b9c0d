// The core link against a stand-in core process over the real socket.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core_link/core_client.h"
#include "platform/ipc/local_pipe_server.h"
#include "platform/ipc/socket_path.h"
#include "tests/app/core_link/test_support.h"

namespace tarvolen::corelink {
namespace {

using namespace std::chrono_literals;

// Puts the controller and client on a real pipe server with child processes as cores, while their
// time limits run on a virtual clock. Hence two ways to wait: waitUntil for what a process or
// socket does, clock_.advance for a limit to expire. Real waiting alone does not trigger a
// timeout.
class FakeCore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    ASSERT_TRUE(runtime_.isValid());
    // Kept apart from the value, because qgetenv returns an empty array both for an unset variable
    // and for an empty one.
    hadRuntime_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    oldRuntime_ = qgetenv("XDG_RUNTIME_DIR");
    // Must come before the controller is made: its constructor starts the endpoint at once, and
    // the socket belongs in this test's own directory.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    controller_.emplace(server_, events_, clock_, QStringLiteral("\\\\.\\pipe\\tarvolenCore_fake"));
    ASSERT_TRUE(testing::waitUntil([&] { return controller_->endpointStart()->isCompleted(); }));
    ASSERT_FALSE(controller_->endpointStart()->hasFailed());
    client_.emplace(*controller_, [] { return QStringLiteral("/home"); });
    events_.addListener(&listener_);
  }
  // The order matters. The cores are killed and reaped first, then 400 virtual seconds let the
  // limits of calls still open run out while the controller exists to handle them. The client goes
  // before the controller it refers to, and the server is stopped last.
  void TearDown() override {
    for (auto& p : cores_) {
      p->kill();
      p->waitForFinished(5000);
    }
    clock_.advance(400s);
    testing::pump();
    events_.removeListener(&listener_);
    client_.reset();
    controller_.reset();
    server_.stopServer();
    if (hadRuntime_) qputenv("XDG_RUNTIME_DIR", oldRuntime_);
    else qunsetenv("XDG_RUNTIME_DIR");
  }

  // Starts the stand-in with `script`; it dials the endpoint's socket.
  QProcess& startCore(const QStringList& script, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    // Numbered by the cores started so far (script0, script1), so a second core in one test does
    // not overwrite the script of the first.
    const QString file = QDir(runtime_.path()).filePath(QStringLiteral("script%1").arg(cores_.size()));
    QFile f(file);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // a reference.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(script.join('\n').toUtf8() + '\n');
    f.close();
    // Held through a pointer, so the reference returned to the test stays valid when the vector
    // grows with the next core.
    auto& p = *cores_.emplace_back(std::make_unique<QProcess>());
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(FAKE_CORE_PATH), {ipc::socketPathForPipe(controller_->endpoint()->pipeName()), file});
    EXPECT_TRUE(p.waitForStarted(5000));
    return p;
  }
  // Starts the real core executable on the endpoint's socket.
  QProcess& startRealCore() {
    auto& p = *cores_.emplace_back(std::make_unique<QProcess>());
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(REAL_CORE_PATH), {ipc::socketPathForPipe(controller_->endpoint()->pipeName())});
    EXPECT_TRUE(p.waitForStarted(5000));
    return p;
  }
  void startConnected(const QStringList& script) {
    startCore(script);
    ASSERT_TRUE(testing::waitUntil([&] { return controller_->isConnected(); }));
  }

  // Members are destroyed in reverse order, so the cores, client and controller go before the
  // listener, events, server and clock they work with. Keep that order when adding one.
  testing::LogCapture log_;
  QTemporaryDir runtime_;
  QByteArray oldRuntime_;
  bool hadRuntime_ = false;
  state::VirtualClock clock_;
  ipc::LocalPipeServer server_;
  testing::RecordingNotices notices_;
  CoreEventHandler events_{&notices_};
  testing::RecordingListener listener_;
  std::optional<CoreController> controller_;
  std::optional<CoreClient> client_;
  std::vector<std::unique_ptr<QProcess>> cores_;
};

TEST_F(FakeCore, RepliesOutOfOrderReachTheirCallers) {
  // "read 2" holds the answers back until both requests are in. Request 0 is a's and 1 is b's, so
  // b is answered first, and only the ids can lead each reply to its caller.
  startConnected({"read 2", "reply 1 0 \"second\"", "reply 0 0 \"first\"", "hold"});
  auto a = client_->validateConfig("/a.yaml");
  auto b = client_->changeProxy("g", "p");
  ASSERT_TRUE(testing::waitUntil([&] { return a.isReady() && b.isReady(); }));
  EXPECT_EQ(testing::resultOf(a), "first");
  EXPECT_EQ(testing::resultOf(b), "second");
}

TEST_F(FakeCore, SilentCoreOnVirtualTime) {
  // The core connects and reads but does not answer, so each call below can end only by its limit.
  startConnected({"hold"});
  auto setup = client_->setupConfig({});
  auto delay = client_->asyncTestDelay("hk", "http://t");
  auto traffic = client_->getTrafficSnapshot();
  auto listener = client_->startListener();
  // At 5 s the listener start fails with an exception, at 6 s the delay test reports -1, and by 5
  // + 1 + 174 = 180 s the other two have given their fallback values.
  clock_.advance(5s);
  ASSERT_TRUE(listener.isReady());
  try {
    testing::resultOf(listener);
    ADD_FAILURE() << "no failure";
  } catch (const CoreFailure& f) {
    EXPECT_EQ(f.kind(), CoreFailureStage::listenerStart);
    EXPECT_EQ(f.message(), QStringLiteral("No core response within 5 seconds"));
  }
  // Still open at 5 s, which shows that the delay test has a limit of its own.
  EXPECT_FALSE(delay.isReady());
  clock_.advance(1s);
  ASSERT_TRUE(delay.isReady());
  const auto d = testing::resultOf(delay);
  EXPECT_EQ(d.name, "hk");
  EXPECT_EQ(d.url, "http://t");
  EXPECT_EQ(d.value, -1);
  clock_.advance(174s);
  ASSERT_TRUE(setup.isReady() && traffic.isReady());
  EXPECT_EQ(testing::resultOf(setup), "Core is unavailable");
  EXPECT_EQ(testing::resultOf(traffic), TrafficSnapshot{});
}

TEST_F(FakeCore, ScriptedMessagesLongAndBrokenOnes) {
  // The hex is a whole frame: 04000000 is the little-endian length 4, then come c3 28 a1 ff, which
  // is not UTF-8 because 28 cannot follow c3. The frame is sound and its text is not, so reading
  // goes on with the next one. The unknown method and the array in place of an event then give the
  // two parse failures.
  startConnected({"read 1", "sendhex 04000000c328a1ff", "send {\"method\":\"bogus\",\"data\":1,\"id\":\"x\"}",
                  "send {\"method\":\"message\",\"data\":[1],\"id\":\"\"}",
                  "send {\"method\":\"message\",\"data\":{\"type\":\"crash\",\"data\":\"scripted\"},\"id\":\"\"}",
                  "replybig 0 1048576", "hold"});
  auto big = client_->validateConfig("/big.yaml");
  // The big reply is sent last, so when it is ready the frames before it have been read too.
  ASSERT_TRUE(testing::waitUntil([&] { return big.isReady(); }));
  EXPECT_EQ(testing::resultOf(big).size(), 1048576u);
  EXPECT_EQ(log_.starting("Transport data stream error: ").size(), 1u);
  EXPECT_EQ(log_.starting("Failed to parse transport data: ").size(), 2u);
  testing::pump();
  EXPECT_EQ(listener_.got, std::vector<std::string>{"crash: scripted"});
}

TEST_F(FakeCore, KilledCoreEndsPendingCallsAndYieldsOneCrash) {
  auto& core = startCore({"hold"});
  ASSERT_TRUE(testing::waitUntil([&] { return controller_->isConnected(); }));
  auto memory = client_->getMemory();
  auto init = client_->isCoreInitialised();
  ::kill(static_cast<pid_t>(core.processId()), SIGKILL);
  ASSERT_TRUE(testing::waitUntil([&] { return memory.isReady() && init.isReady(); }));
  EXPECT_EQ(clock_.elapsed(), 0ms);  // not by their limits
  EXPECT_EQ(testing::resultOf(memory), 0);
  EXPECT_FALSE(testing::resultOf(init));
  ASSERT_TRUE(testing::waitUntil([&] { return !listener_.got.empty(); }));
  // A further turn gives a second crash notice the chance to show up before the count is checked.
  testing::pump();
  EXPECT_EQ(listener_.got, std::vector<std::string>{"crash: core done"});

  // A restarted core dials the same endpoint; its end during a stop is no crash.
  auto& again = startCore({"answer getMemory 0 \"4096\"", "serve"});
  ASSERT_TRUE(testing::waitUntil([&] { return controller_->isConnected(); }));
  auto m = client_->getMemory();
  ASSERT_TRUE(testing::waitUntil([&] { return m.isReady(); }));
  EXPECT_EQ(testing::resultOf(m), 4096);
  controller_->expectingDisconnect = true;
  ::kill(static_cast<pid_t>(again.processId()), SIGKILL);
  // The cleared flag shows that the disconnect was handled; without this wait the check below
  // could pass too early.
  ASSERT_TRUE(testing::waitUntil([&] { return !controller_->isConnected() && !controller_->expectingDisconnect; }));
  testing::pump();
  EXPECT_EQ(listener_.got.size(), 1u);
}

TEST_F(FakeCore, RealCoreAnswersSurvivesACrashCallAndItsKillIsOneCrash) {
  auto& core = startRealCore();
  ASSERT_TRUE(testing::waitUntil([&] { return controller_->isConnected(); }));
  auto memory = client_->getMemory();
  ASSERT_TRUE(testing::waitUntil([&] { return memory.isReady(); }));
  // Zero is what a lost core yields, so a positive value proves a real answer.
  EXPECT_GT(testing::resultOf(memory), 0);

  auto crash = client_->crashCore();
  ASSERT_TRUE(testing::waitUntil([&] { return crash.isReady(); }));
  EXPECT_TRUE(testing::resultOf(crash));
  auto after = client_->getMemory();
  ASSERT_TRUE(testing::waitUntil([&] { return after.isReady(); }));
  EXPECT_GT(testing::resultOf(after), 0) << "the core answers after the crash call";
  EXPECT_TRUE(controller_->isConnected());

  ::kill(static_cast<pid_t>(core.processId()), SIGKILL);
  // The crash call left the link up; it is the end of the process that brings the notice.
  ASSERT_TRUE(testing::waitUntil([&] { return !listener_.got.empty(); }));
  testing::pump();
  EXPECT_EQ(listener_.got.size(), 1u);
}

TEST_F(FakeCore, ClientOfAnotherUserIsClosed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the stand-in core as nobody";
  // Let nobody reach the socket, so that only the uid check stands in its way.
  const QString path = ipc::socketPathForPipe(controller_->endpoint()->pipeName());
  chmod(QFile::encodeName(runtime_.path()).constData(), 0755);
  chmod(QFile::encodeName(ipc::socketDirectory()).constData(), 0755);
  chmod(QFile::encodeName(path).constData(), 0777);
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("FAKE_CORE_UID"), QStringLiteral("65534"));
  auto& core = startCore({"hold"}, env);
  // The server refuses from the UI loop, so the loop runs while the stand-in waits.
  ASSERT_TRUE(testing::waitUntil([&] { return core.state() == QProcess::NotRunning; }));
  // Its exit code tells the cases apart: 2 if it could not connect, 3 if it could not change user,
  // and 0 if it was connected and the pipe then ended.
  EXPECT_EQ(core.exitCode(), 0) << "the stand-in could not dial the socket";
  ASSERT_TRUE(testing::waitUntil([&] { return !log_.starting("IPC error: IPC peer refused: uid 65534").empty(); }));
  EXPECT_FALSE(controller_->isConnected());
}

}  // namespace
}  // namespace tarvolen::corelink
