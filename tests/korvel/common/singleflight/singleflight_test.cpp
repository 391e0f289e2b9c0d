/*
 * Tests two ways to share one run among callers: a group keyed by string, and a single slot that
 * may reuse its result for a period. Both accept plain callables, which block, and coroutines,
 * which are awaited on the runtime executor; the group can also deliver through a queue. The tests
 * hold a run open with a gate, let others join, then open the gate and check values, run counts
 * and the shared flag. Where arrival can be counted only just before the call, a short sleep gives
 * the callers time to join.
 */
#include "korvel/common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "korvel/common/base/first_of.h"
#include "korvel/common/singledo/singledo.h"

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using singleflight::Group;

// Starts the coroutine on the runtime executor and blocks the calling thread on a future. The
// executor must therefore run on other threads, or the wait would never end.
template <class T>
T runAwaited(asio::awaitable<T> a) {
  return asio::co_spawn(runtime::Executor(), std::move(a), asio::use_future).get();
}

TEST(Group, ConcurrentAwaitingCallersShareOneRun) {
  Group<int> g;
  std::atomic<int> runs{0};
  std::atomic<int> arrived{0};
  constexpr int kCallers = 100;
  // Captures by reference are valid here because the futures are all collected before this scope
  // ends.
  auto fn = [&]() -> asio::awaitable<Result<int>> {
    runs++;
    // Keep the run open until every caller has joined it (arrival is counted just before Do, hence the grace).
    while (arrived.load() < kCallers) co_await Sleep(1ms);
    co_await Sleep(50ms);
    co_return 42;
  };
  std::vector<std::future<singleflight::Result<int>>> fs;
  for (int i = 0; i < kCallers; i++) {
    fs.push_back(asio::co_spawn(
        runtime::Executor(),
        [&]() -> asio::awaitable<singleflight::Result<int>> {
          arrived++;
          co_return co_await g.Do("k", fn);
        },
        asio::use_future));
  }
  for (auto& f : fs) {
    auto r = f.get();
    EXPECT_EQ(r.Val, 42);
    EXPECT_FALSE(r.Err);
    // The flag is true for the caller that started the run too, since others joined it.
    EXPECT_TRUE(r.Shared);
  }
  EXPECT_EQ(runs, 1);

  // Once finished and not stored, the next call runs again, unshared.
  auto r = runAwaited(g.Do("k", [&]() -> asio::awaitable<Result<int>> { co_return 7; }));
  EXPECT_EQ(r.Val, 7);
  EXPECT_FALSE(r.Shared);
}

TEST(Group, BlockingCallersShareOneRunAndItsError) {
  Group<int> g;
  std::atomic<int> runs{0};
  std::promise<void> go;
  // A shared future lets a run wait without consuming the gate, so a second run started by mistake
  // would fail the count and not hang.
  auto gate = go.get_future().share();
  auto fn = [&]() -> Result<int> {
    runs++;
    gate.wait();
    return Fail("boom");
  };
  std::vector<std::thread> ts;
  std::vector<singleflight::Result<int>> rs(4);
  std::atomic<int> arrived{0};
  for (int i = 0; i < 4; i++) ts.emplace_back([&, i] {
    arrived++;
    // Each thread writes its own element, and the joins come before the reads, so no lock is
    // needed.
    rs[i] = g.Do("k", fn);
  });
  while (arrived < 4) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  go.set_value();
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs, 1);
  for (auto& r : rs) {
    EXPECT_EQ(r.Err.Text(), "boom");
    EXPECT_TRUE(r.Shared);
  }
}

TEST(Group, StoredResultsForgetAndReset) {
  Group<int> g;
  g.StoreResult = true;
  int runs = 0;
  // The returned number tells which run produced a result. Key a gives 1, then 1 again from the
  // store; after Forget it gives 2, b gives 3, and after Reset both run anew as 4 and 5.
  auto fn = [&]() -> Result<int> { return ++runs; };
  EXPECT_EQ(g.Do("a", fn).Val, 1);
  auto r = g.Do("a", fn);
  EXPECT_EQ(r.Val, 1);
  EXPECT_TRUE(r.Shared);
  g.Forget("a");
  EXPECT_EQ(g.Do("a", fn).Val, 2);
  EXPECT_EQ(g.Do("b", fn).Val, 3);
  g.Reset();
  EXPECT_EQ(g.Do("a", fn).Val, 4);
  EXPECT_EQ(g.Do("b", fn).Val, 5);
  EXPECT_EQ(runs, 5);
}

TEST(Group, ForgetDuringRunLeavesTheNewerRecordAlone) {
  Group<int> g;
  std::promise<void> release1;
  auto gate = release1.get_future().share();
  std::atomic<bool> started{false};
  std::thread first([&] {
    g.Do("k", [&]() -> Result<int> {
      started = true;
      gate.wait();
      return 1;
    });
  });
  while (!started) std::this_thread::yield();
  // The first run is still blocked, so this detaches it from the key and lets the next call start
  // a run of its own.
  g.Forget("k");
  std::promise<void> release2;
  auto gate2 = release2.get_future().share();
  std::atomic<bool> started2{false};
  std::thread second([&] {
    g.Do("k", [&]() -> Result<int> {
      started2 = true;
      gate2.wait();
      return 2;
    });
  });
  while (!started2) std::this_thread::yield();
  // The first run now ends while the second holds the key. Its cleanup must not remove the second
  // run's record.
  release1.set_value();
  first.join();
  // The second run still owns the key: a third caller joins it.
  std::atomic<bool> joinedDone{false};
  singleflight::Result<int> third;
  std::atomic<bool> thirdArrived{false};
  std::thread t3([&] {
    thirdArrived = true;
    // A result of 3 would mean this call ran its own function; joining the second run gives 2.
    third = g.Do("k", []() -> Result<int> { return 3; });
    joinedDone = true;
  });
  while (!thirdArrived) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(joinedDone);
  release2.set_value();
  second.join();
  t3.join();
  EXPECT_EQ(third.Val, 2);
  EXPECT_TRUE(third.Shared);
}

TEST(Group, FaultReachesEveryCallerAsAnError) {
  Group<int> g;
  std::atomic<int> waiting{0};
  auto fn = [&]() -> asio::awaitable<Result<int>> {
    while (waiting.load() < 3) co_await Sleep(1ms);
    // The throw comes once at least three callers have announced themselves, so the fault has to
    // travel to joined callers as well as to the starter.
    throw std::runtime_error("bad state");
    co_return 0;
  };
  std::vector<std::future<singleflight::Result<int>>> fs;
  for (int i = 0; i < 4; i++) {
    fs.push_back(asio::co_spawn(
        runtime::Executor(),
        [&]() -> asio::awaitable<singleflight::Result<int>> {
          waiting++;
          co_return co_await g.Do("k", fn);
        },
        asio::use_future));
  }
  // This call may join the open run or start a new one; the expected error is the same either way.
  auto ch = g.DoChan("k", fn);
  for (auto& f : fs) {
    auto r = f.get();
    ASSERT_TRUE(r.Err);
    // Finding the text at position 0 is a prefix check: message, then a blank line. What follows
    // is left open.
    EXPECT_EQ(r.Err.Text().rfind("bad state\n\n", 0), 0u) << r.Err.Text();
  }
  auto got = runAwaited(ch.Recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Err.Text().rfind("bad state\n\n", 0), 0u);

  // A thrown kernel error stays the cause.
  Error cause("typed");
  auto r = g.Do("x", [&]() -> Result<int> { throw cause; });
  // A thrown error value is still recognised by Is, so the conversion must keep it and not just
  // its text.
  EXPECT_TRUE(r.Err.Is(cause));
}

TEST(Group, DoChanDeliversOnceToEveryQueue) {
  Group<std::string> g;
  std::atomic<int> runs{0};
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto fn = [&]() -> Result<std::string> {
    runs++;
    gate.wait();
    return std::string("v");
  };
  auto a = g.DoChan("k", fn);
  // The gate is still shut, so the run cannot finish before the second queue is attached. It also
  // means DoChan must return without waiting for the run.
  auto b = g.DoChan("k", fn);
  go.set_value();
  auto ra = runAwaited(a.Recv());
  auto rb = runAwaited(b.Recv());
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->Val, "v");
  EXPECT_TRUE(ra->Shared);
  EXPECT_EQ(rb->Val, "v");
  EXPECT_EQ(runs, 1);
  // Each queue gets one result, so nothing is left after the first receive.
  EXPECT_FALSE(a.TryRecv().has_value());
}

// The group is destroyed while both forms of run are still going; AddressSanitizer reports a run that touches it.
TEST(Group, DoChanRunsOutliveTheirGroup) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  // Room for one item lets the later TrySend succeed even if the coroutine has not begun to wait.
  Chan<int> asyncGate(1);
  auto g = std::make_unique<Group<int>>();
  // The gates are captured by value, so the callables own what they wait on.
  auto blocking = g->DoChan("sync", [gate]() -> Result<int> {
    gate.wait();
    return 1;
  });
  auto awaiting = g->DoChan("async", [asyncGate]() mutable -> asio::awaitable<Result<int>> {
    co_await asyncGate.Recv();
    co_return 2;
  });
  // Neither gate is open yet, so both runs are unfinished when the group goes. The results must
  // still reach the queues.
  g.reset();
  go.set_value();
  asyncGate.TrySend(0);
  auto a = runAwaited(blocking.Recv());
  auto b = runAwaited(awaiting.Recv());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Val, 1);
  EXPECT_EQ(b->Val, 2);
}

TEST(Single, ReusesWithinPeriodOnly) {
  // An hour is far longer than the test, so the second call falls within the period; only Reset
  // can force run 2.
  singledo::Single<int> s(1h);
  int runs = 0;
  auto fn = [&]() -> Result<int> { return ++runs; };
  auto [v1, e1, sh1] = s.Do(fn);
  auto [v2, e2, sh2] = s.Do(fn);
  EXPECT_EQ(v1, 1);
  EXPECT_FALSE(sh1);
  EXPECT_EQ(v2, 1);
  EXPECT_TRUE(sh2);
  s.Reset();
  EXPECT_EQ(std::get<0>(s.Do(fn)), 2);

  // With a zero period, calls made one after another each run, giving 1, 2, 3 unshared.
  singledo::Single<int> zero(0s);
  runs = 0;
  for (int i = 1; i <= 3; i++) {
    auto [v, e, shared] = zero.Do(fn);
    EXPECT_EQ(v, i);
    EXPECT_FALSE(shared);
  }
}

TEST(Single, CallersJoinARunningRunAndResetStartsANewOne) {
  // The zero period keeps nothing after a run ends, so a shared result here can come only from
  // joining a run in progress.
  singledo::Single<int> s(0s);
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto slow = [&]() -> asio::awaitable<Result<int>> {
    // The number is taken on entry, so each run returns its own even though both end after the
    // same release.
    int n = ++runs;
    while (!release) co_await Sleep(1ms);
    co_return n;
  };
  auto f1 = asio::co_spawn(runtime::Executor(), s.Do(slow), asio::use_future);
  while (runs == 0) std::this_thread::yield();
  std::atomic<bool> f2Arrived{false};
  auto f2 = asio::co_spawn(
      runtime::Executor(),
      [&]() -> asio::awaitable<singledo::Single<int>::Outcome> {
        f2Arrived = true;
        co_return co_await s.Do(slow);
      },
      asio::use_future);
  while (!f2Arrived) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  // Run 1 is still going. The reset parts it from the slot, so f3 starts run 2, while f1 and f2
  // still receive 1.
  s.Reset();
  auto f3 = asio::co_spawn(runtime::Executor(), s.Do(slow), asio::use_future);
  while (runs < 2) std::this_thread::yield();
  release = true;
  auto [v1, e1, sh1] = f1.get();
  auto [v2, e2, sh2] = f2.get();
  auto [v3, e3, sh3] = f3.get();
  EXPECT_EQ(v1, 1);
  // Unlike in the group, the caller that performs the run reports false even when another joined
  // it.
  EXPECT_FALSE(sh1);
  EXPECT_EQ(v2, 1);
  EXPECT_TRUE(sh2);
  EXPECT_EQ(v3, 2);
  EXPECT_FALSE(sh3);
}

TEST(Single, FaultGoesToTheRunnerAndIsNotKept) {
  singledo::Single<int> s(1h);
  // The fault leaves as an exception here, where the group turns it into an error. Despite the
  // hour-long period the next call runs again, so a fault is not stored.
  EXPECT_THROW(s.Do([]() -> Result<int> { throw std::runtime_error("x"); }), std::runtime_error);
  auto [v, e, shared] = s.Do([]() -> Result<int> { return 5; });
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(shared);
}

}  // namespace
}  // namespace korvel
