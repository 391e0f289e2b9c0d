// Future providers: an asynchronous function of other providers; the state is loading (with the previous data when
// made again) until the task completes, then its data or error. A task that completes after its state was released
// or made again changes nothing. Watch and read other providers before the function's first co_await: the Ref is
// valid only until then.
//
// A provider given a retry policy is made again by itself after a failed build, after the wait the policy names;
// a build for any other reason (a watched change, an invalidation) starts the count of retries again.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoro/QCoroTask>

#include "app/state/container/container.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state {

// The wait before the retry that follows `retries` earlier ones (0 for the first), or none: no retry.
using RetryPolicy = std::function<std::optional<std::chrono::milliseconds>(int retries, std::exception_ptr error)>;

inline constexpr int kDefaultRetries = 10;
inline constexpr std::chrono::milliseconds kDefaultRetryFirstWait{200};
inline constexpr std::chrono::milliseconds kDefaultRetryLongestWait{6400};

// At most 10 retries, the first after 200 ms and each wait twice the one before, at most 6.4 s. A programming
// fault (a std::logic_error, the container's own StateError among them) is not retried.
inline std::optional<std::chrono::milliseconds> defaultRetry(int retries, std::exception_ptr error) {
  if (retries >= kDefaultRetries) return std::nullopt;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::logic_error&) {
    return std::nullopt;
  } catch (...) {
  }
  auto wait = kDefaultRetryFirstWait;
  for (int i = 0; i < retries && wait < kDefaultRetryLongestWait; ++i) wait *= 2;
  return std::min(wait, kDefaultRetryLongestWait);
}

namespace detail {

template <class T>
struct FutureDef final : ProviderDef {
  using Fn = std::function<QCoro::Task<T>(Ref&, const ArgBase*)>;
  using Async = AsyncValue<T>;
  FutureDef(std::string n, Lifetime l, ChangeRule r, Fn f, RetryPolicy p = {})
      : ProviderDef(std::move(n), l, r), fn(std::move(f)), retry(std::move(p)) {}

  struct State final : ValueState<Async> {
    State(const FutureDef& d, const ArgBase* a) : def(d), arg(a) {}

    void build(Node& node, Ref& ref, const void*) override {
      if (!retrying) retries = 0;
      retrying = false;
      std::optional<T> previous;
      if (this->value && this->value->valueOrNull()) previous = *this->value->valueOrNull();
      std::string trace = textOf(node);
      std::weak_ptr<Liveness> live = livenessOf(node);
      try {
        QCoro::Task<T> task = def.fn(ref, arg);
        this->commit(node, Async::loading(previous));
        complete(std::move(task), live, trace, previous);  // detached: it holds only the weak liveness
      } catch (...) {
        const std::exception_ptr error = std::current_exception();
        this->commit(node, Async::error(error, trace, previous));
        scheduleRetry(live, error);
      }
    }

    // After the policy's wait the same build, if it still stands, is made again as a retry.
    static void scheduleRetry(const std::weak_ptr<Liveness>& weak, std::exception_ptr error) {
      auto live = weak.lock();
      if (!live || !live->node) return;
      auto& self = static_cast<State&>(stateOf(*live->node));
      if (!self.def.retry) return;
      const auto wait = self.def.retry(self.retries, std::move(error));
      if (!wait) return;
      appClock().startTimer(*wait, [weak] {
        auto now = weak.lock();
        if (!now || !now->node) return;
        Node& node = *now->node;
        auto& st = static_cast<State&>(stateOf(node));
        ++st.retries;
        st.retrying = true;
        invalidate(node);
      });
    }

    static QCoro::Task<void> complete(QCoro::Task<T> task, std::weak_ptr<Liveness> weak, std::string trace,
                                      std::optional<T> previous) {
      std::optional<Async> outcome;
      std::exception_ptr error;
      try {
        outcome = Async::data(co_await std::move(task));
      } catch (...) {
        error = std::current_exception();
        outcome = Async::error(error, trace, std::move(previous));
      }
      auto live = weak.lock();
      if (!live || !live->node) co_return;
      Node& node = *live->node;
      beginAssign(node);
      static_cast<State&>(stateOf(node)).commit(node, std::move(*outcome));
      endAssign(node);
      if (error) scheduleRetry(weak, error);
    }

    const FutureDef& def;
    const ArgBase* arg;
    int retries = 0;
    bool retrying = false;
  };

  std::unique_ptr<StateBase> makeState(const ArgBase* arg) const override {
    return std::make_unique<State>(*this, arg);
  }
  Fn fn;
  RetryPolicy retry;
};

}  // namespace detail

template <class T>
class FutureProvider : public ProviderOf<AsyncValue<T>> {
 public:
  FutureProvider(std::string name, Lifetime lifetime, std::function<QCoro::Task<T>(Ref&)> fn,
                 ChangeRule rule = ChangeRule::byValue, RetryPolicy retry = {})
      : FutureProvider(std::make_shared<detail::FutureDef<T>>(
            std::move(name), lifetime, rule,
            [fn = std::move(fn)](Ref& ref, const detail::ArgBase*) { return fn(ref); }, std::move(retry))) {}

 private:
  explicit FutureProvider(std::shared_ptr<detail::FutureDef<T>> def)
      : ProviderOf<AsyncValue<T>>(def.get(), nullptr), def_(std::move(def)) {}
  std::shared_ptr<detail::FutureDef<T>> def_;
};

template <class T, class A>
class FutureProviderFamily {
 public:
  FutureProviderFamily(std::string name, Lifetime lifetime, std::function<QCoro::Task<T>(Ref&, const A&)> fn,
                       ChangeRule rule = ChangeRule::byValue, RetryPolicy retry = {})
      : def_(std::make_shared<detail::FutureDef<T>>(
            std::move(name), lifetime, rule,
            [fn = std::move(fn)](Ref& ref, const detail::ArgBase* arg) {
              return fn(ref, static_cast<const detail::TypedArg<A>*>(arg)->value);
            },
            std::move(retry))) {}
  ProviderOf<AsyncValue<T>> operator()(A arg) const {
    return ProviderOf<AsyncValue<T>>(def_.get(), std::make_shared<detail::TypedArg<A>>(std::move(arg)));
  }
  std::string_view name() const { return def_->name; }
  const detail::ProviderDef* def() const { return def_.get(); }

 private:
  std::shared_ptr<detail::FutureDef<T>> def_;
};

}  // namespace tarvolen::state
