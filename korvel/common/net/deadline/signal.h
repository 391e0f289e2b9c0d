// A one-shot signal that any number of waiters observe without consuming it, the deadline that fires it,
// and a one-item slot that a waiter takes from unless a signal fires first.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "korvel/common/base/waiter.h"
#include "korvel/common/net/conn.h"

namespace korvel::net::deadline {

class Signal {
 public:
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Fires once; callbacks run on the calling thread, outside the signal's lock.
  void Fire();
  // Runs fn once the signal fires (at once when it has); the id removes it, 0 when it already ran.
  uint64_t OnFire(std::function<void()> fn);
  void Remove(uint64_t id);

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> cbs_;
};
using SignalPtr = std::shared_ptr<Signal>;

// A deadline with its cancel signal: a zero or future deadline keeps an unfired signal (a fired one is replaced
// for later waiters); a passed deadline fires it. A waiter keeps the signal it took, so a deadline set while
// it waits takes effect on that wait.
class PipeDeadline {
 public:
  PipeDeadline() : cancel_(std::make_shared<Signal>()) {}
  ~PipeDeadline();
  void Set(Deadline t);
  SignalPtr Wait() const;

 private:
  mutable std::mutex mu_;
  std::optional<boost::asio::steady_timer> timer_;
  bool armed_ = false;
  SignalPtr cancel_;
};

// The outcome of a wait on a slot or a hand-over.
enum class WaitStatus { Ok, Fired, Canceled };

// Holds at most one item; Take waits for it or for a signal, whichever comes first, and never loses an item
// to a wait that ended by the signal.
template <class T>
class Slot : public std::enable_shared_from_this<Slot<T>> {
 public:
  std::optional<T> TryTake() {
    std::lock_guard lk(mu_);
    return std::exchange(item_, std::nullopt);
  }

  // Hands the item to a waiting taker or keeps it. The slot must be empty.
  void Put(T v) {
    typename W::Ptr w;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        item_.emplace(std::move(v));
        return;
      }
      w = std::move(waiters_.front());
      waiters_.pop_front();
    }
    w->Complete(WaitStatus::Ok, std::optional<T>(std::move(v)));
  }

  boost::asio::awaitable<std::pair<WaitStatus, std::optional<T>>> Take(SignalPtr sig) {
    // Fast path: an item at hand costs one lock, no waiter and no allocation.
    auto ready = TryTake();
    if (ready) co_return std::pair{WaitStatus::Ok, std::move(ready)};
    auto self = this->shared_from_this();
    uint64_t id = 0;
    typename W::Ptr waiter;
    auto init = [self, sig, &id, &waiter](auto handler) {
      auto w = W::Make(std::move(handler), [self](const typename W::Ptr& w) {
        if (self->unlink(w)) w->Complete(WaitStatus::Canceled, std::nullopt);
      });
      waiter = w;
      std::weak_ptr<W> weak = w;
      id = sig->OnFire([self, weak] {
        auto w = weak.lock();
        if (w && self->unlink(w)) w->Complete(WaitStatus::Fired, std::nullopt);
      });
      std::unique_lock lk(self->mu_);
      if (self->item_) {
        auto v = std::exchange(self->item_, std::nullopt);
        lk.unlock();
        w->Complete(WaitStatus::Ok, std::move(v));
      } else if (sig->Fired()) {
        lk.unlock();
        w->Complete(WaitStatus::Fired, std::nullopt);
      } else {
        self->waiters_.push_back(std::move(w));
      }
    };
    auto op = boost::asio::async_initiate<Tok, void(WaitStatus, std::optional<T>)>(std::move(init), tok);
    auto [st, v] = co_await std::move(op);
    if (id) sig->Remove(id);
    // Cancelled while the item was on its way (a lost race): the item stays in the slot.
    if (v && waiter->CancelRequested()) {
      Put(std::move(*v));
      co_return std::pair{WaitStatus::Canceled, std::optional<T>()};
    }
    co_return std::pair{st, std::move(v)};
  }

 private:
  using W = detail::Waiter<WaitStatus, std::optional<T>>;
  using Tok = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
  static inline Tok tok{boost::asio::use_awaitable};

  bool unlink(const typename W::Ptr& w) {
    std::lock_guard lk(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == w) {
        waiters_.erase(it);
        return true;
      }
    }
    return false;
  }

  std::mutex mu_;
  std::optional<T> item_;
  std::list<typename W::Ptr> waiters_;
};

}  // namespace korvel::net::deadline
