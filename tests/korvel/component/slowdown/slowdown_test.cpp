/*
 * Checks how the wait grows from one failure to the next, and how a gate built on it holds back an
 * operation that keeps failing. Backoff is asked for its durations directly, without any sleeping.
 * SlowDown gets a wait function that only records the delays, so calls through Do finish at once;
 * a last case uses its real timer with a cancelled context. Coroutines are run to their end by
 * await, which blocks the test thread.
 */
#include "korvel/component/slowdown/backoff.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"

namespace korvel::slowdown {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

template <class T>
T await(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(a), boost::asio::use_future).get();
}

TEST(Backoff, ExponentialClampedAndDefaults) {
  Backoff b(2, false, 10ms, 1s);
  std::vector<nanoseconds> want = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, 1s};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(b.Duration(), want[i]) << i;
  // Each Duration call counts as an attempt, also those held at the ceiling: the eighth would be
  // 1280 ms and gives 1 s.
  EXPECT_EQ(b.Attempt(), 9.0);
  b.Reset();
  EXPECT_EQ(b.Duration(), 10ms);
  EXPECT_EQ(b.Copy().Attempt(), 0.0);

  // A factor or maximum of 0 selects the default, here 2 and 10 s, so the third wait is 10 s
  // instead of 20 s.
  Backoff fiveSeconds(0, false, 5s, nanoseconds(0));
  EXPECT_EQ(fiveSeconds.Duration(), 5s);
  EXPECT_EQ(fiveSeconds.Duration(), 10s);
  EXPECT_EQ(fiveSeconds.Duration(), 10s);
  Backoff tooHigh(0, false, 20s, nanoseconds(0));
  EXPECT_EQ(tooHigh.Duration(), 10s);
  EXPECT_EQ(Backoff().ForAttempt(0), 100ms);
  EXPECT_EQ(b.ForAttempt(5000), 1s) << "an overflowing wait is the ceiling";
}

TEST(Backoff, JitterStaysBetweenMinAndTheExponentialWait) {
  Backoff b(2, true, 10ms, 1s);
  for (int round = 0; round < 200; ++round) {
    EXPECT_EQ(b.ForAttempt(0), 10ms);
    for (int k = 1; k < 7; ++k) {
      auto d = b.ForAttempt(k);
      EXPECT_GE(d, 10ms);
      // For k = 3 the wait lies from 10 ms up to, but not including, 80 ms. The largest bound, 640
      // ms, stays below the ceiling.
      EXPECT_LT(d, 10ms * (1 << k));
    }
  }
}

TEST(SlowDown, ElevenFailuresPassThenEveryCallWaitsUntilOneSucceeds) {
  std::vector<nanoseconds> waits;
  SlowDown s(Backoff(2, false, 10ms, 1s), [&](ContextPtr, nanoseconds d) -> net::Task<Error> {
    waits.push_back(d);
    co_return Error();
  });
  bool fail = true;
  std::function<net::Task<Result<int>>()> op = [&]() -> net::Task<Result<int>> {
    if (fail) co_return Fail("down");
    co_return 1;
  };
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(await(Do<int>(s, Context::Background(), op)));
  EXPECT_TRUE(waits.empty());
  EXPECT_FALSE(await(Do<int>(s, Context::Background(), op)));
  EXPECT_FALSE(await(Do<int>(s, Context::Background(), op)));
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 10ms);
  EXPECT_EQ(waits[1], 20ms);
  fail = false;
  EXPECT_TRUE(await(Do<int>(s, Context::Background(), op)));
  EXPECT_TRUE(await(Do<int>(s, Context::Background(), op)));
  // The first successful call still waited, because the gate opens only once its result is known;
  // the next one passed without a wait.
  EXPECT_EQ(waits.size(), 3u) << "success resets the gate";

  // The timer wait ends with its context.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  SlowDown timed(Backoff(2, false, 10s, 20s));
  EXPECT_TRUE(await(timed.Wait(ctx)).Is(ErrCanceled()));
}

}  // namespace
}  // namespace korvel::slowdown
