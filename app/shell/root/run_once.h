// A one-shot guard for an asynchronous operation: callers while it runs, and after it succeeded, share its one
// outcome; a failed preparation clears the holder so that the next caller starts afresh.
#pragma once

#include <coroutine>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tarvolen::shell {

using Outcome = std::expected<void, std::string>;

class OnceHolder {
 public:
  struct State {
    bool done = false;
    Outcome outcome;
    std::vector<std::coroutine_handle<>> waiters;
  };
  bool pending() const { return state_ != nullptr; }
  void clear() { state_.reset(); }
  void clearIf(const std::shared_ptr<State>& run) {
    if (state_ == run) state_.reset();
  }

 private:
  friend QCoro::Task<Outcome> runOnce(OnceHolder&, std::function<QCoro::Task<Outcome>()>,
                                      std::function<QCoro::Task<Outcome>()>);
  std::shared_ptr<State> state_;
};

// `prepare` (when given) runs first; its failure clears the holder and is the outcome. Otherwise `action`'s
// outcome, kept in the holder.
QCoro::Task<Outcome> runOnce(OnceHolder& holder, std::function<QCoro::Task<Outcome>()> action,
                             std::function<QCoro::Task<Outcome>()> prepare = {});

}  // namespace tarvolen::shell
