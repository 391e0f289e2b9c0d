// A value that is set once, awaited by coroutines (optionally for a limited time on a Clock) or watched by
// callbacks. Shared by pointer: waiters keep it alive.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "app/state/utils/clock.h"

namespace tarvolen::state {

template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  static std::shared_ptr<OneShot> make() { return std::shared_ptr<OneShot>(new OneShot()); }

  bool isCompleted() const { return value_.has_value() || failure_ != nullptr; }
  bool hasFailed() const { return failure_ != nullptr; }
  // The value; only after completion without failure.
  const T& value() const { return *value_; }

  // Sets the value and resumes every waiter; false (and nothing changes) once completed.
  bool complete(T value) {
    if (isCompleted()) return false;
    value_.emplace(std::move(value));
    release();
    return true;
  }
  bool fail(std::exception_ptr failure) {
    if (isCompleted()) return false;
    failure_ = std::move(failure);
    release();
    return true;
  }
  // Runs `callback` on completion (at once when already completed).
  void onCompleted(std::function<void()> callback) {
    if (isCompleted()) {
      callback();
      return;
    }
    callbacks_.push_back(std::move(callback));
  }

  class Awaiter {
   public:
    Awaiter(std::shared_ptr<OneShot> self, state::Clock* clock, std::optional<std::chrono::milliseconds> limit)
        : self_(std::move(self)), clock_(clock), limit_(limit) {}
    bool await_ready() const noexcept { return self_->isCompleted(); }
    void await_suspend(std::coroutine_handle<> handle) {
      id_ = self_->nextWaiter_++;
      self_->waiters_.push_back(Waiter{id_, handle, this, 0});
      if (limit_) {
        auto timer = clock_->startTimer(*limit_, [weak = std::weak_ptr<OneShot>(self_), id = id_] {
          if (auto s = weak.lock()) s->timeOut(id);
        });
        for (auto& w : self_->waiters_)
          if (w.id == id_) w.timer = timer;
      }
    }
    // The value, none after the time limit; a failure is thrown.
    std::optional<T> await_resume() {
      if (timedOut_) return std::nullopt;
      if (self_->failure_) std::rethrow_exception(self_->failure_);
      return *self_->value_;
    }

   private:
    friend class OneShot;
    std::shared_ptr<OneShot> self_;
    state::Clock* clock_;
    std::optional<std::chrono::milliseconds> limit_;
    std::uint64_t id_ = 0;
    bool timedOut_ = false;
  };

  // co_await wait(): the value once completed (the optional is always set), or the failure thrown.
  Awaiter wait() { return Awaiter(this->shared_from_this(), nullptr, std::nullopt); }
  // co_await waitWithin(clock, d): the value, or none when `d` passes first on `clock`.
  Awaiter waitWithin(state::Clock& clock, std::chrono::milliseconds limit) {
    return Awaiter(this->shared_from_this(), &clock, limit);
  }

 private:
  struct Waiter {
    std::uint64_t id;
    std::coroutine_handle<> handle;
    Awaiter* awaiter;
    state::Clock::TimerId timer;
  };

  OneShot() = default;

  void release() {
    auto keep = this->shared_from_this();
    // Taken out first: a resumed waiter may wait again or complete other signals.
    auto waiters = std::exchange(waiters_, {});
    auto callbacks = std::exchange(callbacks_, {});
    for (auto& w : waiters)
      if (w.timer != 0) w.awaiter->clock_->cancelTimer(w.timer);
    for (auto& c : callbacks) c();
    for (auto& w : waiters) w.handle.resume();
  }

  void timeOut(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id != id) continue;
      Waiter w = *it;
      waiters_.erase(it);
      w.awaiter->timedOut_ = true;
      w.handle.resume();
      return;
    }
  }

  std::optional<T> value_;
  std::exception_ptr failure_;
  std::vector<Waiter> waiters_;
  std::vector<std::function<void()>> callbacks_;
  std::uint64_t nextWaiter_ = 1;
};

// A one-shot signal without a value.
using Signal = OneShot<std::monostate>;

}  // namespace tarvolen::state
