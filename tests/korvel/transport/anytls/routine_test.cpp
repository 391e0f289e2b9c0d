// The session layer's background work: the one-shot deadline watcher and the periodic routine.
#include "korvel/transport/anytls/util/routine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/support/log_lines.h"

namespace korvel::anytls::util {
namespace {

using namespace std::chrono_literals;

// Polls pred for up to 3 s.
bool eventually(const std::function<bool()>& pred) {
  // At most 600 checks with 5 ms between them, so the wait ends early once the condition holds.
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the final sleep, so that a condition met in those 5 ms still counts.
  return pred();
}

TEST(DeadlineWatcherTest, RunsOnceUnlessStopped) {
  // The counter is shared by value with the action, which runs outside this test's control.
  auto fired = std::make_shared<std::atomic<int>>(0);
  auto stop = NewDeadlineWatcher(10ms, [fired] { ++*fired; });
  EXPECT_TRUE(eventually([&] { return fired->load() == 1; }));
  stop();  // after it fired: nothing

  auto stopped = std::make_shared<std::atomic<int>>(0);
  auto stopEarly = NewDeadlineWatcher(150ms, [stopped] { ++*stopped; });
  stopEarly();
  // A second stop must be as harmless as the first.
  stopEarly();
  // 400 ms is well past the 150 ms deadline, so a watcher that was still armed would have counted
  // by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(stopped->load(), 0);
  EXPECT_EQ(fired->load(), 1);
}

TEST(StartRoutineTest, RepeatsAndEndsWithItsContext) {
  // Each action holds a token: once the task has ended and dropped the action, the token's count falls to one.
  auto token = std::make_shared<int>(0);
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  StartRoutine(ctx, 5ms, [runs, token] { ++*runs; });
  EXPECT_TRUE(eventually([&] { return runs->load() >= 3; }));
  cancel();
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
  // Read only after the token shows the task gone. Earlier, a last run after the cancel could
  // still raise the count.
  const int after = runs->load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs->load(), after);
}

TEST(StartRoutineTest, ContextEndingInASleepRunsTheActionOnceMore) {
  auto token = std::make_shared<int>(0);
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // With an hour between runs, only the cancel can bring the action on within the test.
  StartRoutine(ctx, 1h, [runs, token] { ++*runs; });
  std::this_thread::sleep_for(20ms);
  // The routine sleeps first and acts afterwards, so nothing has run yet.
  EXPECT_EQ(runs->load(), 0);
  cancel();
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
  EXPECT_EQ(runs->load(), 1);
}

TEST(StartRoutineTest, AFaultEndsTheTaskAndIsLogged) {
  tarvolen::test::logLines log;
  auto token = std::make_shared<int>(0);
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  StartRoutine(ctx, 5ms, [runs, token] {
    ++*runs;
    throw std::runtime_error("routine fault");
  });
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
  // The first run threw, and no second run followed.
  EXPECT_EQ(runs->load(), 1);
  EXPECT_TRUE(log.WaitFor([](const std::string& l) { return l.find("[BUG] routine fault") != std::string::npos; }));
  cancel();
}

}  // namespace
}  // namespace korvel::anytls::util
