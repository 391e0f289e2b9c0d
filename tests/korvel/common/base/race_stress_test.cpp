// g++ 12 reports a false maybe-uninitialized in the first-of races below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Races that used to crash the pool or drop values, run hard for a bounded time: both sides of a first-of wait
// finishing at once, a context cancelled from another thread as its operation ends, and channel receives that
// lose to a timer while a value is on its way to them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using runtime::Task;

// Each stress test runs about this long (longer with KORVEL_STRESS_SECONDS, for sanitizer runs).
Clock::duration stressTime() {
  if (const char* s = std::getenv("KORVEL_STRESS_SECONDS")) return std::chrono::seconds(std::atoi(s));
  return 1500ms;
}

// Waits for a future with a generous bound, so that a lost wake-up fails the test instead of hanging it.
template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(stressTime() + 30s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return f.get();
}

Task<bool> onStrand() { co_return runtime::IsStrand(co_await asio::this_coro::executor); }

Task<bool> raceOperandOnStrand() {
  auto r = co_await FirstOf(onStrand(), Sleep(10s));
  co_return r.index() == 0 && std::get<0>(r);
}

// The rule's mechanism: spawned tasks and the operands of a first-of wait see a strand, whoever started them.
TEST(RaceStress, TasksAndRaceOperandsRunOnStrands) {
  auto bare = asio::co_spawn(runtime::Executor(), onStrand(), asio::use_future);
  EXPECT_FALSE(await(bare));
  auto strand = asio::co_spawn(runtime::Strand(), onStrand(), asio::use_future);
  EXPECT_TRUE(await(strand));
  std::promise<bool> spawned;
  runtime::Spawn([](std::promise<bool>& p) -> Task<void> {
    p.set_value(co_await onStrand());
  }(spawned));
  auto sf = spawned.get_future();
  EXPECT_TRUE(await(sf));
  for (auto ex : {runtime::Executor(), runtime::Strand()}) {
    auto raced = asio::co_spawn(ex, raceOperandOnStrand(), asio::use_future);
    EXPECT_TRUE(await(raced));
  }
}

// Many tasks race two timers due at the same instant; started from the bare pool (as a host or test would) and
// from spawned tasks alike.
TEST(RaceStress, FirstOfBothSidesFinishingAtOnce) {
  auto until = Clock::now() + stressTime();
  std::atomic<int64_t> races{0};
  auto racer = [](Clock::time_point until, std::atomic<int64_t>& races) -> Task<int> {
    int n = 0;
    while (Clock::now() < until) {
      auto at = Clock::now() + 50us;
      auto r = co_await FirstOf(Sleep(at - Clock::now()), Sleep(at - Clock::now()));
      n += r.index() <= 1;
      ++races;
    }
    co_return n;
  };
  std::vector<std::future<int>> fs;
  for (int i = 0; i < 4; ++i) {
    fs.push_back(asio::co_spawn(runtime::Executor(), racer(until, races), asio::use_future));
    fs.push_back(asio::co_spawn(runtime::Strand(), racer(until, races), asio::use_future));
  }
  int64_t done = 0;
  for (auto& f : fs) done += await(f);
  EXPECT_EQ(done, races.load());
  EXPECT_GT(done, 100);
}

// A context cancelled from a plain thread at the moment the operation it guards completes.
TEST(RaceStress, ContextCancelledAsItsOperationEnds) {
  auto until = Clock::now() + stressTime();
  int rounds = 0, opWon = 0, ctxWon = 0;
  while (Clock::now() < until) {
    constexpr int kBatch = 16;
    std::vector<std::future<Result<int>>> fs;
    std::vector<CancelFunc> cancels;
    std::vector<Chan<int>> chans;
    for (int i = 0; i < kBatch; ++i) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      Chan<int> ch(1);
      auto op = [](Chan<int> ch) -> Task<Result<int>> {
        auto v = co_await ch.Recv();
        if (!v) co_return Fail("no value");
        co_return *v;
      }(ch);
      auto ex = i % 2 ? runtime::Executor() : runtime::Strand();
      fs.push_back(asio::co_spawn(ex, WithContext(std::move(op), ctx), asio::use_future));
      cancels.push_back(cancel);
      chans.push_back(ch);
    }
    // Give the waits time to register, then end both sides from two threads at once.
    std::this_thread::sleep_for(200us);
    std::thread sender([&] {
      for (auto& ch : chans) ch.TrySend(7);
    });
    for (auto& c : cancels) c();
    sender.join();
    for (auto& f : fs) {
      auto r = await(f);
      if (r) {
        EXPECT_EQ(*r, 7);
        ++opWon;
      } else {
        EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Text();
        ++ctxWon;
      }
    }
    ++rounds;
  }
  EXPECT_EQ(opWon + ctxWon, rounds * 16);
}

// Senders hand unique values to receivers, and both sides race every send and receive against a short timer:
// a value reported as sent arrives exactly once, one reported as not sent never arrives, whichever side of each
// race wins.
void handOverExactlyOnce(size_t slots) {
  constexpr int kSenders = 4, kReceivers = 4, kValues = 1 << 22;
  enum : int { untried = 0, sent = 1, notSent = 2 };
  Chan<int> ch(slots);
  auto until = Clock::now() + stressTime();
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> outcome(kValues);
  std::vector<std::atomic<int>> seen(kValues);
  std::atomic<int64_t> timeouts{0}, sendTimeouts{0};
  std::atomic<int> sentTotal{0};

  // Sender i sends i, i + kSenders, i + 2 kSenders, ...
  // Paced so that receivers mostly wait, and their timers fire about when values arrive.
  auto sender = [](Chan<int> ch, int first, std::atomic<bool>& stop, std::vector<std::atomic<int>>& outcome,
                   std::atomic<int64_t>& sendTimeouts, std::atomic<int>& sentTotal) -> Task<void> {
    std::minstd_rand rnd(first + 1);
    for (int v = first; !stop.load() && v < kValues; v += kSenders) {
      // Every other send waits as long as it takes, so that values keep flowing on a loaded machine.
      auto wait = (v / kSenders) % 2 ? Sleep(std::chrono::microseconds(rnd() % 80)) : Sleep(std::chrono::hours(1));
      auto r = co_await FirstOfSend(ch, v, std::move(wait));
      if (r.index() == 1) {
        outcome[v] = notSent;
        ++sendTimeouts;
      } else {
        if (!std::get<0>(r)) co_return;
        outcome[v] = sent;
        ++sentTotal;
      }
      co_await Sleep(std::chrono::microseconds(rnd() % 60));
    }
  };
  auto receiver = [](Chan<int> ch, unsigned seed, std::vector<std::atomic<int>>& seen,
                     std::atomic<int64_t>& timeouts) -> Task<int> {
    std::minstd_rand rnd(seed);
    int got = 0;
    for (;;) {
      auto r = co_await FirstOf(ch.Recv(), Sleep(std::chrono::microseconds(rnd() % 40)));
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      auto& v = std::get<0>(r);
      if (!v) co_return got;  // closed and drained
      ++seen[*v];
      ++got;
    }
  };

  std::vector<std::future<void>> senders;
  std::vector<std::future<int>> receivers;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(
        asio::co_spawn(runtime::Strand(), sender(ch, i, stop, outcome, sendTimeouts, sentTotal), asio::use_future));
  for (int i = 0; i < kReceivers; ++i)
    receivers.push_back(asio::co_spawn(runtime::Strand(), receiver(ch, 17u + i, seen, timeouts), asio::use_future));
  std::this_thread::sleep_until(until);
  // On a loaded machine, run on until enough values went through to count.
  while (sentTotal.load() < 200 && Clock::now() < until + 20s) std::this_thread::sleep_for(10ms);
  stop = true;
  for (auto& f : senders) await(f);
  // Closing lets the receivers drain what is buffered (a given-back value included) and stop.
  ch.Close();
  int received = 0;
  for (auto& f : receivers) received += await(f);

  int sentCount = 0, dup = 0, lost = 0, stray = 0, backFromTheDead = 0;
  for (int v = 0; v < kValues; ++v) {
    int n = seen[v].load(), o = outcome[v].load();
    sentCount += o == sent;
    if (o == sent && n == 0) ++lost;
    if (n > 1) ++dup;
    if (o == untried && n > 0) ++stray;
    if (o == notSent && n > 0) ++backFromTheDead;
  }
  EXPECT_EQ(received, sentCount);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(dup, 0);
  EXPECT_EQ(stray, 0);
  EXPECT_EQ(backFromTheDead, 0) << "values reported as not sent were received (" << sendTimeouts.load()
                                << " sends timed out)";
  // Evidence that the races ran at all, modest enough for a loaded machine.
  EXPECT_GT(sentCount, 100);
  EXPECT_GT(timeouts.load(), 0) << sentCount << " sent";
}

TEST(RaceStress, UnbufferedHandOverRacingTimersLosesNothing) { handOverExactlyOnce(0); }
TEST(RaceStress, BufferedHandOverRacingTimersLosesNothing) { handOverExactlyOnce(3); }

}  // namespace
}  // namespace korvel
