// Future providers: an asynchronous function of other providers; the state is loading (with the previous data when
// made again) until the task completes, then its data or error. A task that completes after its state was released
// or made again changes nothing. Watch and read other providers before the function's first co_await: the Ref is
// valid only until then.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoro/QCoroTask>

#include "app/state/container/container.h"

namespace tarvolen::state {
namespace detail {

template <class T>
struct FutureDef final : ProviderDef {
  using Fn = std::function<QCoro::Task<T>(Ref&, const ArgBase*)>;
  using Async = AsyncValue<T>;
  FutureDef(std::string n, Lifetime l, ChangeRule r, Fn f) : ProviderDef(std::move(n), l, r), fn(std::move(f)) {}

  struct State final : ValueState<Async> {
    State(const FutureDef& d, const ArgBase* a) : def(d), arg(a) {}

    void build(Node& node, Ref& ref, const void*) override {
      std::optional<T> previous;
      if (this->value && this->value->valueOrNull()) previous = *this->value->valueOrNull();
      std::string trace = textOf(node);
      std::weak_ptr<Liveness> live = livenessOf(node);
      try {
        QCoro::Task<T> task = def.fn(ref, arg);
        this->commit(node, Async::loading(previous));
        complete(std::move(task), live, trace, previous);  // detached: it holds only the weak liveness
      } catch (...) {
        this->commit(node, Async::error(std::current_exception(), trace, previous));
      }
    }

    static QCoro::Task<void> complete(QCoro::Task<T> task, std::weak_ptr<Liveness> weak, std::string trace,
                                      std::optional<T> previous) {
      std::optional<Async> outcome;
      try {
        outcome = Async::data(co_await std::move(task));
      } catch (...) {
        outcome = Async::error(std::current_exception(), trace, std::move(previous));
      }
      auto live = weak.lock();
      if (!live || !live->node) co_return;
      Node& node = *live->node;
      beginAssign(node);
      static_cast<State&>(stateOf(node)).commit(node, std::move(*outcome));
      endAssign(node);
    }

    const FutureDef& def;
    const ArgBase* arg;
  };

  std::unique_ptr<StateBase> makeState(const ArgBase* arg) const override {
    return std::make_unique<State>(*this, arg);
  }
  Fn fn;
};

}  // namespace detail

template <class T>
class FutureProvider : public ProviderOf<AsyncValue<T>> {
 public:
  FutureProvider(std::string name, Lifetime lifetime, std::function<QCoro::Task<T>(Ref&)> fn,
                 ChangeRule rule = ChangeRule::byValue)
      : FutureProvider(std::make_shared<detail::FutureDef<T>>(
            std::move(name), lifetime, rule,
            [fn = std::move(fn)](Ref& ref, const detail::ArgBase*) { return fn(ref); })) {}

 private:
  explicit FutureProvider(std::shared_ptr<detail::FutureDef<T>> def)
      : ProviderOf<AsyncValue<T>>(def.get(), nullptr), def_(std::move(def)) {}
  std::shared_ptr<detail::FutureDef<T>> def_;
};

template <class T, class A>
class FutureProviderFamily {
 public:
  FutureProviderFamily(std::string name, Lifetime lifetime, std::function<QCoro::Task<T>(Ref&, const A&)> fn,
                       ChangeRule rule = ChangeRule::byValue)
      : def_(std::make_shared<detail::FutureDef<T>>(
            std::move(name), lifetime, rule, [fn = std::move(fn)](Ref& ref, const detail::ArgBase* arg) {
              return fn(ref, static_cast<const detail::TypedArg<A>*>(arg)->value);
            })) {}
  ProviderOf<AsyncValue<T>> operator()(A arg) const {
    return ProviderOf<AsyncValue<T>>(def_.get(), std::make_shared<detail::TypedArg<A>>(std::move(arg)));
  }
  std::string_view name() const { return def_->name; }

 private:
  std::shared_ptr<detail::FutureDef<T>> def_;
};

}  // namespace tarvolen::state
