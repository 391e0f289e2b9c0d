// Picker: runs functions that try to produce the same thing and keeps the first success, cancelling the shared
// context at that moment so that the others can give up. Functions are coroutines; Wait suspends the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/xsync/wait_group.h"

namespace korvel::picker {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  // The picker and its context, a child of parent that ends after timeout or when cancelled.
  static std::pair<std::shared_ptr<Picker>, ContextPtr> WithTimeout(const ContextPtr& parent,
                                                                    std::chrono::steady_clock::duration timeout) {
    auto p = std::shared_ptr<Picker>(new Picker());
    auto [ctx, cancel] = Context::WithTimeout(parent, timeout);
    p->ctx_ = ctx;
    p->cancel_ = cancel;
    return {p, ctx};
  }

  // fn: () -> awaitable<korvel::Result<T>>. Returns at once.
  template <class F>
  void Go(F fn) {
    wg_.Add(1);
    runtime::Spawn(run(this->shared_from_this(), std::move(fn)));
  }

  // Waits for every started function, cancels the context and returns the first success (or T{}).
  boost::asio::awaitable<T> Wait() {
    auto self = this->shared_from_this();
    co_await wg_.AsyncWait();
    cancel_();
    std::lock_guard lk(mu_);
    co_return result_;
  }

  // The first error; read after Wait.
  korvel::Error Error() const {
    std::lock_guard lk(mu_);
    return err_;
  }

  void Close() { cancel_(); }

 private:
  Picker() = default;

  template <class F>
  static boost::asio::awaitable<void> run(std::shared_ptr<Picker> p, F fn) {
    korvel::Result<T> r;
    std::exception_ptr fault;
    try {
      auto op = fn();
      r = co_await std::move(op);
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) r = Fail(ErrorFromException(fault));
    bool won = false;
    {
      std::lock_guard lk(p->mu_);
      if (r && !p->done_) {
        p->done_ = true;
        p->result_ = std::move(*r);
        won = true;
      } else if (!r && !p->errSet_) {
        p->errSet_ = true;
        p->err_ = r.error();
      }
    }
    if (won) p->cancel_();
    p->wg_.Done();
  }

  ContextPtr ctx_;
  CancelFunc cancel_;
  xsync::WaitGroup wg_;
  mutable std::mutex mu_;
  bool done_ = false;
  bool errSet_ = false;
  T result_{};
  korvel::Error err_;
};

}  // namespace korvel::picker
