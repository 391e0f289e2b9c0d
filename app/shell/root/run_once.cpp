/*
 * Lets several coroutines share one run of an action. The first runOnce() call puts a new state in
 * the holder and starts work(); later calls find that state and wait on it. finish() stores the
 * outcome and resumes the waiters, whose own reference keeps the state alive if the holder is
 * cleared.
 */
#include "app/shell/root/run_once.h"

namespace tarvolen::shell {
namespace {

struct Wait {
  std::shared_ptr<OnceHolder::State> state;
  bool await_ready() const noexcept { return state->done; }
  void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
  Outcome await_resume() const { return state->outcome; }
};

void finish(const std::shared_ptr<OnceHolder::State>& state, Outcome outcome) {
  state->outcome = std::move(outcome);
  // Set before anyone resumes, so a call made from a resumed waiter takes the outcome without
  // queuing.
  state->done = true;
  auto waiters = std::move(state->waiters);
  for (auto h : waiters) h.resume();
}

QCoro::Task<void> work(std::shared_ptr<OnceHolder::State> state, OnceHolder* holder,
                       std::function<QCoro::Task<Outcome>()> action, std::function<QCoro::Task<Outcome>()> prepare) {
  if (prepare) {
    Outcome prepared = co_await prepare();
    if (!prepared) {
      // Only our own run is cleared: the holder may have been cleared and reused meanwhile.
      holder->clearIf(state);
      finish(state, std::move(prepared));
      co_return;
    }
  }
  Outcome outcome = co_await action();
  finish(state, std::move(outcome));
}

}  // namespace

QCoro::Task<Outcome> runOnce(OnceHolder& holder, std::function<QCoro::Task<Outcome>()> action,
                             std::function<QCoro::Task<Outcome>()> prepare) {
  std::shared_ptr<OnceHolder::State> state = holder.state_;
  if (!state) {
    state = std::make_shared<OnceHolder::State>();
    // Stored before work() starts: a QCoro task runs at once, and a preparation failing early must
    // find its state here to clear it.
    holder.state_ = state;
    // Detached: its end resumes every waiter.
    auto task = work(state, &holder, std::move(action), std::move(prepare));
    (void)task;
  }
  Wait wait{state};
  Outcome outcome = co_await wait;
  co_return outcome;
}

}  // namespace tarvolen::shell
