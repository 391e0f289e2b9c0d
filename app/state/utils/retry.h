// Retrying asynchronous actions with waits between the runs. Failures are exceptions thrown by the action.
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroTask>

#include "app/state/utils/clock.h"

namespace tarvolen::state {

// The failure of a retry that was allowed no run at all.
class RetryError : public std::runtime_error {
 public:
  RetryError() : std::runtime_error("retry error") {}
};

// The value type of the task that an action returns.
template <class Action>
  requires std::invocable<Action&>
using TaskValue = typename std::invoke_result_t<Action&>::value_type;

// Runs `action` up to `count` times, waiting `delay` between runs while `shouldRetry(result)` holds; the result
// of the last allowed run is returned whatever `shouldRetry` says. A failure of the action ends the retry with
// that failure. With `count` 0 or less the action never runs and RetryError is thrown.
template <class Action, class ShouldRetry, class T = TaskValue<Action>>
  requires std::predicate<ShouldRetry&, const T&>
QCoro::Task<T> retryAsync(int count, ShouldRetry shouldRetry, Action action,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(200), Clock* clock = nullptr) {
  if (count <= 0) throw RetryError();
  Clock& c = clock ? *clock : appClock();
  for (int run = 1;; ++run) {
    auto task = action();
    T result = co_await std::move(task);
    if (run >= count || !shouldRetry(std::as_const(result))) co_return result;
    co_await c.sleep(delay);
  }
}

// The waits before the three runs of retryWithDelays.
inline constexpr std::chrono::milliseconds kRetryDelays[] = {std::chrono::seconds(0), std::chrono::seconds(2),
                                                            std::chrono::seconds(5)};

// Runs `action` up to three times, waiting 0 s, 2 s and 5 s before the runs; returns the first success. After the
// third failure, that failure is thrown again unchanged.
template <class Action, class T = TaskValue<Action>>
QCoro::Task<T> retryWithDelays(Action action, Clock* clock = nullptr) {
  Clock& c = clock ? *clock : appClock();
  std::exception_ptr last;
  for (auto wait : kRetryDelays) {
    co_await c.sleep(wait);
    try {
      auto task = action();
      co_return co_await std::move(task);
    } catch (...) {
      last = std::current_exception();
    }
  }
  std::rethrow_exception(last);
}

}  // namespace tarvolen::state
