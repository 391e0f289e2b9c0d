// Cancellation and deadlines passed down a call tree. A context ends once, by cancel or by deadline; code
// that must react registers an end callback (which can be unregistered) or awaits Wait().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "korvel/common/base/error.h"

namespace korvel {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never ends.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  // Ends with ErrDeadlineExceeded at `deadline` (or the parent's, whichever is earlier).
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  bool Done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // A registered end callback; Stop() unregisters it and returns true when that prevented the call.
  class Registration {
   public:
    Registration() = default;
    bool Stop();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> c, uint64_t id) : ctx_(std::move(c)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  // Runs fn once when the context ends, on the thread that ends it (at once when it has already ended).
  // Keep it short: it typically cancels an operation.
  Registration AfterFunc(std::function<void()> fn);

  // Completes with true when the context ends, or with false when the awaiting operation is cancelled first.
  boost::asio::awaitable<bool> Wait();

  // Ends the context with `why`; later calls do nothing.
  void Cancel(const Error& why);

  // A child that carries value under key (hiding the same key's value further up); it ends with its parent.
  // Every context made from a context sees its values.
  static ContextPtr WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<const void> value);
  // The value under key nearest up the tree; null when none was given.
  std::shared_ptr<const void> Value(const void* key) const;

  struct Private {};
  Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline);
  ~Context();

 private:
  // Immutable once the context is handed out: read without the lock.
  struct valueNode {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const valueNode> next;
  };
  ContextPtr parent_;
  std::shared_ptr<const valueNode> values_;
  std::optional<Clock::time_point> deadline_;
  Registration parentReg_;
  std::shared_ptr<void> timer_;
  mutable std::mutex mu_;
  Error err_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

}  // namespace korvel
