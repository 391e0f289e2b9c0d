/*
 * Checks how groups of coroutines settle and what is left to read afterwards. A batch keeps a
 * result per key and its first error, a picker hands back its first success, and both end their
 * context when they are finished. Each test starts its functions with Go, blocks in run until the
 * wait is over, and only then reads results. The last test covers the queue, which needs no
 * coroutine.
 */
#include "korvel/common/batch/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "korvel/common/base/first_of.h"
#include "korvel/common/picker/picker.h"
#include "korvel/common/queue/queue.h"

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls rather than awaiting Context::Wait, so that these tests exercise the batch and the picker only.
asio::awaitable<void> untilDone(ContextPtr ctx) {
  while (!ctx->Done()) co_await Sleep(1ms);
}

template <class T>
T run(asio::awaitable<T> a) {
  // Blocks the test thread until the coroutine ends and rethrows its exception.
  return asio::co_spawn(runtime::Executor(), std::move(a), asio::use_future).get();
}

TEST(Batch, ConcurrencyLimitHolds) {
  auto [b, ctx] = batch::Batch<int>::New(Context::Background(), {batch::Batch<int>::WithConcurrencyNum(2)});
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 5; i++) {
    // The references stay valid because the wait below finishes before the locals go. Since i is
    // read after a suspension, the batch must keep the callable alive until its coroutine ends.
    b->Go("k" + std::to_string(i), [&, i]() -> asio::awaitable<Result<int>> {
      int now = ++running;
      int p = peak.load();
      // Raises peak to now unless it is already as high. A failed exchange reloads p: with now = 2
      // and p = 1, another task storing 2 first sets p to 2 and ends the loop.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Holds the slot long enough for tasks to overlap; otherwise peak might stay at 1.
      co_await Sleep(20ms);
      running--;
      done++;
      co_return i;
    });
  }
  auto [results, err] = run(b->WaitAndGetResult());
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(done, 5);
  // Exactly 2 shows that the limit is reached as well as kept.
  EXPECT_EQ(peak, 2);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results["k3"].Value, 3);
  EXPECT_TRUE(ctx->Done()) << "Wait cancels the batch's context";
}

TEST(Batch, FirstErrorIsKeptAndCancelsContext) {
  auto [b, ctx] = batch::Batch<int>::New(Context::Background());
  b->Go("slow", []() -> asio::awaitable<Result<int>> {
    co_await Sleep(30ms);
    co_return Fail("second");
  });
  b->Go("fast", [ctx = ctx]() -> asio::awaitable<Result<int>> {
    co_return Fail("first");
  });
  b->Go("ok", [ctx = ctx]() -> asio::awaitable<Result<int>> {
    co_await untilDone(ctx);  // ends when the first failure cancels the batch
    co_return 1;
  });
  // "fast" fails at once and "slow" after 30ms, so the first error is the first in time, not the
  // first started.
  auto err = run(b->Wait());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Key, "fast");
  EXPECT_EQ(err->Err.Text(), "first");
  // The later failure and the success after the cancel are still recorded under their keys.
  auto res = b->Result();
  EXPECT_EQ(res["slow"].Err.Text(), "second");
  EXPECT_EQ(res["fast"].Err.Text(), "first");
  EXPECT_EQ(res["ok"].Value, 1);

  auto [empty, ectx] = batch::Batch<int>::New(Context::Background());
  // With nothing started, the wait must return without an error instead of blocking.
  EXPECT_FALSE(run(empty->Wait()).has_value());
  EXPECT_TRUE(empty->Result().empty());
}

TEST(Batch, SameKeyKeepsTheLastToFinish) {
  auto [b, ctx] = batch::Batch<std::string>::New(Context::Background());
  b->Go("k", []() -> asio::awaitable<Result<std::string>> {
    co_await Sleep(30ms);
    co_return std::string("late");
  });
  // Started second but finished first, so the earlier started function overwrites its result.
  b->Go("k", []() -> asio::awaitable<Result<std::string>> { co_return std::string("early"); });
  run(b->Wait());
  EXPECT_EQ(b->Result()["k"].Value, "late");
}

TEST(Picker, FirstSuccessWinsAndCancelsTheRest) {
  auto [p, ctx] = picker::Picker<std::string>::WithTimeout(Context::Background(), 5s);
  p->Go([]() -> asio::awaitable<Result<std::string>> { co_return Fail("refused"); });
  p->Go([]() -> asio::awaitable<Result<std::string>> {
    co_await Sleep(10ms);
    co_return std::string("answer");
  });
  std::atomic<bool> sawCancel{false};
  p->Go([&, ctx = ctx]() -> asio::awaitable<Result<std::string>> {
    co_await untilDone(ctx);
    sawCancel = true;
    co_return Fail("gave up");
  });
  EXPECT_EQ(run(p->Wait()), "answer");
  // Read right after Wait, so Wait must also have waited for the losing function, which still uses
  // this local.
  EXPECT_TRUE(sawCancel);
  // The failure stays readable although another function succeeded.
  EXPECT_EQ(p->Error().Text(), "refused");
}

TEST(Picker, AllFailOrNone) {
  auto [p, ctx] = picker::Picker<int>::WithTimeout(Context::Background(), 5s);
  p->Go([]() -> asio::awaitable<Result<int>> { co_return Fail("first"); });
  p->Go([]() -> asio::awaitable<Result<int>> {
    co_await Sleep(20ms);
    co_return Fail("second");
  });
  // Without a success the result is a default value, so callers need Error to tell it from a real
  // 0.
  EXPECT_EQ(run(p->Wait()), 0);
  EXPECT_EQ(p->Error().Text(), "first");

  auto [none, nctx] = picker::Picker<int>::WithTimeout(Context::Background(), 5s);
  EXPECT_EQ(run(none->Wait()), 0);
  EXPECT_FALSE(none->Error());
  EXPECT_TRUE(nctx->Done());

  // The time-out ends the context; functions that watch it return.
  auto [slow, sctx] = picker::Picker<int>::WithTimeout(Context::Background(), 20ms);
  slow->Go([sctx = sctx]() -> asio::awaitable<Result<int>> {
    co_await untilDone(sctx);
    // The context's own error is passed on, which lets the test see that the deadline ended it.
    co_return Fail(sctx->Err());
  });
  EXPECT_EQ(run(slow->Wait()), 0);
  EXPECT_TRUE(slow->Error().Is(ErrDeadlineExceeded()));
}

TEST(Queue, BoundedByItsUser) {
  queue::Queue<int> q(10);
  // An empty queue answers with a default value instead of failing.
  EXPECT_EQ(q.Pop(), 0);
  EXPECT_EQ(q.Last(), 0);
  q.Put();
  EXPECT_EQ(q.Len(), 0);
  for (int i = 1; i <= 11; i++) {
    q.Put(i);
    // The 10 given to the constructor is no limit, so the user trims. Only i = 11 makes the length
    // 11, which drops 1 and leaves 2 to 11.
    if (q.Len() > 10) q.Pop();
  }
  EXPECT_EQ(q.Len(), 10);
  EXPECT_EQ(q.Copy(), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(q.Last(), 11);
  q.Put(12, 13);
  EXPECT_EQ(q.Last(), 13);
  EXPECT_EQ(q.Pop(), 2);
}

}  // namespace
}  // namespace korvel
