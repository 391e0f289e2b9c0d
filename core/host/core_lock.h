// The core-wide lock: one holder at a time, awaited without blocking a thread, and released by whichever task
// holds the guard (a handler may hand it to the worker that finishes its job).
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "korvel/common/base/runtime.h"

namespace tarvolen::core {

class CoreLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }
    // Gives the lock to the next waiter; later calls do nothing.
    void Release() {
      if (auto* l = std::exchange(lock_, nullptr)) l->unlock();
    }
    bool Held() const { return lock_ != nullptr; }

   private:
    friend class CoreLock;
    explicit Guard(CoreLock* l) : lock_(l) {}
    CoreLock* lock_ = nullptr;
  };

  // Waits for the lock, first come first served. Not cancellable: a waiter always gets it.
  korvel::runtime::Task<Guard> Lock();
  // The lock when it is free now.
  Guard TryLock();

  struct Waiters;

 private:
  void unlock();

  std::mutex mu_;
  bool held_ = false;
  std::shared_ptr<Waiters> waiters_;
};

// The process-wide instance.
CoreLock& coreLock();
// Orders "changeProxy" calls among themselves: a member test can take seconds, so it is not the core-wide lock.
CoreLock& selectionLock();

}  // namespace tarvolen::core
