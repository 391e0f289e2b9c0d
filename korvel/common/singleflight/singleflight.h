// Group: suppresses duplicate calls per key. While a function runs for a key, further requests for that key
// wait for that run and receive its result. With StoreResult a finished result keeps answering its key until
// Forget or Reset. A fault (exception) inside the function reaches every caller of that run as an error.
//
// Do with a function returning Result<V> runs it in the caller's thread and blocks waiting callers (for
// callers outside the io pool); Do with a function returning awaitable<Result<V>> suspends waiting coroutines.
// DoChan starts the run in a task of its own and returns a one-slot channel that receives its Result. That
// task shares the group's table, not the group: a group may go away while its runs finish.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/error.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/xsync/wait_group.h"

namespace korvel::singleflight {

template <class V>
struct Result {
  V Val{};
  Error Err;
  bool Shared = false;
};

// The error that stands for a fault raised inside a function: the fault's text, an empty line and the stack
// of the task that caught it. A korvel::Error thrown as the fault is kept as the cause.
Error PanicError(std::exception_ptr fault);

template <class F, class V>
concept SyncFn = std::same_as<std::invoke_result_t<F&>, korvel::Result<V>>;
template <class F, class V>
concept AsyncFn = std::same_as<std::invoke_result_t<F&>, boost::asio::awaitable<korvel::Result<V>>>;

template <class V>
class Group {
 public:
  // Set by the owner before first use.
  bool StoreResult = false;

  Group() : s_(std::make_shared<State>()) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  template <SyncFn<V> F>
  Result<V> Do(const std::string& key, F&& fn) {
    auto [c, joined] = join(key);
    if (joined) {
      c->wg.Wait();
      return waiterResult(*c);
    }
    try {
      record(*c, fn());
    } catch (...) {
      c->err = PanicError(std::current_exception());
    }
    complete(*s_, c, key, false, StoreResult);
    return {c->val, c->err, c->sharedAtEnd};
  }

  template <AsyncFn<V> F>
  boost::asio::awaitable<Result<V>> Do(std::string key, F fn) {
    auto [c, joined] = join(key);
    if (joined) {
      bool ok = co_await c->wg.AsyncWait();
      if (!ok) co_return Result<V>{V{}, ErrCanceled(), true};
      co_return waiterResult(*c);
    }
    co_await runAsync(s_, c, key, StoreResult, std::move(fn));
    co_return Result<V>{c->val, c->err, c->sharedAtEnd};
  }

  // The channel receives exactly one Result, or is closed without one when the run's task ended early.
  template <class F>
    requires SyncFn<F, V> || AsyncFn<F, V>
  Chan<Result<V>> DoChan(std::string key, F fn) {
    Chan<Result<V>> ch(1);
    std::shared_ptr<Call> c;
    {
      std::lock_guard lk(s_->mu);
      auto& m = table();
      if (auto it = m.find(key); it != m.end()) {
        c = it->second;
        c->dups++;
        if (c->done)
          ch.TrySend(Result<V>{c->val, c->err, true});
        else
          c->chans.push_back(ch);
        return ch;
      }
      c = std::make_shared<Call>();
      c->wg.Add(1);
      c->chans.push_back(ch);
      m[key] = c;
    }
    if constexpr (AsyncFn<F, V>) {
      runtime::Spawn(runAsync(s_, c, std::move(key), StoreResult, std::move(fn)));
    } else {
      runtime::Go([s = s_, c, key = std::move(key), store = StoreResult, fn = std::move(fn)]() mutable {
        try {
          record(*c, fn());
        } catch (...) {
          c->err = PanicError(std::current_exception());
        }
        complete(*s, c, key, false, store);
      });
    }
    return ch;
  }

  void Forget(const std::string& key) {
    std::lock_guard lk(s_->mu);
    if (s_->m) s_->m->erase(key);
  }

  void Reset() {
    std::lock_guard lk(s_->mu);
    s_->m.reset();
  }

  // Reset that hands the dropped results to the caller, to be freed where it chooses (outside the lock too).
  std::shared_ptr<const void> Take() {
    std::lock_guard lk(s_->mu);
    return std::shared_ptr<const void>(std::move(s_->m));
  }

 private:
  struct Call {
    xsync::WaitGroup wg;
    V val{};
    Error err;
    bool early = false;  // the run's task ended without returning
    // Guarded by the group's lock.
    int dups = 0;
    bool done = false;
    bool sharedAtEnd = false;
    std::vector<Chan<Result<V>>> chans;
  };
  using Table = std::unordered_map<std::string, std::shared_ptr<Call>>;
  struct State {
    std::mutex mu;
    std::unique_ptr<Table> m;  // made on first use, dropped by Reset
  };

  // Under the state's lock.
  Table& table() {
    if (!s_->m) s_->m = std::make_unique<Table>();
    return *s_->m;
  }

  std::pair<std::shared_ptr<Call>, bool> join(const std::string& key) {
    std::lock_guard lk(s_->mu);
    auto& m = table();
    if (auto it = m.find(key); it != m.end()) {
      it->second->dups++;
      return {it->second, true};
    }
    auto c = std::make_shared<Call>();
    c->wg.Add(1);
    m[key] = c;
    return {c, false};
  }

  static void record(Call& c, korvel::Result<V> r) {
    if (r)
      c.val = std::move(*r);
    else
      c.err = std::move(r.error());
  }

  static Result<V> waiterResult(const Call& c) {
    if (c.early) return {V{}, ErrCanceled(), true};
    return {c.val, c.err, true};
  }

  template <class F>
  static boost::asio::awaitable<void> runAsync(std::shared_ptr<State> s, std::shared_ptr<Call> c, std::string key,
                                               bool store, F fn) {
    // Completes the run when the coroutine frame is destroyed without finishing (its executor went away), so
    // that waiters are never left behind.
    struct EarlyExit {
      State& s;
      std::shared_ptr<Call> c;
      std::string* key;
      bool store;
      bool armed = true;
      ~EarlyExit() {
        if (armed) complete(s, c, *key, true, store);
      }
    };
    EarlyExit guard{*s, c, &key, store};
    try {
      auto op = fn();
      record(*c, co_await std::move(op));
    } catch (...) {
      c->err = PanicError(std::current_exception());
    }
    guard.armed = false;
    complete(*s, c, key, false, store);
  }

  static void complete(State& s, const std::shared_ptr<Call>& c, const std::string& key, bool early, bool store) {
    std::lock_guard lk(s.mu);
    c->early = early;
    c->done = true;
    c->sharedAtEnd = c->dups > 0;
    c->wg.Done();
    if (s.m && !store) {
      if (auto it = s.m->find(key); it != s.m->end() && it->second == c) s.m->erase(it);
    }
    for (auto& ch : c->chans) {
      if (early)
        ch.Close();
      else
        ch.TrySend(Result<V>{c->val, c->err, c->sharedAtEnd});
    }
    c->chans.clear();
  }

  std::shared_ptr<State> s_;
};

}  // namespace korvel::singleflight
