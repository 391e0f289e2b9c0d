// Pool: idle objects that are expensive to make (dialled connections). A caller takes the oldest idle object
// that is young enough, or makes one with the factory; objects that are too old, or find the pool full, go to
// the evict callback. When the last holder of a Pool lets go, the objects still idle are evicted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"

namespace korvel::pool {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

template <class T>
class Pool {
 public:
  using Factory = std::function<boost::asio::awaitable<Result<T>>(ContextPtr)>;
  using Evict = std::function<void(T)>;

  class Inner;
  using Option = std::function<void(Inner&)>;

  static Option WithSize(int n) {
    return [n](Inner& p) { p.cap_ = n < 0 ? 0 : n; };
  }
  // Maximum idle age in milliseconds; 0 means no limit.
  static Option WithAge(int64_t ms) {
    return [ms](Inner& p) { p.maxAge_ = ms; };
  }
  static Option WithEvict(Evict cb) {
    return [cb = std::move(cb)](Inner& p) { p.evict_ = cb; };
  }
  // The monotonic clock idle ages are measured on (tests run in virtual time).
  static Option WithClock(Clock clock) {
    return [clock = std::move(clock)](Inner& p) { p.clock_ = clock; };
  }

  Pool(Factory factory, std::initializer_list<Option> options = {}) : p_(std::make_shared<Inner>()) {
    p_->factory_ = std::move(factory);
    for (const auto& o : options) o(*p_);
  }

  boost::asio::awaitable<Result<T>> GetContext(ContextPtr ctx) {
    auto p = p_;
    if (auto v = p->takeIdle()) co_return std::move(*v);
    auto op = p->factory_(std::move(ctx));
    co_return co_await std::move(op);
  }
  boost::asio::awaitable<Result<T>> Get() { return GetContext(Context::Background()); }

  void Put(T v) { p_->put(std::move(v)); }

  class Inner {
   public:
    ~Inner() { recycle(); }

   private:
    friend class Pool;
    struct Entry {
      T elm;
      std::chrono::steady_clock::time_point time;
    };

    std::chrono::steady_clock::time_point now() const {
      return clock_ ? clock_() : std::chrono::steady_clock::now();
    }

    // The oldest idle object that is young enough; older ones ahead of it are evicted.
    std::optional<T> takeIdle() {
      auto n = now();
      for (;;) {
        std::optional<Entry> e;
        {
          std::lock_guard lk(mu_);
          if (ch_.empty()) return std::nullopt;
          e.emplace(std::move(ch_.front()));
          ch_.pop_front();
        }
        auto age = std::chrono::duration_cast<std::chrono::milliseconds>(n - e->time).count();
        if (maxAge_ != 0 && age > maxAge_) {
          if (evict_) evict_(std::move(e->elm));
          continue;
        }
        return std::move(e->elm);
      }
    }

    void put(T v) {
      {
        std::lock_guard lk(mu_);
        if (static_cast<int>(ch_.size()) < cap_) {
          ch_.push_back(Entry{std::move(v), now()});
          return;
        }
      }
      if (evict_) evict_(std::move(v));
    }

    void recycle() {
      std::deque<Entry> left;
      {
        std::lock_guard lk(mu_);
        left.swap(ch_);
      }
      if (evict_)
        for (auto& e : left) evict_(std::move(e.elm));
    }

    std::mutex mu_;
    std::deque<Entry> ch_;
    int cap_ = 10;
    Factory factory_;
    Evict evict_;
    int64_t maxAge_ = 0;
    Clock clock_;
  };

 private:
  std::shared_ptr<Inner> p_;
};

}  // namespace korvel::pool
