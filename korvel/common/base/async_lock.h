// An awaitable lock for state held across a suspension: Lock suspends the coroutine (never its thread) until the
// lock is free. Not reentrant; Unlock may come from any task. A Lock cancelled while it waits takes nothing.
// Close ends the lock for good (the owner is going away): waiters and every later Lock fail with its error.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/error.h"

namespace korvel {

class AsyncLock {
 public:
  AsyncLock() : s_(std::make_shared<state>()) { s_->token.TrySend(1); }
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // True once the lock is held; false when the wait was cancelled or the lock closed.
  boost::asio::awaitable<bool> Lock() {
    auto e = co_await Acquire();
    co_return !e;
  }
  // Nothing once the lock is held; the error given to Close once closed (before or during the wait);
  // ErrCanceled when the wait was cancelled.
  boost::asio::awaitable<Error> Acquire() {
    // The state outlives the lock: a waiter woken by Close may resume after the owner is gone.
    auto s = s_;
    if (s->closed.load(std::memory_order_acquire)) co_return s->closeErr();
    auto v = co_await s->token.Recv();
    // The token may have been free when Close came: a closed lock is never handed out.
    if (s->closed.load(std::memory_order_acquire)) co_return s->closeErr();
    if (!v) co_return ErrCanceled();
    co_return Error();
  }
  bool TryLock() { return !s_->closed.load(std::memory_order_acquire) && s_->token.TryRecv().has_value(); }
  // After Close it does nothing: the lock stays closed.
  void Unlock() { s_->token.TrySend(1); }
  // Fails the waiting Locks and every later one with err; the holder, if any, keeps what it holds. Only the
  // first call counts.
  void Close(Error err) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed.load(std::memory_order_relaxed)) return;
      s_->err = std::move(err);
      s_->closed.store(true, std::memory_order_release);
    }
    s_->token.Close();
  }
  bool Closed() const { return s_->closed.load(std::memory_order_acquire); }

 private:
  struct state {
    // The one token lives in the channel while the lock is free.
    Chan<int> token{1};
    mutable std::mutex mu;  // guards err, taken only once the lock is closed
    Error err;
    std::atomic<bool> closed{false};
    Error closeErr() const {
      std::lock_guard lk(mu);
      return err;
    }
  };
  std::shared_ptr<state> s_;
};

}  // namespace korvel
