/*
 * Lets coroutines queue for a lock: Lock() takes it when free or leaves a waiter behind, and
 * unlock() passes it straight to the oldest waiter. held_ and the queue change only under mu_,
 * while a waiter is completed after mu_ is let go, so resumed code can use the lock again.
 */
#include "core/host/core_lock.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/common/base/waiter.h"

namespace tarvolen::core {

namespace asio = boost::asio;
using W = korvel::detail::Waiter<>;

struct CoreLock::Waiters {
  std::deque<W::Ptr> queue;
};

korvel::runtime::Task<CoreLock::Guard> CoreLock::Lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto w = W::Make(std::move(handler), nullptr);
        std::unique_lock lk(mu_);
        if (!held_) {
          held_ = true;
          lk.unlock();
          w->Complete();
          return;
        }
        if (!waiters_) waiters_ = std::make_shared<Waiters>();
        waiters_->queue.push_back(std::move(w));
      },
      asio::use_awaitable);
  // On both paths held_ is already true on this caller's behalf.
  co_return Guard(this);
}

CoreLock::Guard CoreLock::TryLock() {
  std::lock_guard lk(mu_);
  if (held_) return Guard();
  held_ = true;
  return Guard(this);
}

void CoreLock::unlock() {
  W::Ptr next;
  {
    std::lock_guard lk(mu_);
    if (waiters_ && !waiters_->queue.empty()) {
      // Handed over: the lock stays held for the next waiter.
      next = std::move(waiters_->queue.front());
      waiters_->queue.pop_front();
    } else {
      held_ = false;
    }
  }
  if (next) next->Complete();
}

CoreLock& coreLock() {
  // Never deleted, so a guard released during static destruction still finds its lock.
  static auto* lock = new CoreLock();
  return *lock;
}

CoreLock& selectionLock() {
  static auto* lock = new CoreLock();
  return *lock;
}

}  // namespace tarvolen::core
