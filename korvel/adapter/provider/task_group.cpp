#include "korvel/adapter/provider/task_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/common/base/runtime.h"

namespace korvel::provider {

Semaphore::Semaphore(int64_t places) : s_(std::make_shared<State>()) { s_->free = places < 1 ? 1 : places; }

boost::asio::awaitable<bool> Semaphore::Acquire() {
  auto s = s_;
  {
    std::lock_guard lk(s->mu);
    if (s->free > 0 && s->waiters.empty()) {
      --s->free;
      co_return true;
    }
  }
  // Named, not a temporary of the co_await expression (g++ 12 may destroy such temporaries twice).
  auto init = [s](auto handler) {
    auto w = W::Make(std::move(handler), [s](const W::Ptr& w) {
      std::unique_lock lk(s->mu);
      for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
        if (*it == w) {
          s->waiters.erase(it);
          lk.unlock();
          w->Complete(false);
          return;
        }
      }
    });
    std::unique_lock lk(s->mu);
    if (s->free > 0 && s->waiters.empty()) {
      --s->free;
      lk.unlock();
      w->Complete(true);
      return;
    }
    s->waiters.push_back(std::move(w));
  };
  static boost::asio::use_awaitable_t<> token;
  auto op = boost::asio::async_initiate<boost::asio::use_awaitable_t<>, void(bool)>(std::move(init), token);
  // A place handed over while the wait was being cancelled is kept: the caller goes on and releases it.
  bool got = co_await std::move(op);
  co_return got;
}

void Semaphore::Release() {
  W::Ptr next;
  {
    std::lock_guard lk(s_->mu);
    while (!s_->waiters.empty()) {
      next = std::move(s_->waiters.front());
      s_->waiters.pop_front();
      if (next->Pending()) break;
      next.reset();
    }
    if (!next) {
      ++s_->free;
      return;
    }
  }
  // The place moves to the waiter; should it have completed meanwhile, put the place back.
  if (!next->Complete(true)) Release();
}

boost::asio::awaitable<bool> TaskGroup::Go(boost::asio::awaitable<void> task) {
  if (!co_await sem_->Acquire()) co_return false;
  wg_->Add(1);
  runtime::Spawn([](boost::asio::awaitable<void> t, std::shared_ptr<Semaphore> sem,
                    std::shared_ptr<xsync::WaitGroup> wg) -> boost::asio::awaitable<void> {
    struct done {
      Semaphore& sem;
      xsync::WaitGroup& wg;
      ~done() {
        sem.Release();
        wg.Done();
      }
    } release{*sem, *wg};
    co_await std::move(t);
  }(std::move(task), sem_, wg_));
  co_return true;
}

boost::asio::awaitable<void> TaskGroup::Wait() { co_await wg_->AsyncWait(); }

}  // namespace korvel::provider
