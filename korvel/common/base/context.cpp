/*
 * Implements a tree of contexts in which the end of a parent ends its children. A child holds its
 * parent strongly and registers an end callback there that refers back only weakly, so the parent
 * does not keep children alive. Explicit cancels, parent callbacks and deadline timers all go
 * through Cancel, which records the first error and then runs the registered callbacks outside the
 * lock. Wait is built on that same registration.
 */
#include "korvel/common/base/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "korvel/common/base/runtime.h"
#include "korvel/common/base/waiter.h"

namespace korvel {

namespace asio = boost::asio;

// The values come from parent_, since the parameter has been moved from by then; this relies on
// parent_ being declared before values_.
Context::Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), values_(parent_ ? parent_->values_ : nullptr), deadline_(deadline) {}

// Leaves no dead entry in the parent's callback map. Callbacks still registered on this context
// are dropped without being run.
Context::~Context() {
  parentReg_.Stop();
  if (timer_) static_cast<asio::steady_timer*>(timer_.get())->cancel();
}

ContextPtr Context::Background() {
  static const ContextPtr bg = std::make_shared<Context>(Private{}, nullptr, std::nullopt);
  return bg;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Private{}, parent, parent ? parent->Deadline() : std::nullopt);
  if (parent) {
    std::weak_ptr<Context> weak = ctx;
    auto reg = parent->AfterFunc([weak, parent = std::weak_ptr<Context>(parent)] {
      auto c = weak.lock();
      auto p = parent.lock();
      if (c && p) c->Cancel(p->Err());
    });
    // Taken only after AfterFunc returns: if the parent has already ended, the callback runs
    // inside that call and locks this same mutex in Cancel.
    std::lock_guard lk(ctx->mu_);
    ctx->parentReg_ = reg;
  }
  std::weak_ptr<Context> weak = ctx;
  // Holding the cancel function does not keep the context alive; once the context is gone, calling
  // it does nothing.
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled());
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  // A parent due in 5 s makes a request for 10 s a plain child: it reports the parent's deadline,
  // needs no timer and ends through the parent.
  if (parent && parent->Deadline() && *parent->Deadline() <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  ctx->deadline_ = deadline;
  // A zero or negative timeout lands here, so the context is returned already ended. If the parent
  // had ended first, its error stays.
  if (Clock::now() >= deadline) {
    ctx->Cancel(ErrDeadlineExceeded());
    return {ctx, cancel};
  }
  auto timer = std::make_shared<asio::steady_timer>(runtime::Executor(), deadline);
  std::weak_ptr<Context> weak = ctx;
  timer->async_wait([weak](boost::system::error_code ec) {
    // A cancelled timer also calls this handler, with an error code, and must not count as a
    // passed deadline.
    if (ec) return;
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded());
  });
  ctx->timer_ = timer;
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr Context::WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<const void> value) {
  auto ctx = WithCancel(parent).first;
  // The new node goes in front of the inherited list, which is shared and not changed, so the
  // parent and its other children do not see it.
  ctx->values_ = std::make_shared<const valueNode>(valueNode{key, std::move(value), ctx->values_});
  return ctx;
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  // Keys match by address, not by content, and the newest node comes first.
  for (const valueNode* n = values_.get(); n; n = n->next.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Context::Cancel(const Error& why) {
  std::map<uint64_t, std::function<void()>> fns;
  Registration parentReg;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    // A non-empty err_ is what marks the context as ended, so an empty reason has to be replaced.
    err_ = why ? why : ErrCanceled();
    // Once swapped out, a callback can no longer be unregistered: Stop returns false for it even
    // if it has yet to run.
    fns.swap(callbacks_);
    parentReg = std::move(parentReg_);
  }
  parentReg.Stop();
  if (timer_) static_cast<asio::steady_timer*>(timer_.get())->cancel();
  // Runs in order of registration, as ids grow. With the lock released, a callback may call Err or
  // AfterFunc on this context.
  for (auto& [id, fn] : fns) fn();
}

Context::Registration Context::AfterFunc(std::function<void()> fn) {
  {
    // Testing and inserting under one lock means fn either is in the map when Cancel swaps it or
    // runs below, so it is not lost between the two.
    std::lock_guard lk(mu_);
    if (!err_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

bool Context::Registration::Stop() {
  // Declared before the lock so that, if this is the last reference, the mutex is released before
  // the context is destroyed.
  auto c = ctx_.lock();
  ctx_.reset();
  if (!c) return false;
  std::lock_guard lk(c->mu_);
  return c->callbacks_.erase(id_) > 0;
}

asio::awaitable<bool> Context::Wait() {
  using W = detail::Waiter<boost::system::error_code>;
  // The registration is written by the initiating thread and read by whichever thread cancels the wait.
  struct Holder {
    std::mutex mu;
    Registration reg;
    void Set(Registration r) {
      std::lock_guard lk(mu);
      reg = std::move(r);
    }
    void Stop() {
      std::lock_guard lk(mu);
      reg.Stop();
    }
  };
  auto self = shared_from_this();
  auto holder = std::make_shared<Holder>();
  using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
  Token token{asio::use_awaitable};
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  auto init = [self, holder](auto handler) {
    // Once the waiter can complete, the awaiting frame (and this lambda with it) may be gone: use locals only.
    auto h = holder;
    auto ctx = self;
    auto w = W::Make(std::move(handler), [h](const W::Ptr& w) {
      h->Stop();
      w->Complete(asio::error::operation_aborted);
    });
    // On a context that has already ended, AfterFunc runs the callback at once, so the waiter
    // completes before Set stores an empty registration.
    h->Set(ctx->AfterFunc([w] { w->Complete({}); }));
  };
  auto op = asio::async_initiate<Token, void(boost::system::error_code)>(std::move(init), token);
  auto [ec] = co_await std::move(op);
  // Drop our registration under the lock before the holder goes away.
  holder->Stop();
  // The end callback completes without an error code; a cancelled wait carries operation_aborted
  // and gives false.
  co_return !ec;
}

}  // namespace korvel
