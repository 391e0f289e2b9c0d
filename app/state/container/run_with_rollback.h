// Optimistic updates of states that mirror stored rows: the notifier has already assigned its new state; the write
// runs, and when it fails the rollback puts the state from before back. An awaited write hands the failure to its
// caller; a write nobody awaits logs it at warning level, so no failure ever leaves a detached task.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <QCoro/QCoroTask>

#include "app/state/container/container.h"

namespace tarvolen::state {

// `R` is an expected-like result (operator bool, error()). The rollback runs once, after a failed write.
template <class R, class L>
QCoro::Task<R> runWithRollback(QCoro::Task<R> write, std::function<void(const L&)> rollback, L previous) {
  R result = co_await std::move(write);
  if (!result) rollback(previous);
  co_return result;
}

namespace detail {
void logDetachedFailure(const std::string& what, const std::string& error);
}

// Starts the write without waiting. `errorText` gives the failure's text for the log line "<what> failed: <text>".
template <class R, class L>
void startWithRollback(std::string what, QCoro::Task<R> write, std::function<void(const L&)> rollback, L previous,
                       std::function<std::string(const R&)> errorText) {
  auto run = [](std::string what, QCoro::Task<R> write, std::function<void(const L&)> rollback, L previous,
                std::function<std::string(const R&)> errorText) -> QCoro::Task<void> {
    try {
      R result = co_await runWithRollback<R, L>(std::move(write), std::move(rollback), std::move(previous));
      if (!result) detail::logDetachedFailure(what, errorText(result));
    } catch (const std::exception& e) {
      detail::logDetachedFailure(what, e.what());
    } catch (...) {
      detail::logDetachedFailure(what, "unknown error");
    }
  };
  // The task runs on by itself; the handle is dropped.
  auto task = run(std::move(what), std::move(write), std::move(rollback), std::move(previous), std::move(errorText));
  static_cast<void>(task);
}

}  // namespace tarvolen::state
