// WaitGroup: counts started work and lets callers wait for it to reach zero, either blocking a thread (Wait,
// for callers outside the io pool) or suspending a coroutine (AsyncWait). A latch is a WaitGroup of one.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "korvel/common/base/waiter.h"

namespace korvel::xsync {

class WaitGroup {
 public:
  WaitGroup() : s_(std::make_shared<State>()) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n) {
    std::vector<W::Ptr> wake;
    {
      std::lock_guard lk(s_->mu);
      s_->n += n;
      if (s_->n != 0) return;
      wake.swap(s_->waiters);
    }
    s_->cv.notify_all();
    for (auto& w : wake) w->Complete({});
  }
  void Done() { Add(-1); }

  void Wait() {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->n == 0; });
  }

  // True when the count reached zero; false when the awaiting operation was cancelled first.
  boost::asio::awaitable<bool> AsyncWait() {
    auto s = s_;
    {
      std::lock_guard lk(s->mu);
      if (s->n == 0) co_return true;
    }
    // Named, not a temporary of the co_await expression (g++ 12 may destroy such temporaries twice).
    auto init = [s](auto handler) {
      auto w = W::Make(std::move(handler), [s](const W::Ptr& w) {
        std::unique_lock lk(s->mu);
        for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
          if (*it == w) {
            s->waiters.erase(it);
            lk.unlock();
            w->Complete(boost::asio::error::operation_aborted);
            return;
          }
        }
      });
      std::unique_lock lk(s->mu);
      if (s->n == 0) {
        lk.unlock();
        w->Complete({});
        return;
      }
      s->waiters.push_back(std::move(w));
    };
    auto op = boost::asio::async_initiate<Token, void(boost::system::error_code)>(std::move(init), token);
    auto [ec] = co_await std::move(op);
    co_return !ec;
  }

 private:
  using W = detail::Waiter<boost::system::error_code>;
  using Token = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
  static inline Token token{boost::asio::use_awaitable};
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int64_t n = 0;
    std::vector<W::Ptr> waiters;
  };
  std::shared_ptr<State> s_;
};

}  // namespace korvel::xsync
