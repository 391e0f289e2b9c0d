// Single: runs one unkeyed computation at a time and reuses its finished result for a fixed period. Callers
// that arrive during a run wait for it (blocking with a Result<V> function, suspending with an
// awaitable<Result<V>> one); a result younger than the period answers at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>

#include "korvel/common/base/error.h"
#include "korvel/common/xsync/wait_group.h"

namespace korvel::singledo {

template <class V>
struct Result {
  V Val{};
  Error Err;
  std::chrono::steady_clock::time_point Time;
};

template <class F, class V>
concept SyncFn = std::same_as<std::invoke_result_t<F&>, korvel::Result<V>>;
template <class F, class V>
concept AsyncFn = std::same_as<std::invoke_result_t<F&>, boost::asio::awaitable<korvel::Result<V>>>;

template <class V>
class Single {
 public:
  // (value, error, shared): shared is true when the result was reused or came from another caller's run.
  using Outcome = std::tuple<V, Error, bool>;

  explicit Single(std::chrono::steady_clock::duration wait) : wait_(wait) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  template <SyncFn<V> F>
  Outcome Do(F&& fn) {
    auto [c, owner, out] = enter();
    if (out) return *out;
    if (!owner) {
      c->wg.Wait();
      return {c->val, c->err, true};
    }
    korvel::Result<V> r;
    try {
      r = fn();
    } catch (...) {
      fault(c, std::current_exception());
      throw;
    }
    return finish(c, std::move(r));
  }

  template <AsyncFn<V> F>
  boost::asio::awaitable<Outcome> Do(F fn) {
    auto e = enter();
    auto c = e.c;
    if (e.out) co_return *e.out;
    if (!e.owner) {
      if (!co_await c->wg.AsyncWait()) co_return Outcome{V{}, ErrCanceled(), true};
      co_return Outcome{c->val, c->err, true};
    }
    korvel::Result<V> r;
    std::exception_ptr ex;
    try {
      auto op = fn();
      r = co_await std::move(op);
    } catch (...) {
      ex = std::current_exception();
    }
    if (ex) {
      fault(c, ex);
      std::rethrow_exception(ex);
    }
    co_return finish(c, std::move(r));
  }

  // Forgets the run in progress and the finished result; the run goes on for its own waiters.
  void Reset() {
    std::lock_guard lk(mux_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    xsync::WaitGroup wg;
    V val{};
    Error err;
  };

  struct Entered {
    std::shared_ptr<Call> c;
    bool owner = false;
    std::optional<Outcome> out;
  };

  Entered enter() {
    std::lock_guard lk(mux_);
    if (result_ && std::chrono::steady_clock::now() - result_->Time < wait_)
      return {nullptr, false, Outcome{result_->Val, result_->Err, true}};
    result_.reset();
    if (call_) return {call_, false, std::nullopt};
    call_ = std::make_shared<Call>();
    call_->wg.Add(1);
    return {call_, true, std::nullopt};
  }

  Outcome finish(const std::shared_ptr<Call>& c, korvel::Result<V> r) {
    if (r)
      c->val = std::move(*r);
    else
      c->err = std::move(r.error());
    std::lock_guard lk(mux_);
    c->wg.Done();
    if (call_ == c) {
      call_.reset();
      result_ = Result<V>{c->val, c->err, std::chrono::steady_clock::now()};
    }
    return {c->val, c->err, false};
  }

  void fault(const std::shared_ptr<Call>& c, std::exception_ptr ex) {
    c->err = ErrorFromException(ex);  // what joined callers get; the runner gets the fault
    std::lock_guard lk(mux_);
    c->wg.Done();
    if (call_ == c) call_.reset();
  }

  std::mutex mux_;
  std::chrono::steady_clock::duration wait_;
  std::shared_ptr<Call> call_;
  std::optional<Result<V>> result_;
};

}  // namespace korvel::singledo
