/*
 * Sends blocking work from coroutines to the pool threads and checks what comes back, where the
 * coroutine resumes and what a timeout does to the job. A job's value, its error or its exception
 * all arrive as one Result. Giving up a wait does not stop a job that has already started, so such
 * a job must own what it touches. The later tests cover a lane that limits how many jobs run at
 * once, and io timers that must stay punctual while the pool is full.
 */
#include "korvel/common/base/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "korvel/common/base/first_of.h"

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Blocks the calling thread until the coroutine ends, so call it from the test's thread: on an io
// thread it would hold up a thread the coroutine may need. It also keeps a lambda written in the
// call alive while its coroutine uses the captures.
template <class T>
T RunOn(const asio::any_io_executor& ex, asio::awaitable<T> a) {
  return asio::co_spawn(ex, std::move(a), asio::use_future).get();
}

TEST(Blocking, GivesResultsAndErrorsAndResumesOnTheCallersStrand) {
  auto strand = asio::make_strand(runtime::Io());
  auto ok = RunOn(strand, []() -> asio::awaitable<bool> {
    std::thread::id worker;
    auto v = co_await runtime::Blocking([&worker] {
      worker = std::this_thread::get_id();
      return 42;
    });
    // EXPECT is used inside coroutines because ASSERT contains a plain return, which a coroutine
    // does not allow.
    EXPECT_TRUE(v.has_value());
    EXPECT_EQ(v.value_or(0), 42);
    EXPECT_NE(worker, std::this_thread::get_id());
    co_return true;
  }());
  EXPECT_TRUE(ok);

  // The awaiting task resumes on its own strand after every kind of outcome.
  auto onStrand = RunOn(strand, [&strand]() -> asio::awaitable<int> {
    // Counts the outcomes after which the task was back on its strand; each check adds 0 or 1, so
    // three outcomes must give 3.
    int n = 0;
    // A job that returns a Result is not wrapped a second time: its error becomes the error of the
    // wait.
    auto a = co_await runtime::Blocking([] { return Result<std::string>(Fail("bad header")); });
    n += strand.running_in_this_thread();
    EXPECT_FALSE(a.has_value());
    if (!a) {
      EXPECT_EQ(a.error().Text(), "bad header");
    }
    auto b = co_await runtime::Blocking([]() -> int { throw std::runtime_error("disk gone"); });
    n += strand.running_in_this_thread();
    EXPECT_FALSE(b.has_value());
    if (!b) {
      EXPECT_EQ(b.error().Text(), "disk gone");
    }
    bool ran = false;
    auto c = co_await runtime::Blocking([&ran] { ran = true; });
    n += strand.running_in_this_thread();
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(ran);
    co_return n;
  }());
  EXPECT_EQ(onStrand, 3);
}

TEST(Blocking, CancelledWaitResumesAtOnceAndTheJobFinishesOnItsThread) {
  // Shared ownership is needed, since the job outlives the coroutine that started it and could
  // outlive this test if an assertion ended it early.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto r = RunOn(runtime::Strand(), [finished]() -> asio::awaitable<Result<int>> {
    co_return co_await WithTimeout(runtime::Blocking([finished] {
                                     std::this_thread::sleep_for(600ms);
                                     finished->store(true);
                                     return 1;
                                   }),
                                   30ms);
  }());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout());
  // The job sleeps 600 ms, so a wait below 500 ms shows that the timeout of 30 ms did not wait for
  // the job.
  EXPECT_LT(waited, 500ms);
  EXPECT_FALSE(finished->load());
  for (int i = 0; i < 300 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());  // its result went nowhere
}

TEST(Blocking, LaneBoundsConcurrencyAndSkipsAbandonedJobs) {
  runtime::BlockingLane lane("parse", 2);
  std::atomic<int> now{0}, peak{0}, ran{0};
  auto job = [&] {
    int n = ++now;
    int p = peak.load();
    // Raises the peak to n without losing a higher value from another thread: a failed exchange
    // reloads p, and the loop ends once p is at least n.
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    std::this_thread::sleep_for(200ms);
    --now;
    ++ran;
    return 0;
  };
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < 6; ++i) {
    waits.push_back(asio::co_spawn(
        runtime::Strand(),
        [&]() -> asio::awaitable<bool> { co_return (co_await runtime::Blocking(lane, job)).has_value(); },
        asio::use_future));
  }
  while (now.load() < 2) std::this_thread::sleep_for(1ms);
  // Queued behind the others and given up at once: never runs.
  auto abandoned = RunOn(runtime::Strand(), [&]() -> asio::awaitable<Result<int>> {
    // Both places of the lane are taken for 200 ms and more jobs are queued, so 1 ms passes before
    // this one gets a turn.
    co_return co_await WithTimeout(runtime::Blocking(lane, job), 1ms);
  }());
  EXPECT_FALSE(abandoned.has_value());
  for (auto& w : waits) EXPECT_TRUE(w.get());
  // Longer than one job takes, so that the abandoned job, had it been run, would have raised the
  // count to 7.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ran.load(), 6);
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
}

TEST(Blocking, IoTimersKeepTimeWhileEveryPoolThreadIsBusy) {
  std::vector<std::future<bool>> busy;
  // Two jobs more than there are threads, so the whole pool is busy and some work is queued behind
  // it.
  for (unsigned i = 0; i < runtime::BlockingThreads() + 2; ++i) {
    busy.push_back(asio::co_spawn(
        runtime::Strand(),
        []() -> asio::awaitable<bool> {
          co_return (co_await runtime::Blocking([] { std::this_thread::sleep_for(1s); })).has_value();
        },
        asio::use_future));
  }
  auto worst = RunOn(runtime::Strand(), []() -> asio::awaitable<std::chrono::steady_clock::duration> {
    std::chrono::steady_clock::duration worst{};
    // Forty waits of 10 ms take about 400 ms, within the first second in which the pool is
    // blocked. If the sleeps ran on the io threads, a timer could come up to a second late.
    for (int i = 0; i < 40; ++i) {
      auto due = std::chrono::steady_clock::now() + 10ms;
      asio::steady_timer t(co_await asio::this_coro::executor, due);
      co_await t.async_wait(asio::use_awaitable);
      worst = std::max(worst, std::chrono::steady_clock::now() - due);
    }
    co_return worst;
  }());
  EXPECT_LT(worst, 500ms);
  for (auto& b : busy) EXPECT_TRUE(b.get());
}

}  // namespace
}  // namespace korvel
