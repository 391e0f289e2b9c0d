/*
 * Works out exponentially growing waits and sleeps through them. SlowDown::Wait takes the next
 * wait from its Backoff, which counts the attempt in the same step, and hands it to the installed
 * sleep function or else to timerSleep. timerSleep races the timer against the context and returns
 * the context's error if that ends first.
 */
#include "korvel/component/slowdown/backoff.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <random>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/thread_rng.h"

namespace korvel::slowdown {
namespace {

double uniform01() {
  auto& rng = ThreadEngine<std::mt19937_64>();
  // 53 random bits, as a double in [0, 1).
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

net::Task<Result<bool>> sleepFor(std::chrono::nanoseconds d) { co_return co_await Sleep(d); }

}  // namespace

std::chrono::nanoseconds Backoff::Duration() {
  uint64_t n = attempt_.fetch_add(1);
  return ForAttempt(static_cast<double>(n));
}

std::chrono::nanoseconds Backoff::ForAttempt(double attempt) const {
  using std::chrono::nanoseconds;
  nanoseconds min = Min.count() > 0 ? Min : nanoseconds(std::chrono::milliseconds(100));
  nanoseconds max = Max.count() > 0 ? Max : nanoseconds(std::chrono::seconds(10));
  if (min >= max) return max;
  double f = Factor > 0 ? Factor : 2;
  double minf = static_cast<double>(min.count());
  double d = minf * std::pow(f, attempt);
  // Jitter picks a point between min and d: with min 10 ms and factor 2, attempt 3 gives d = 80 ms
  // and a wait from 10 to 80 ms. At attempt 0 d equals min, so the wait is exactly min.
  if (Jitter) d = minf + uniform01() * (d - minf);
  // Tested before the cast, which is undefined for 2^63 and above; the negated form also sends NaN
  // to max.
  if (!(d < 9.223372036854775e18)) return max;
  auto dur = nanoseconds(static_cast<int64_t>(d));
  if (dur < min) return min;
  if (dur > max) return max;
  return dur;
}

net::Task<Error> timerSleep(ContextPtr ctx, std::chrono::nanoseconds d) {
  auto r = co_await WithContext(sleepFor(d), std::move(ctx));
  if (!r) co_return r.error();
  co_return Error();
}

net::Task<Error> SlowDown::Wait(ContextPtr ctx) {
  auto d = backoff_.Duration();
  if (sleep_) co_return co_await sleep_(std::move(ctx), d);
  co_return co_await timerSleep(std::move(ctx), d);
}

SlowDownPtr New(SleepFunc sleep) {
  return std::make_shared<SlowDown>(Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)),
                                    std::move(sleep));
}

}  // namespace korvel::slowdown
