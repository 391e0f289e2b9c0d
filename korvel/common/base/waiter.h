// A suspended awaiter that any thread may complete once: the building block of the kernel's awaitable
// waits (channels, context ends). Completion is posted to the handler's own executor (the awaiting task's
// strand), never run inline, and the cancellation slot is cleared there: see the rule in runtime.h.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "korvel/common/base/runtime.h"

namespace korvel::detail {

template <class... Args>
class Waiter : public std::enable_shared_from_this<Waiter<Args...>> {
 public:
  using Handler = boost::asio::any_completion_handler<void(Args...)>;
  using Ptr = std::shared_ptr<Waiter>;

  // Wraps an Asio completion handler. `onCancel` runs (at most once) when the operation's cancellation slot
  // fires before completion; it is expected to unlink the waiter and complete it.
  template <class H>
  static Ptr Make(H&& handler, std::function<void(const Ptr&)> onCancel) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = boost::asio::get_associated_executor(handler, runtime::Executor());
    auto w = std::make_shared<Waiter>(Private{}, Handler(std::forward<H>(handler)), ex, slot);
    if (slot.is_connected() && onCancel) {
      std::weak_ptr<Waiter> weak = w;
      slot.assign([weak, onCancel = std::move(onCancel)](boost::asio::cancellation_type type) {
        if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                     boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
          return;
        // Completing the waiter lets its owner resume on another thread and replace (destroy) this slot
        // handler; work only on copies from here on.
        auto w = weak.lock();
        if (!w) return;
        w->cancelRequested_.store(true, std::memory_order_release);
        auto fn = onCancel;
        fn(w);
      });
    }
    return w;
  }

  struct Private {};
  Waiter(Private, Handler h, boost::asio::any_io_executor ex, boost::asio::cancellation_slot slot)
      : handler_(std::move(h)), ex_(std::move(ex)), slot_(slot) {}

  // Completes the wait with these results; false when it was already completed.
  bool Complete(Args... args) {
    std::optional<Handler> h;
    {
      std::lock_guard lk(mu_);
      if (!handler_) return false;
      h.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto slot = slot_;
    boost::asio::post(ex_, [h = std::move(*h), slot, tup = std::make_tuple(std::move(args)...)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
    });
    return true;
  }

  bool Pending() const {
    std::lock_guard lk(mu_);
    return handler_.has_value();
  }

  // The awaiting operation was cancelled, possibly after a result was already on its way: an owner that
  // resumes with a value it cannot keep gives it back. Read it after resuming (both run on the handler's
  // executor, so the answer is settled by then).
  bool CancelRequested() const { return cancelRequested_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> cancelRequested_{false};
  std::optional<Handler> handler_;
  boost::asio::any_io_executor ex_;
  boost::asio::cancellation_slot slot_;
};

}  // namespace korvel::detail
