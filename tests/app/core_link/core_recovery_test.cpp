// Crash recovery and the start operations, against a recorded host on a virtual clock.
#include <deque>

#include <gtest/gtest.h>

#include "app/core_link/core_recovery.h"
#include "app/core_link/core_failure.h"
#include "app/state/logger/redaction.h"
#include "tests/app/core_link/test_support.h"

namespace tarvolen::corelink {
namespace {

using namespace std::chrono_literals;
using models::CoreStatus;
using S = CoreFailureStage;

// The tests compare whole notices with this text, so they fail if the wording shown to the user
// changes.
const QString kConnectionFailed = QStringLiteral("Connection failed. Please try again.");

// Answers the recovery from plain fields and records what it asks for. The defaults describe a
// started, connected app in the foreground with no pending action, where a crash does lead to
// recovery; each test changes only what it is about.
class Host final : public CoreManagerHost {
 public:
  explicit Host(state::VirtualClock& clock) : clock_(clock) {}
  // CrashResetTargets
  void setListenerStarted(bool) override {}
  void setRealTunEnable(bool) override {}
  void setRealSystemProxyEnable(bool) override {}
  void setCoreStatus(CoreStatus s) override { status = s; }
  // CoreManagerHost
  bool exitBegun() const override { return exiting; }
  CoreStatus coreStatus() const override { return status; }
  bool isStart() const override { return start; }
  bool initialised() const override { return init; }
  std::size_t pendingCoreActions() const override { return pending; }
  bool mounted() const override { return isMounted; }
  bool inForeground() const override { return foreground; }
  void showNoticeIn(const QString& text) override { contextNotices.push_back(text); }
  void showNotice(const QString& text) override { notices.push_back(text); }
  // One attempt: it notes its start time, takes 10 ms of virtual time, then uses up one outcome.
  // An empty queue or an empty entry means success; a stage is thrown to the recovery. The attempt
  // must still be current after its wait.
  QCoro::Task<void> restartCore(bool, std::function<bool()> isCurrent) override {
    attemptsAt.push_back(clock_.elapsed());
    co_await clock_.sleep(10ms);
    EXPECT_TRUE(isCurrent());
    if (outcomes.empty()) co_return;
    auto next = outcomes.front();
    outcomes.pop_front();
    if (next) throw CoreFailure(*next);
  }
  QCoro::Task<bool> stopCore() override {
    ++stops;
    co_return true;
  }

  state::VirtualClock& clock_;
  bool exiting = false, start = true, init = true, isMounted = true, foreground = true;
  CoreStatus status = CoreStatus::connected;
  std::size_t pending = 0;
  std::deque<std::optional<S>> outcomes;  // none: the attempt succeeds
  std::vector<std::chrono::milliseconds> attemptsAt;
  // Kept apart because the recovery has two ways to show text: showNoticeIn fills contextNotices
  // and showNotice fills notices.
  std::vector<QString> notices, contextNotices;
  int stops = 0;
};

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureApp(); }
  // Moves the clock in 50 ms steps, so anything timed can be noticed up to one step late. It
  // checks only that the task ended; what the task did is read from the host.
  void run(QCoro::Task<void>& task, std::chrono::milliseconds limit = 60s) {
    for (auto t = 0ms; t < limit && !task.isReady(); t += 50ms) {
      testing::pump();
      clock_.advance(50ms);
    }
    ASSERT_TRUE(task.isReady());
  }
  testing::LogCapture log_;
  state::VirtualClock clock_;
  // The host and the state keep references to the clock, so it is declared before them and
  // destroyed after them.
  Host host_{clock_};
  CoreManagerState state_{host_, clock_};
};

// The first attempt is followed by three more after waits of 1, 2 and 4 s. Only the fourth failure
// produces the notice, and the single stop shows that the chain does not stop the core again for
// each attempt.
TEST_F(Recovery, RetryableFailuresMakeFourAttemptsThenOneNotice) {
  host_.outcomes = {S::ipcTimeout, S::ipcTimeout, S::ipcTimeout, S::ipcTimeout};
  auto crash = state_.recoverFromCoreCrash(QStringLiteral("core done"));
  run(crash);
  ASSERT_EQ(host_.attemptsAt.size(), 4u);
  const std::chrono::milliseconds waits[] = {1s, 2s, 4s};
  for (std::size_t i = 1; i < 4; ++i) {
    // Measured from start to start, so it holds the 10 ms attempt and the rounding to 50 ms steps
    // as well as the wait. The 200 ms allowance covers both: the first gap may be 1000 to 1200 ms.
    const auto gap = host_.attemptsAt[i] - host_.attemptsAt[i - 1];
    EXPECT_GE(gap, waits[i - 1]) << i;
    EXPECT_LE(gap, waits[i - 1] + 200ms) << i;
  }
  EXPECT_EQ(host_.notices, std::vector<QString>{kConnectionFailed});
  EXPECT_EQ(host_.stops, 1);
  EXPECT_EQ(log_.starting("Core auto-reconnect exhausted").size(), 1u);
}

// A missing core will not appear by waiting, so the notice comes after one attempt instead of
// four.
TEST_F(Recovery, AFailureRetryingCannotHelpEndsAtOnce) {
  host_.outcomes = {S::coreMissing};
  auto crash = state_.recoverFromCoreCrash(QStringLiteral("core done"));
  run(crash);
  EXPECT_EQ(host_.attemptsAt.size(), 1u);
  EXPECT_EQ(host_.notices, std::vector<QString>{kConnectionFailed});
}

TEST_F(Recovery, SuccessEndsTheChainWithoutANotice) {
  // The first attempt fails and the empty entry lets the second succeed, so the chain ends with
  // two attempts left unused.
  host_.outcomes = {S::ipcTimeout, std::nullopt};
  auto crash = state_.recoverFromCoreCrash(QStringLiteral("core done"));
  run(crash);
  EXPECT_EQ(host_.attemptsAt.size(), 2u);
  EXPECT_TRUE(host_.notices.empty());
}

TEST_F(Recovery, SwitchingOffDuringAWaitEndsWithoutANotice) {
  host_.outcomes = {S::ipcTimeout, S::ipcTimeout};
  auto crash = state_.recoverFromCoreCrash(QStringLiteral("core done"));
  while (host_.attemptsAt.empty()) clock_.advance(10ms);
  clock_.advance(100ms);  // the first attempt has failed; the chain waits
  // The flag is what isStart() reports, and the call below tells the waiting chain about the
  // change. The second outcome stays in the queue because no further attempt is made.
  host_.start = false;
  state_.onIsStartChanged(false);
  run(crash);
  EXPECT_EQ(host_.attemptsAt.size(), 1u);
  EXPECT_TRUE(host_.notices.empty());
}

TEST_F(Recovery, ACrashWhileUnconnectedOnlyShowsTheRedactedReason) {
  // Recovery restarts only a core that was connected; while it is still connecting, the crash just
  // stops it and shows the reason.
  host_.status = CoreStatus::connecting;
  const QString reason = QStringLiteral("dial proxy.example.com:443 refused");
  auto crash = state_.recoverFromCoreCrash(reason);
  run(crash);
  EXPECT_TRUE(host_.attemptsAt.empty());
  EXPECT_EQ(host_.contextNotices, std::vector<QString>{state::redactLogText(reason)});
  // Guards the check above: if redaction left this sample unchanged, showing the raw reason would
  // pass there.
  EXPECT_NE(host_.contextNotices.at(0), reason);
  EXPECT_EQ(host_.status, CoreStatus::disconnected);
  EXPECT_EQ(host_.stops, 1);
}

// A pending core action keeps the crash from starting a recovery, and so does a recovery that is
// already running.
TEST_F(Recovery, BusyQueueOrSecondCrashStartsNoRecovery) {
  host_.pending = 1;
  auto busy = state_.recoverFromCoreCrash(QString());
  run(busy);
  EXPECT_TRUE(host_.attemptsAt.empty());

  host_.pending = 0;
  // Set again because handling the first crash may have changed it, and recovery needs a connected
  // status.
  host_.status = CoreStatus::connected;
  host_.outcomes = {S::ipcTimeout, std::nullopt};
  auto first = state_.recoverFromCoreCrash(QStringLiteral("core done"));
  auto second = state_.recoverFromCoreCrash(QStringLiteral("core done"));
  // Ready before any loop turn: the second crash returns at once and leaves the work to the first
  // chain, whose two attempts are the only ones counted below.
  EXPECT_TRUE(second.isReady());
  run(first);
  EXPECT_EQ(host_.attemptsAt.size(), 2u);
  // Three crash reports lead to two stops in all.
  EXPECT_EQ(host_.stops, 2);
}

// The log line needs some reason, so an empty one is replaced there, while the user is not shown
// an empty notice.
TEST_F(Recovery, AnEmptyReasonLogsUnknownReasonAndShowsNothing) {
  host_.status = CoreStatus::disconnected;
  auto crash = state_.recoverFromCoreCrash(QString());
  run(crash);
  const auto lines = log_.starting("Core crashed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[APP] Core crashed: unknown reason");
  EXPECT_EQ(lines[0].level, models::LogLevel::error);
  EXPECT_TRUE(host_.contextNotices.empty());
}

// The starting values are the opposite of what a successful start leaves behind, so status and
// listener both have to change for the checks to pass.
class Targets final : public CoreStartTargets {
 public:
  CoreStatus coreStatus() const override { return status; }
  void setCoreStatus(CoreStatus s) override { status = s; }
  void clearLastSetupDigest() override { ++digestsCleared; }
  void setListenerStarted(bool s) override { listener = s; }
  CoreStatus status = CoreStatus::disconnected;
  int digestsCleared = 0;
  bool listener = true;
};

TEST(CoreStartActions, StartCheckedTurnsEveryWayOfNotConnectingIntoAnError) {
  testing::ensureApp();
  Targets t;
  QString result;
  std::optional<S> failure;
  // The lambda reads result and failure by reference, so one actions object serves all three
  // cases. A set failure is thrown before the text is looked at; an empty text means the start
  // succeeded.
  CoreStartActions actions(t, [&](bool) -> QCoro::Task<QString> {
    if (failure) throw CoreFailure(*failure);
    co_return result;
  });

  auto ok = actions.startCoreChecked(false);
  testing::resultOf(ok);
  EXPECT_EQ(t.status, CoreStatus::connected);
  EXPECT_EQ(t.digestsCleared, 1);
  EXPECT_FALSE(t.listener);

  result = QStringLiteral("no core");
  auto text = actions.startCoreChecked(false);
  try {
    testing::resultOf(text);
    ADD_FAILURE() << "no error";
  } catch (const CoreUserError& e) {
    // Only the beginning is compared, so the rest of the message may vary.
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Core reconnection failed.")));
  }
  // The first case left the status connected, so this shows that the failed start really took it
  // back.
  EXPECT_EQ(t.status, CoreStatus::disconnected);

  // The text from the previous case is still set, but the throw comes first. The failure must pass
  // through with its kind and not be turned into a CoreUserError.
  failure = S::coreMissing;
  auto missing = actions.startCoreChecked(false);
  try {
    testing::resultOf(missing);
    ADD_FAILURE() << "no failure";
  } catch (const CoreFailure& f) {
    EXPECT_EQ(f.kind(), S::coreMissing);
  }
  EXPECT_EQ(t.status, CoreStatus::disconnected);
}

}  // namespace
}  // namespace tarvolen::corelink
