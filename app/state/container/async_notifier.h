// Asynchronous notifiers: the build step is a task, the state an AsyncValue (loading with the previous data while a
// build runs, then its data or error), and the current build's outcome can be awaited. Operations assign new data
// with setValue. A failed build is made again by the container after the wait its provider's retry policy names
// (the default policy when none is given); a build for any other reason starts the count of retries again.
// Watch and read other providers before the build's first co_await: the Ref is valid only until then.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoro/QCoroTask>

#include "app/state/container/container.h"
#include "app/state/container/future_provider.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/one_shot.h"

namespace tarvolen::state {

namespace detail {

// What an asynchronous notifier's declaration adds to a notifier's: its retry policy.
struct RetryHolder {
  RetryPolicy retry;
};

template <class N>
struct AsyncNotifierDef final : ProviderDef, RetryHolder {
  AsyncNotifierDef(std::string n, Lifetime l, ChangeRule r, RetryPolicy p)
      : ProviderDef(std::move(n), l, r), RetryHolder{std::move(p)} {}
  std::unique_ptr<StateBase> makeState(const ArgBase* arg) const override {
    return std::make_unique<NotifierNodeState<N>>(arg);
  }
};

// A retry's count handed from the timer to the build it causes (the notifier of a build is a new object).
struct RetryHandoff {
  Node* node = nullptr;
  int retries = 0;
};
inline RetryHandoff& retryHandoff() {
  static RetryHandoff h;  // UI thread only
  return h;
}

}  // namespace detail

template <class T>
class AsyncNotifier : public Notifier<AsyncValue<T>> {
 public:
  using Value = T;
  using Async = AsyncValue<T>;

  // The build step proper.
  virtual QCoro::Task<T> buildAsync(Ref& ref) = 0;

  Async build(Ref& ref) final {
    detail::Node& node = ref.node();
    auto& held = static_cast<detail::ValueState<Async>&>(detail::stateOf(node));
    std::optional<T> previous;
    if (held.value && held.value->valueOrNull()) previous = *held.value->valueOrNull();
    auto& handoff = detail::retryHandoff();
    if (handoff.node == &node) {
      retries_ = handoff.retries;
      handoff = {};
    }
    trace_ = detail::textOf(node);
    previous_ = previous;
    settled_ = OneShot<T>::make();
    building_ = true;
    QCoro::Task<T> task = buildAsync(ref);
    complete(std::move(task), this->template self<AsyncNotifier>(this), settled_);
    building_ = false;
    if (syncOutcome_) return *std::exchange(syncOutcome_, std::nullopt);
    return Async::loading(std::move(previous));
  }

  // The current build's data, once it has settled; its error is thrown. Data assigned meanwhile counts.
  QCoro::Task<T> future() {
    if (this->isLive() && this->state().hasError()) std::rethrow_exception(this->state().error());
    if (this->isLive() && this->state().hasData()) co_return *this->state().valueOrNull();
    auto wait = settled_;
    typename OneShot<T>::Awaiter awaiter(wait, nullptr, std::nullopt);
    std::optional<T> out = co_await awaiter;
    co_return *out;
  }

  // The data held (or carried while loading), or null; null once the notifier is no longer live.
  const T* currentValue() const { return this->isLive() ? this->state().valueOrNull() : nullptr; }
  void setValue(T value) {
    this->setState(Async::data(std::move(value)));
    if (settled_ && !settled_->isCompleted()) settled_->complete(*this->state().valueOrNull());
  }
  // The failure state, carrying the data held.
  void setError(std::exception_ptr error) {
    std::optional<T> carried;
    if (const T* now = currentValue()) carried = *now;
    this->setState(Async::error(error, trace_, std::move(carried)));
    if (settled_ && !settled_->isCompleted()) settled_->fail(error);
  }

 private:
  static QCoro::Task<void> complete(QCoro::Task<T> task, std::shared_ptr<AsyncNotifier> self,
                                    std::shared_ptr<OneShot<T>> settled) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value = co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    if (self->settled_ != settled || !self->isLive()) {
      // A build superseded or released: its waiters still hear how it ended.
      if (value) settled->complete(std::move(*value));
      else settled->fail(error);
      co_return;
    }
    if (self->building_) {
      self->syncOutcome_ = value ? Async::data(*value) : Async::error(error, self->trace_, self->previous_);
    } else if (!settled->isCompleted()) {
      if (value) self->setState(Async::data(*value));
      else self->setState(Async::error(error, self->trace_, self->previous_));
    }
    if (value) settled->complete(std::move(*value));
    else settled->fail(error);
    if (error) self->scheduleRetry(error);
  }

  void scheduleRetry(std::exception_ptr error) {
    detail::Node& node = this->liveNode();
    const auto* holder = dynamic_cast<const detail::RetryHolder*>(&detail::defOf(node));
    const RetryPolicy& policy = holder && holder->retry ? holder->retry : RetryPolicy(defaultRetry);
    const auto wait = policy(retries_, std::move(error));
    if (!wait) return;
    std::weak_ptr<AsyncNotifier> weak = this->template self<AsyncNotifier>(this);
    const int next = retries_ + 1;
    appClock().startTimer(*wait, [weak, next] {
      auto me = weak.lock();
      if (!me || !me->isLive()) return;
      detail::Node& n = me->liveNode();
      detail::retryHandoff() = {&n, next};
      detail::invalidate(n);
      if (detail::retryHandoff().node == &n) {
        try {
          detail::ensureFresh(n);
        } catch (...) {
          detail::reportError(detail::textOf(n), std::current_exception());
        }
      }
      detail::retryHandoff() = {};
    });
  }

  std::shared_ptr<OneShot<T>> settled_;
  std::optional<Async> syncOutcome_;
  std::optional<T> previous_;
  std::string trace_;
  int retries_ = 0;
  bool building_ = false;
};

// The provider of an asynchronous notifier, with its retry policy (the container's default when none is given).
template <class N>
class AsyncNotifierProvider : public NotifierProviderOf<N> {
 public:
  AsyncNotifierProvider(std::string name, Lifetime lifetime, RetryPolicy retry = {},
                        ChangeRule rule = ChangeRule::byValue)
      : AsyncNotifierProvider(
            std::make_shared<detail::AsyncNotifierDef<N>>(std::move(name), lifetime, rule, std::move(retry))) {}

 private:
  explicit AsyncNotifierProvider(std::shared_ptr<detail::AsyncNotifierDef<N>> def)
      : NotifierProviderOf<N>(def.get(), nullptr), def_(std::move(def)) {}
  std::shared_ptr<detail::AsyncNotifierDef<N>> def_;
};

// The first settled state of an asynchronous provider read through `container`: its data, or its error thrown.
// The provider is listened to meanwhile, so it is kept and made.
template <class T>
QCoro::Task<T> settledValue(ProviderContainer& container, ProviderOf<AsyncValue<T>> provider) {
  AsyncValue<T> now = container.read(provider);
  if (!now.isLoading()) {
    if (now.hasError()) std::rethrow_exception(now.error());
    co_return *now.valueOrNull();
  }
  auto settled = OneShot<AsyncValue<T>>::make();
  Subscription sub = container.listen<AsyncValue<T>>(provider, [settled](const AsyncValue<T>&, const AsyncValue<T>& v) {
    if (!v.isLoading()) settled->complete(v);
  });
  typename OneShot<AsyncValue<T>>::Awaiter wait(settled, nullptr, std::nullopt);
  co_await wait;
  AsyncValue<T> out = settled->value();
  if (out.hasError()) std::rethrow_exception(out.error());
  co_return *out.valueOrNull();
}

}  // namespace tarvolen::state
