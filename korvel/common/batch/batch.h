// Batch: runs keyed functions in tasks of their own, at most n at once when a limit is set, keeps every
// function's result under its key and remembers the first error (which also cancels the batch's context).
// Functions are coroutines; Wait suspends the caller until all have finished.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/xsync/wait_group.h"

namespace korvel::batch {

template <class T>
struct Result {
  T Value{};
  korvel::Error Err;
};

// The first failure: the key of the function and its error.
struct Error {
  std::string Key;
  korvel::Error Err;
};

template <class T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
 public:
  using Option = std::function<void(Batch&)>;
  using Results = std::unordered_map<std::string, batch::Result<T>>;

  // A token queue of n slots filled with n tokens: at most n functions run at once.
  static Option WithConcurrencyNum(int n) {
    return [n](Batch& b) {
      b.queue_.emplace(static_cast<size_t>(n));
      for (int i = 0; i < n; i++) b.queue_->TrySend(0);
    };
  }

  // The batch and its context, a cancellable child of parent.
  static std::pair<std::shared_ptr<Batch>, ContextPtr> New(const ContextPtr& parent,
                                                           std::initializer_list<Option> options = {}) {
    auto b = std::shared_ptr<Batch>(new Batch());
    auto [ctx, cancel] = Context::WithCancel(parent);
    b->cancel_ = cancel;
    for (const auto& o : options) o(*b);
    return {b, ctx};
  }

  // fn: () -> awaitable<korvel::Result<T>>. Returns at once.
  template <class F>
  void Go(std::string key, F fn) {
    wg_.Add(1);
    runtime::Spawn(run(this->shared_from_this(), std::move(key), std::move(fn)));
  }

  // Waits for every started function, cancels the batch's context and returns the first error.
  boost::asio::awaitable<std::optional<Error>> Wait() {
    auto self = this->shared_from_this();
    co_await wg_.AsyncWait();
    cancel_();
    std::lock_guard lk(mux_);
    co_return err_;
  }

  boost::asio::awaitable<std::pair<Results, std::optional<Error>>> WaitAndGetResult() {
    auto self = this->shared_from_this();
    auto err = co_await Wait();
    co_return std::pair<Results, std::optional<Error>>(Result(), std::move(err));
  }

  // A copy of the results so far.
  Results Result() const {
    std::lock_guard lk(mux_);
    return result_;
  }

 private:
  Batch() = default;

  template <class F>
  static boost::asio::awaitable<void> run(std::shared_ptr<Batch> b, std::string key, F fn) {
    if (b->queue_) co_await b->queue_->Recv();
    korvel::Result<T> r;
    std::exception_ptr fault;
    try {
      auto op = fn();
      r = co_await std::move(op);
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) r = Fail(ErrorFromException(fault));
    {
      std::lock_guard lk(b->mux_);
      if (!r && !b->err_) {
        b->err_ = Error{key, r.error()};
        b->cancel_();
      }
      if (r)
        b->result_[key] = batch::Result<T>{std::move(*r), {}};
      else
        b->result_[key] = batch::Result<T>{T{}, r.error()};
    }
    if (b->queue_) b->queue_->TrySend(0);
    b->wg_.Done();
  }

  Results result_;
  std::optional<Chan<int>> queue_;
  xsync::WaitGroup wg_;
  mutable std::mutex mux_;
  std::optional<Error> err_;
  CancelFunc cancel_;
};

}  // namespace korvel::batch
