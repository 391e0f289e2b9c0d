// Hand-over channels between tasks, with 0 slots (a send waits for its receiver) or n slots. Send and Recv
// suspend the calling coroutine; they never block its thread.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "korvel/common/base/error.h"
#include "korvel/common/base/waiter.h"

namespace korvel {

template <class T>
class Chan {
 public:
  explicit Chan(size_t slots = 0) : s_(std::make_shared<State>(slots)) {}

  // Delivers v; fails with ErrChanClosed when the channel is (or gets) closed, ErrCanceled when the awaiting
  // operation is cancelled before a receiver took the value. A send that loses a first-of race after a receiver
  // took its value has still delivered it (nothing can be taken back from the receiver), which the race's result
  // does not show: race a send with FirstOfSend (first_of.h), which reports it.
  boost::asio::awaitable<Result<>> Send(T v) {
    using W = detail::Waiter<boost::system::error_code>;
    auto s = s_;
    bool closed = false, delivered = false;
    {
      std::lock_guard lk(s->mu);
      closed = s->closed;
      if (!closed) delivered = deliverLocked(*s, v);
    }
    if (closed) co_return Fail(ErrChanClosed());
    if (delivered) co_return Result<>{};
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
    auto init = [s0 = s, &v](auto handler) {
          // Once the waiter can complete, the awaiting frame (and this lambda with it) may be gone: use locals.
          auto s = s0;
          auto w = W::Make(std::move(handler), [s](const W::Ptr& w) {
            std::unique_lock lk(s->mu);
            for (auto it = s->senders.begin(); it != s->senders.end(); ++it) {
              if (it->w == w) {
                s->senders.erase(it);
                lk.unlock();
                w->Complete(boost::asio::error::operation_aborted);
                return;
              }
            }
          });
          std::unique_lock lk(s->mu);
          // State may have changed between the fast path and here.
          if (s->closed) {
            lk.unlock();
            w->Complete(boost::asio::error::broken_pipe);
            return;
          }
          if (deliverLocked(*s, v)) {
            lk.unlock();
            w->Complete({});
            return;
          }
          s->senders.push_back(SendW{std::move(v), w});
        };
    auto op = boost::asio::async_initiate<Token, void(boost::system::error_code)>(std::move(init), token);
    auto [ec] = co_await std::move(op);
    if (!ec) co_return Result<>{};
    if (ec == boost::asio::error::operation_aborted) co_return Fail(ErrCanceled());
    co_return Fail(ErrChanClosed());
  }

  // The next value; none when the channel is closed and drained, or the awaiting operation is cancelled. A
  // receive cancelled while a value was already on its way to it (it lost a first-of race) puts the value back
  // in front, for the next receiver: a value sent is received exactly once.
  boost::asio::awaitable<std::optional<T>> Recv() {
    using W = detail::Waiter<boost::system::error_code, std::optional<T>>;
    auto s = s_;
    // Decided outside of any coroutine-local scope: g++ 12 mishandles co_return inside such blocks.
    std::optional<T> ready;
    bool closed = false;
    {
      std::lock_guard lk(s->mu);
      ready = takeLocked(*s);
      closed = s->closed;
    }
    if (ready || closed) co_return ready;
    typename W::Ptr waiter;
    auto init = [s0 = s, &waiter](auto handler) {
          auto s = s0;
          auto w = W::Make(std::move(handler), [s](const typename W::Ptr& w) {
            std::unique_lock lk(s->mu);
            for (auto it = s->receivers.begin(); it != s->receivers.end(); ++it) {
              if (*it == w) {
                s->receivers.erase(it);
                lk.unlock();
                w->Complete(boost::asio::error::operation_aborted, std::nullopt);
                return;
              }
            }
          });
          waiter = w;  // before anyone can complete it
          std::unique_lock lk(s->mu);
          if (auto v = takeLocked(*s)) {
            lk.unlock();
            w->Complete({}, std::move(v));
            return;
          }
          if (s->closed) {
            lk.unlock();
            w->Complete({}, std::nullopt);
            return;
          }
          s->receivers.push_back(w);
        };
    auto op = boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(std::move(init),
                                                                                                   token);
    auto [ec, v] = co_await std::move(op);
    (void)ec;
    if (v && waiter->CancelRequested()) {
      giveBack(*s, std::move(*v));
      v.reset();
    }
    co_return std::move(v);
  }

  // Non-waiting forms: TrySend succeeds only when a receiver waits or a slot is free.
  bool TrySend(T v) {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return false;
    return deliverLocked(*s_, v);
  }
  std::optional<T> TryRecv() {
    std::lock_guard lk(s_->mu);
    return takeLocked(*s_);
  }

  // Wakes every receiver (they get none once the buffer is drained) and fails every waiting sender.
  void Close() {
    std::list<SendW> senders;
    std::list<typename RecvWaiter::Ptr> receivers;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      senders.swap(s_->senders);
      receivers.swap(s_->receivers);
    }
    for (auto& sw : senders) sw.w->Complete(boost::asio::error::broken_pipe);
    for (auto& rw : receivers) rw->Complete({}, std::nullopt);
  }

  bool Closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  size_t Len() const {
    std::lock_guard lk(s_->mu);
    return s_->buf.size();
  }
  size_t Cap() const { return s_->cap; }

 private:
  using Token = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
  static inline Token token{boost::asio::use_awaitable};
  using SendWaiter = detail::Waiter<boost::system::error_code>;
  using RecvWaiter = detail::Waiter<boost::system::error_code, std::optional<T>>;
  struct SendW {
    std::optional<T> value;
    typename SendWaiter::Ptr w;
  };
  struct State {
    explicit State(size_t c) : cap(c) {}
    std::mutex mu;
    size_t cap;
    std::deque<T> buf;
    std::list<SendW> senders;
    std::list<typename RecvWaiter::Ptr> receivers;
    bool closed = false;
  };

  // Hands v to a waiting receiver or a free slot; moves from v only on success.
  static bool deliverLocked(State& s, T& v) {
    if (!s.receivers.empty()) {
      auto w = std::move(s.receivers.front());
      s.receivers.pop_front();
      w->Complete({}, std::optional<T>(std::move(v)));
      return true;
    }
    if (s.buf.size() < s.cap) {
      s.buf.push_back(std::move(v));
      return true;
    }
    return false;
  }

  // A value that a cancelled receiver was handed goes to the first waiting receiver, or in front of the
  // buffer (beyond its capacity if need be): it was taken before anything the buffer holds.
  static void giveBack(State& s, T v) {
    typename RecvWaiter::Ptr w;
    {
      std::lock_guard lk(s.mu);
      if (s.receivers.empty()) {
        s.buf.push_front(std::move(v));
        return;
      }
      w = std::move(s.receivers.front());
      s.receivers.pop_front();
    }
    w->Complete({}, std::optional<T>(std::move(v)));
  }

  static std::optional<T> takeLocked(State& s) {
    if (!s.buf.empty()) {
      std::optional<T> v(std::move(s.buf.front()));
      s.buf.pop_front();
      // The buffer may hold a given-back value beyond its capacity: a sender moves in only where a slot is free.
      if (!s.senders.empty() && s.buf.size() < s.cap) {
        // Moved straight out of the queued record: g++ 12 sees a moved copy of it as maybe-uninitialized.
        auto& sw = s.senders.front();
        s.buf.push_back(std::move(*sw.value));
        auto w = std::move(sw.w);
        s.senders.pop_front();
        w->Complete({});
      }
      return v;
    }
    if (!s.senders.empty()) {
      auto& sw = s.senders.front();
      std::optional<T> v(std::move(*sw.value));
      auto w = std::move(sw.w);
      s.senders.pop_front();
      w->Complete({});
      return v;
    }
    return std::nullopt;
  }

  std::shared_ptr<State> s_;
};

}  // namespace korvel
