// An awaitable lock for state held across a suspension: Lock suspends the coroutine (never its thread) until the
// lock is free. Not reentrant; Unlock may come from any task. A Lock cancelled while it waits takes nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/common/base/chan.h"

namespace korvel {

class AsyncLock {
 public:
  AsyncLock() { token_.TrySend(1); }
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // True once the lock is held; false when the wait was cancelled.
  boost::asio::awaitable<bool> Lock() {
    auto ch = token_;
    auto v = co_await ch.Recv();
    co_return v.has_value();
  }
  bool TryLock() { return token_.TryRecv().has_value(); }
  void Unlock() { token_.TrySend(1); }

 private:
  // The one token lives in the channel while the lock is free.
  Chan<int> token_{1};
};

}  // namespace korvel
