/*
 * Checks the throttler, debouncer, render pause and retry helpers against exact times. Nearly
 * everything runs on a VirtualClock: advance() fires the timers that fall due, so seconds pass
 * without waiting and a run can be pinned to the millisecond. The coroutine tests start a retry
 * through collect(), move the clock and then read the Outcome it filled. The last test uses
 * QtClock with a real event loop instead, and so checks order rather than exact times.
 */
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/enums.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"
#include "app/state/utils/keyed_throttler.h"
#include "app/state/utils/render_pause_controller.h"
#include "app/state/utils/retry.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;

enum class Tag { first, second };

// The first call of a burst arms the timer and its action is the one kept; later calls neither
// replace it nor move it.
TEST(KeyedThrottler, BurstRunsFirstActionOnceAfterDuration) {
  VirtualClock clock;
  KeyedThrottler throttler(clock);
  std::vector<std::pair<int, std::chrono::milliseconds>> runs;
  std::vector<bool> dropped;
  for (int i = 0; i < 10; ++i) {
    // call() returns true when the call was dropped.
    dropped.push_back(throttler.call(Tag::first, [&, i] { runs.emplace_back(i, clock.elapsed()); }));
    clock.advance(50ms);
  }
  EXPECT_EQ(dropped, std::vector<bool>({false, true, true, true, true, true, true, true, true, true}));
  // The loop has moved the clock to 500 ms and this step takes it to 1500, yet the action sees
  // 600: it runs at its due time, not at the end of the step.
  clock.advance(1s);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_EQ(runs[0].second, 600ms);
  // The entry is gone once the timer has fired: a new burst starts afresh.
  EXPECT_FALSE(throttler.call(Tag::first, [] {}));
}

TEST(KeyedThrottler, KeysAreIndependentAndTextsNeverMeetEnumValues) {
  VirtualClock clock;
  KeyedThrottler throttler(clock);
  EXPECT_FALSE(throttler.call(Tag::first, [] {}));
  EXPECT_FALSE(throttler.call(Tag::second, [] {}));
  EXPECT_FALSE(throttler.call("first", [] {}));
  EXPECT_FALSE(throttler.call(QStringLiteral("_IconEditDialogState_search"), [] {}));
  // Dropped because the plain literal "first" above made the same text key; Tag::first is a
  // different key although its name matches.
  EXPECT_TRUE(throttler.call(QStringLiteral("first"), [] {}));
  EXPECT_TRUE(throttler.call(Tag::second, [] {}));
}

TEST(KeyedThrottler, ImmediateRunsAtOnceThenDropsUntilDurationEnds) {
  VirtualClock clock;
  KeyedThrottler throttler(clock);
  int runs = 0;
  // With the third argument true the action runs inside call(), and the 300 ms that follow only
  // hold off further calls.
  EXPECT_FALSE(throttler.call(Tag::first, [&] { ++runs; }, true, 300ms));
  EXPECT_EQ(runs, 1);
  clock.advance(299ms);
  EXPECT_TRUE(throttler.call(Tag::first, [&] { ++runs; }, true, 300ms));
  clock.advance(1ms);
  EXPECT_EQ(runs, 1);  // the timer only ends the quiet period
  EXPECT_FALSE(throttler.call(Tag::first, [&] { ++runs; }, true, 300ms));
  EXPECT_EQ(runs, 2);
}

TEST(KeyedThrottler, CallFromOwnActionIsDroppedAndCancelStartsAfresh) {
  VirtualClock clock;
  KeyedThrottler throttler(clock);
  int inner = 0;
  bool innerDropped = false;
  // The throttler keeps the key taken while its action runs, so the nested call is dropped. The
  // debouncer does the opposite.
  throttler.call(Tag::first, [&] { innerDropped = throttler.call(Tag::first, [&] { ++inner; }); });
  clock.advance(600ms);
  EXPECT_TRUE(innerDropped);
  clock.advance(5s);
  EXPECT_EQ(inner, 0);

  int runs = 0;
  throttler.call(Tag::second, [&] { runs += 1; });
  throttler.cancel(Tag::second);
  // Accepted at once because cancel() freed the key. The cancelled action is lost for good: the
  // total is 10, where 11 would mean both had run.
  EXPECT_FALSE(throttler.call(Tag::second, [&] { runs += 10; }));
  clock.advance(600ms);
  EXPECT_EQ(runs, 10);
}

TEST(KeyedThrottler, FailingActionDoesNotBlockTheKey) {
  VirtualClock clock;
  KeyedThrottler throttler(clock);
  throttler.call(Tag::first, [] { throw std::runtime_error("boom"); });
  // The exception comes out of advance(), since the virtual clock runs the action on the caller's
  // stack. The key must be released even on this path, or it would stay blocked.
  EXPECT_THROW(clock.advance(600ms), std::runtime_error);
  EXPECT_FALSE(throttler.isPending(Tag::first));
  EXPECT_FALSE(throttler.call(Tag::first, [] {}));
}

TEST(KeyedDebouncer, BurstRunsOnlyLastCallOneDurationAfterIt) {
  VirtualClock clock;
  KeyedDebouncer debouncer(clock);
  std::vector<std::pair<int, std::chrono::milliseconds>> runs;
  for (int i = 0; i < 10; ++i) {
    // Skipping the first step puts call 0 at 0 ms and call 9 at 900 ms, so the single run is due
    // at 900 + 600 = 1500 ms.
    if (i > 0) clock.advance(100ms);
    debouncer.call(Tag::first, [&, i] { runs.emplace_back(i, clock.elapsed()); });  // no duration: 600 ms
  }
  clock.advance(5s);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 9);
  EXPECT_EQ(runs[0].second, 900ms + 600ms);
}

TEST(KeyedDebouncer, ArgumentsDurationCancelAndRescheduleFromAction) {
  VirtualClock clock;
  KeyedDebouncer debouncer(clock);
  std::vector<std::string> seen;
  // The arguments travel as a tuple beside the action and are unpacked when it runs: "GLOBAL" and
  // 3 give "GLOBAL3".
  debouncer.call(
      "changeProxy", [&](const std::string& group, int n) { seen.push_back(group + std::to_string(n)); },
      std::tuple<std::string, int>("GLOBAL", 3), 450ms);
  clock.advance(449ms);
  EXPECT_TRUE(seen.empty());
  clock.advance(1ms);
  EXPECT_EQ(seen, std::vector<std::string>({"GLOBAL3"}));

  int runs = 0;
  debouncer.call(Tag::first, [&] { ++runs; });
  debouncer.cancel(Tag::first);
  clock.advance(1s);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(debouncer.isPending(Tag::first));

  // The entry is cleared before the action runs, so the action may debounce its own key again.
  std::function<void()> again = [&] {
    // The counter is still 0 here, so the runs fall 100, 200 and 300 ms from now, and the third
    // does not schedule another.
    if (++runs < 3) debouncer.call(Tag::second, again, 100ms);
  };
  debouncer.call(Tag::second, again, 100ms);
  clock.advance(1s);
  EXPECT_EQ(runs, 3);
}

// Puts the three calls into one list, so that their order can be compared, not just their number.
class FakeFrames : public FrameScheduling {
 public:
  void suspendFrames() override { calls.push_back("suspend"); }
  void restoreFrames() override { calls.push_back("restore"); }
  void scheduleFrame() override { calls.push_back("frame"); }
  std::vector<std::string> calls;
};

TEST(RenderPauseController, PausesFiveSecondsAfterHideAndResumesWithOneFrame) {
  VirtualClock clock;
  KeyedThrottler throttler(clock);
  FakeFrames frames;
  std::vector<QString> logged;
  RenderPauseController render(throttler, frames, [&](const QString& l) { logged.push_back(l); });

  render.schedulePause();
  // The pending pause is an ordinary throttler entry under this tag. That is why a second
  // schedulePause() is dropped instead of starting the 5 s anew.
  EXPECT_TRUE(throttler.isPending(models::FunctionTag::renderPause));
  clock.advance(4999ms);
  render.schedulePause();  // a second hide within the window does not move the pause
  EXPECT_FALSE(render.isPaused());
  clock.advance(1ms);
  EXPECT_TRUE(render.isPaused());
  render.pause();  // already paused: nothing more
  render.resumeRendering();
  EXPECT_FALSE(render.isPaused());
  // The repeated pause() adds no second "suspend", and the frame is asked for only after frames
  // have been restored.
  EXPECT_EQ(frames.calls, std::vector<std::string>({"suspend", "restore", "frame"}));
  EXPECT_EQ(logged, std::vector<QString>({"pause", "resume"}));
}

TEST(RenderPauseController, ResumeWhileNotPausedOnlyCancelsPendingPause) {
  VirtualClock clock;
  KeyedThrottler throttler(clock);
  FakeFrames frames;
  int logs = 0;
  RenderPauseController render(throttler, frames, [&](const QString&) { ++logs; });
  render.schedulePause();
  clock.advance(2s);
  render.resumeRendering();
  clock.advance(10s);
  EXPECT_FALSE(render.isPaused());
  // Nothing had been suspended, so the resume restores nothing, draws nothing and logs nothing; it
  // just removes the timer that would have fired at 5 s.
  EXPECT_TRUE(frames.calls.empty());
  EXPECT_EQ(logs, 0);

  // A tray click while paused draws once and pauses again 5 s later.
  render.pause();
  render.resumeAndReschedulePause();
  clock.advance(5s);
  EXPECT_TRUE(render.isPaused());
  EXPECT_EQ(frames.calls, std::vector<std::string>({"suspend", "restore", "frame", "suspend"}));
}

// Holds either a value or an error once done is set; done alone tells a finished task from one
// still waiting on the clock.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

// Turns a task's result or exception into plain data that a test can inspect after moving the
// clock. The outcome is written through a pointer, so it has to outlive the returned task.
template <class T>
QCoro::Task<> collect(QCoro::Task<T> task, Outcome<T>* out) {
  try {
    out->value = co_await std::move(task);
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// An exception_ptr can only be read by rethrowing it. The pointer must not be null, so the tests
// assert that an error is present first.
std::string errorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

TEST(RetryAsync, RetriesWhileAskedAndReturnsTheLastRunsValue) {
  VirtualClock clock;
  std::vector<std::chrono::milliseconds> runAt;
  auto action = [&]() -> QCoro::Task<int> {
    runAt.push_back(clock.elapsed());
    co_return static_cast<int>(runAt.size()) * 10;
  };
  Outcome<int> out;
  // The count is the total number of runs, not of extra tries: 3 gives runs at 0, 200 and 400 ms.
  // The predicate still asks for more after the last one, but its value, 30, is returned anyway.
  auto task = collect(retryAsync(3, [](const int&) { return true; }, action, 200ms, &clock), &out);
  clock.advance(10s);
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.value, 30);
  EXPECT_EQ(runAt, std::vector<std::chrono::milliseconds>({0ms, 200ms, 400ms}));

  // Stops at the first value that needs no retry.
  runAt.clear();
  Outcome<int> early;
  // Run 1 gives 10, which is below 20 and is retried; run 2 gives 20 and ends it, leaving three of
  // the five runs unused.
  auto task2 = collect(retryAsync(5, [](const int& v) { return v < 20; }, action, 500ms, &clock), &early);
  clock.advance(10s);
  EXPECT_EQ(early.value, 20);
  EXPECT_EQ(runAt.size(), 2u);
}

TEST(RetryAsync, FailuresEndAtOnceAndZeroCountNeverRuns) {
  VirtualClock clock;
  int runs = 0;
  auto failing = [&]() -> QCoro::Task<int> {
    ++runs;
    throw std::runtime_error("down");
    // Never reached, but it makes the lambda a coroutine, so the throw is stored in the task
    // instead of leaving the call.
    co_return 0;
  };
  Outcome<int> out;
  auto task = collect(retryAsync(3, [](const int&) { return true; }, failing, 200ms, &clock), &out);
  clock.advance(10s);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(errorText(out.error), "down");
  EXPECT_EQ(runs, 1);

  // With no run allowed there is no value to return, so the task ends with an error of its own
  // before the clock moves.
  for (int count : {0, -1}) {
    Outcome<int> none;
    auto t = collect(retryAsync(count, [](const int&) { return true; }, failing, 200ms, &clock), &none);
    ASSERT_TRUE(none.done);
    ASSERT_TRUE(none.error);
    EXPECT_EQ(errorText(none.error), "retry error");
  }
  EXPECT_EQ(runs, 1);
}

TEST(RetryWithDelays, TwoFailuresThenSuccessTakesSevenSeconds) {
  VirtualClock clock;
  std::vector<std::chrono::milliseconds> runAt;
  auto action = [&]() -> QCoro::Task<QString> {
    runAt.push_back(clock.elapsed());
    // The run has already been recorded, so sizes 1 and 2 fail and the third succeeds.
    if (runAt.size() < 3) throw std::runtime_error("try " + std::to_string(runAt.size()));
    co_return QStringLiteral("third");
  };
  Outcome<QString> out;
  auto task = collect(retryWithDelays(action, &clock), &out);
  EXPECT_EQ(runAt.size(), 1u);  // the first run does not wait
  clock.advance(6999ms);
  EXPECT_FALSE(out.done);
  clock.advance(1ms);
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.value, QStringLiteral("third"));
  // The waits are 2 s after the first failure and 5 s after the second, hence 0, 2000 and 7000 ms.
  EXPECT_EQ(runAt, std::vector<std::chrono::milliseconds>({0ms, 2000ms, 7000ms}));
}

TEST(RetryWithDelays, ThirdFailureIsPassedOnUnchanged) {
  VirtualClock clock;
  // A type of its own shows that the caller gets the original exception, not a copy cut down to
  // its base or a new one with the same text.
  struct Marked : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  int runs = 0;
  auto action = [&]() -> QCoro::Task<int> {
    ++runs;
    throw Marked("attempt " + std::to_string(runs));
    co_return 0;
  };
  Outcome<int> out;
  auto task = collect(retryWithDelays(action, &clock), &out);
  clock.advance(7s);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(runs, 3);
  EXPECT_THROW(std::rethrow_exception(out.error), Marked);
  EXPECT_EQ(errorText(out.error), "attempt 3");
}

TEST(QtClock, FiresOnTheEventLoopAndReportsFailures) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QtClock clock;
  std::vector<int> fired;
  std::vector<std::string> reported;
  // A throwing timer action has no caller to catch it on the event loop, so its exception is
  // handed to this hook.
  setUnhandledErrorHook([&](std::exception_ptr e) { reported.push_back(errorText(e)); });
  clock.startTimer(20ms, [&] { fired.push_back(2); });
  const auto cancelled = clock.startTimer(5ms, [&] { fired.push_back(99); });
  clock.startTimer(1ms, [&] { fired.push_back(1); });
  clock.startTimer(10ms, [] { throw std::runtime_error("timer failed"); });
  clock.cancelTimer(cancelled);
  QEventLoop loop;
  // Due after all the others, so they have had their turn before the loop ends.
  clock.startTimer(60ms, [&] { loop.quit(); });
  loop.exec();
  // The hook refers to the local list, so it is removed before that goes out of scope.
  setUnhandledErrorHook(nullptr);
  EXPECT_EQ(fired, std::vector<int>({1, 2}));
  EXPECT_EQ(reported, std::vector<std::string>({"timer failed"}));
}

}  // namespace
}  // namespace tarvolen::state
