// The plain start and the stop of a stand-in core process over the real socket, on a virtual clock.
#include <signal.h>
#include <sys/wait.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core_link/core_client.h"
#include "app/state/logger/redaction.h"
#include "platform/ipc/local_pipe_server.h"
#include "platform/launcher/launcher.h"
#include "tests/app/core_link/test_support.h"

namespace tarvolen::corelink {
namespace {

using namespace std::chrono_literals;
using S = CoreFailureStage;

// Sets the core path alone and leaves the other fields at their defaults, which is enough for an
// unprivileged start.
CoreLaunchSetup setup(const QString& corePath) {
  CoreLaunchSetup s;
  s.corePath = corePath;
  return s;
}

bool processGone(qint64 pid) {
  // A zombie still has its /proc entry: gone means reaped.
  return !QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

class PlainStart : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    ASSERT_TRUE(runtime_.isValid());
    saved_ = {qgetenv("XDG_RUNTIME_DIR"), qgetenv("FAKE_CORE_BEFORE"), qgetenv("FAKE_CORE_SCRIPT")};
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    qunsetenv("FAKE_CORE_BEFORE");
    qunsetenv("FAKE_CORE_SCRIPT");
    controller_.emplace(server_, events_, clock_, QStringLiteral("\\\\.\\pipe\\tarvolenCore_plain"));
    ASSERT_TRUE(testing::waitUntil([&] { return controller_->endpointStart()->isCompleted(); }));
    controller_->setLaunchSetup(setup(QStringLiteral(FAKE_CORE_PATH)));
    events_.addListener(&listener_);
  }
  // Stops a core that a test left running, then lets virtual timers run out while the controller
  // still exists. The server is stopped after the controller is gone, and the environment is
  // restored before the wait for child processes.
  void TearDown() override {
    if (controller_->coreProcess()) {
      auto stop = controller_->stopCore();
      drive([&] { return stop.isReady(); });
    }
    clock_.advance(400s);
    testing::pump();
    events_.removeListener(&listener_);
    controller_.reset();
    server_.stopServer();
    const char* names[] = {"XDG_RUNTIME_DIR", "FAKE_CORE_BEFORE", "FAKE_CORE_SCRIPT"};
    for (int i = 0; i < 3; ++i) {
      if (saved_[i].isEmpty()) qunsetenv(names[i]);
      else qputenv(names[i], saved_[i]);
    }
    EXPECT_TRUE(testing::waitUntil(testing::noChildren, 5000)) << "a child process was left behind";
  }

  // Runs the UI loop, moving virtual time in small steps, until `done` (at most 60 s of virtual time).
  bool drive(const std::function<bool()>& done, std::chrono::milliseconds step = 50ms) {
    for (int i = 0; i < 60000 / step.count(); ++i) {
      if (done()) return true;
      testing::pump();
      if (done()) return true;
      // The core is a real process and needs real time to run. Without this pause the virtual
      // clock would race through the time limits before the process had done anything.
      std::this_thread::sleep_for(1ms);
      clock_.advance(step);
    }
    return done();
  }

  // Does not drive the loop: the task must already have ended. It works for a task of any result
  // type, as it only wants the exception.
  template <class T>
  CoreFailure failureOf(QCoro::Task<T>& task) {
    try {
      testing::resultOf(task);
    } catch (const CoreFailure& f) {
      return f;
    }
    ADD_FAILURE() << "no CoreFailure";
    return CoreFailure(S::quickConnection);
  }

  testing::LogCapture log_;
  QTemporaryDir runtime_;
  std::array<QByteArray, 3> saved_;
  state::VirtualClock clock_;
  ipc::LocalPipeServer server_;
  testing::RecordingNotices notices_;
  CoreEventHandler events_{&notices_};
  testing::RecordingListener listener_;
  std::optional<CoreController> controller_;
};

// The check made between fork and exec: a child whose parent is no longer the process it was forked from ends
// at once; one whose parent lives goes on to exec.
TEST(ParentDeathSignal, AChildOfAnotherParentEndsAtOnce) {
  for (const bool sameParent : {true, false}) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The false case passes a number that is not the child's parent, so the call must end the
      // child with 127. With the right parent it returns and _exit gives 0; _exit also keeps the
      // forked copy from running the test program's exit handlers.
      platform::launcher::armParentDeathSignal(sameParent ? parent : parent + 100000);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), sameParent ? 0 : 127) << "same parent: " << sameParent;
  }
}

TEST_F(PlainStart, MissingCoreFailsAtOnceWithoutAProcess) {
  // Points to a file that was never created in the temporary directory, replacing the path set in
  // SetUp.
  controller_->setLaunchSetup(setup(QDir(runtime_.path()).filePath(QStringLiteral("tarvolenCore"))));
  auto start = controller_->startCoreGuarded(false);
  // Checked without a loop turn: the path is examined before the start first waits for anything.
  ASSERT_TRUE(start.isReady());
  const auto f = failureOf(start);
  EXPECT_EQ(f.kind(), S::coreMissing);
  EXPECT_EQ(f.message(), QString());
  EXPECT_FALSE(controller_->coreProcess());
  EXPECT_FALSE(controller_->startingCore);
}

TEST_F(PlainStart, EarlyExitIsCoreExitedAndItsStderrIsLoggedRedacted) {
  const QString line = QStringLiteral("dial proxy.example.com:443 failed");
  ASSERT_NE(state::redactLogText(line), line) << "the sample must be something the redaction hides";
  // The line goes to stderr first and the exit follows after a pause, so the output arrives while
  // the process is still alive.
  qputenv("FAKE_CORE_BEFORE", "stderr " + line.toUtf8() + ";sleep 100;exit 1");
  auto start = controller_->startCoreGuarded(false);
  // Each 1 ms step comes with a real sleep of 1 ms, so virtual time runs no faster than real time
  // and the connection limit cannot expire before the real exit.
  ASSERT_TRUE(drive([&] { return start.isReady(); }, 1ms));
  const auto f = failureOf(start);
  EXPECT_EQ(f.kind(), S::coreExited);
  EXPECT_EQ(f.message(), QStringLiteral("Exit code: 1"));
  EXPECT_FALSE(controller_->coreProcess());
  // Two conditions together: the host name appears in no log line, and the rest of the text does
  // appear as a warning. The first alone would also pass if nothing were logged.
  bool seen = false;
  for (const auto& l : log_.lines) {
    EXPECT_EQ(l.text.find("proxy.example.com"), std::string::npos) << l.text;
    if (l.level == models::LogLevel::warning && l.text.find("dial ") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen) << "the core's stderr line was not logged";
  EXPECT_EQ(log_.starting("Core startup failed: ").size(), 1u);
}

TEST_F(PlainStart, ACoreThatNeverDialsTimesOutAtTenSecondsAndIsReaped) {
  qputenv("FAKE_CORE_BEFORE", "sleep 60000");
  auto start = controller_->startCoreGuarded(false);
  ASSERT_TRUE(testing::waitUntil([&] { return controller_->coreProcess() != nullptr; }));
  // Copied now, because coreProcess() is null once the start has failed and the pid is needed to
  // check the reaping.
  const qint64 pid = controller_->coreProcess()->pid();
  // 9.9 s is still inside the limit, and the further 200 ms make 10.1 s, so the timeout has to
  // fall between the two checks.
  clock_.advance(9900ms);
  testing::pump();
  EXPECT_FALSE(start.isReady());
  clock_.advance(200ms);
  const auto f = failureOf(start);
  EXPECT_EQ(f.kind(), S::ipcTimeout);
  EXPECT_FALSE(controller_->coreProcess());
  EXPECT_TRUE(testing::waitUntil([&] { return processGone(pid); }, 5000)) << "pid " << pid << " still there";
}

TEST_F(PlainStart, ConnectsThenStopsWithoutACrashEvent) {
  auto start = controller_->startCoreGuarded(false);
  // The connection is made in real time with the clock standing still, so no virtual limit can end
  // the start first.
  ASSERT_TRUE(testing::waitUntil([&] { return start.isReady(); }));
  testing::resultOf(start);
  ASSERT_TRUE(controller_->isConnected());
  ASSERT_TRUE(controller_->coreProcess());
  const qint64 pid = controller_->coreProcess()->pid();

  auto stop = controller_->stopCore();
  ASSERT_TRUE(drive([&] { return stop.isReady(); }));
  EXPECT_TRUE(testing::resultOf(stop));
  EXPECT_FALSE(controller_->coreProcess());
  EXPECT_FALSE(controller_->expectingDisconnect);
  EXPECT_TRUE(testing::waitUntil([&] { return processGone(pid); }, 5000));
  testing::pump();
  // rfind with position 0 tests for a prefix, so this rejects any event whose text begins with
  // "crash". The pump before it delivers events that were still queued.
  for (const auto& e : listener_.got) EXPECT_EQ(e.rfind("crash", 0), std::string::npos) << e;
}

TEST_F(PlainStart, AStartWaitsForTheRunningStop) {
  auto first = controller_->startCoreGuarded(false);
  ASSERT_TRUE(testing::waitUntil([&] { return first.isReady(); }));
  testing::resultOf(first);
  const qint64 firstPid = controller_->coreProcess()->pid();

  auto stop = controller_->stopCore();
  // Makes sure the next start really overlaps a stop; otherwise the test would pass without any
  // waiting.
  ASSERT_TRUE(controller_->stopInFlight());
  auto second = controller_->startCoreGuarded(false);
  ASSERT_TRUE(drive([&] { return second.isReady(); }));
  // The second start has ended by now, so a stop still running here would mean that the start did
  // not wait for it.
  EXPECT_TRUE(stop.isReady());
  testing::resultOf(second);
  ASSERT_TRUE(controller_->coreProcess());
  // A different pid shows that a new core was started and the stopping one was not taken over. The
  // new core is left for TearDown to stop.
  EXPECT_NE(controller_->coreProcess()->pid(), firstPid);
  EXPECT_TRUE(processGone(firstPid) || testing::waitUntil([&] { return processGone(firstPid); }, 5000));
}

}  // namespace
}  // namespace tarvolen::corelink
