// Stream providers: the state is an AsyncValue, loading (with the previous data when made again) until the stream's
// first event; every event becomes the data, every stream error the error carrying the previous data. The stream's
// subscription ends when the state is released or made again; an event arriving after that is dropped.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/state/container/container.h"

namespace tarvolen::state {

// A source of events. Starting it hands over the two sinks and gives back the function that ends it.
template <class T>
class Stream {
 public:
  using Sink = std::function<void(T)>;
  using ErrorSink = std::function<void(std::exception_ptr)>;
  using Start = std::function<std::function<void()>(Sink, ErrorSink)>;

  explicit Stream(Start start) : start_(std::move(start)) {}
  std::function<void()> start(Sink sink, ErrorSink errors) const { return start_(std::move(sink), std::move(errors)); }

 private:
  Start start_;
};

namespace detail {

// Shared by the plain stream providers and the stream notifiers: start runs one build, and deliver
// brings in the events of the stream that build started. Events sent before start returns are
// gathered in pending; later ones are committed one by one.
template <class T>
struct StreamState : ValueState<AsyncValue<T>> {
  using Async = AsyncValue<T>;

  void start(Node& node, Ref& ref, const std::function<Stream<T>(Ref&)>& make) {
    std::optional<T> previous;
    // Copied before the commit at the end replaces it, so a rebuild can still show the old data
    // while loading or after failing.
    if (this->value && this->value->valueOrNull()) previous = *this->value->valueOrNull();
    std::string trace = textOf(node);
    pending = Async::loading(previous);
    inBuild = true;
    try {
      Stream<T> stream = make(ref);
      std::weak_ptr<Liveness> live = livenessOf(node);
      // Both sinks hold only the weak liveness, so a stream that keeps them too long neither
      // prolongs the node's life nor reaches a released one.
      auto cancel = stream.start([live](T v) { deliver(live, [&](const Async*) { return Async::data(std::move(v)); }); },
                                 [live, trace](std::exception_ptr e) {
                                   deliver(live, [&](const Async* current) {
                                     std::optional<T> carried;
                                     // The data is taken from the state at the moment of the
                                     // error, not from the build's start: after events 1 and 2, an
                                     // error carries 2.
                                     if (current && current->valueOrNull()) carried = *current->valueOrNull();
                                     return Async::error(e, trace, std::move(carried));
                                   });
                                 });
      // Disposal ends the subscription; a stream with nothing to end may give an empty function,
      // and then nothing is registered.
      if (cancel) ref.onDispose(std::move(cancel));
    } catch (...) {
      // A throw from make or from the stream's start also overrides any event already gathered in
      // pending.
      pending = Async::error(std::current_exception(), trace, previous);
    }
    // Cleared before the commit: while it is set, deliver only fills pending, which nothing would
    // commit until the next build.
    inBuild = false;
    this->commit(node, std::move(pending));
  }

  template <class F>
  static void deliver(const std::weak_ptr<Liveness>& weak, F&& make) {
    auto live = weak.lock();
    if (!live || !live->node) return;
    Node& node = *live->node;
    auto& st = static_cast<StreamState&>(stateOf(node));
    // The build commits once at its end, so events sent from inside the stream's start overwrite
    // one another: for 1, 2, 3 the only commit is data 3.
    if (st.inBuild) {
      st.pending = make(&st.pending);
      return;
    }
    Async next = make(st.value ? &*st.value : nullptr);
    // An event handled here arrives outside the build, so its commit is framed as an assignment,
    // which the commit in start is not.
    beginAssign(node);
    st.commit(node, std::move(next));
    endAssign(node);
  }

  Async pending;
  bool inBuild = false;
};

template <class T>
struct StreamDef final : ProviderDef {
  using Fn = std::function<Stream<T>(Ref&, const ArgBase*)>;
  StreamDef(std::string n, Lifetime l, ChangeRule r, Fn f) : ProviderDef(std::move(n), l, r), fn(std::move(f)) {}

  struct State final : StreamState<T> {
    State(const StreamDef& d, const ArgBase* a) : def(d), arg(a) {}
    void build(Node& node, Ref& ref, const void*) override {
      this->start(node, ref, [this](Ref& r) { return def.fn(r, arg); });
    }
    // A plain reference: the definition must outlive each state made from it.
    const StreamDef& def;
    const ArgBase* arg;
  };
  std::unique_ptr<StateBase> makeState(const ArgBase* arg) const override {
    return std::make_unique<State>(*this, arg);
  }
  Fn fn;
};

}  // namespace detail

template <class T>
class StreamProvider : public ProviderOf<AsyncValue<T>> {
 public:
  StreamProvider(std::string name, Lifetime lifetime, std::function<Stream<T>(Ref&)> fn,
                 ChangeRule rule = ChangeRule::byValue)
      : StreamProvider(std::make_shared<detail::StreamDef<T>>(
            std::move(name), lifetime, rule,
            [fn = std::move(fn)](Ref& ref, const detail::ArgBase*) { return fn(ref); })) {}

 private:
  explicit StreamProvider(std::shared_ptr<detail::StreamDef<T>> def)
      : ProviderOf<AsyncValue<T>>(def.get(), nullptr), def_(std::move(def)) {}
  std::shared_ptr<detail::StreamDef<T>> def_;
};

template <class T, class A>
class StreamProviderFamily {
 public:
  StreamProviderFamily(std::string name, Lifetime lifetime, std::function<Stream<T>(Ref&, const A&)> fn,
                       ChangeRule rule = ChangeRule::byValue)
      : def_(std::make_shared<detail::StreamDef<T>>(
            std::move(name), lifetime, rule, [fn = std::move(fn)](Ref& ref, const detail::ArgBase* arg) {
              // The cast is unchecked and relies on operator() below, which wraps the argument as
              // TypedArg<A>.
              return fn(ref, static_cast<const detail::TypedArg<A>*>(arg)->value);
            })) {}
  ProviderOf<AsyncValue<T>> operator()(A arg) const {
    // The provider gets a bare pointer to the definition, so the family must outlive the providers
    // it hands out.
    return ProviderOf<AsyncValue<T>>(def_.get(), std::make_shared<detail::TypedArg<A>>(std::move(arg)));
  }
  std::string_view name() const { return def_->name; }

 private:
  std::shared_ptr<detail::StreamDef<T>> def_;
};

// A notifier whose build step gives a stream; its operations may assign states between events.
template <class T>
class StreamNotifier : public Notifier<AsyncValue<T>> {
 public:
  using Value = T;
  // Not used: the stream notifier's build step is streamBuild.
  AsyncValue<T> build(Ref&) final { return {}; }
  // Called on a notifier made for this build and already attached; a seeded build skips it.
  virtual Stream<T> streamBuild(Ref& ref) = 0;
};

template <class T, class A>
class StreamFamilyNotifier : public StreamNotifier<T>, public WithFamilyArg<A> {};

namespace detail {

template <class N>
struct StreamNotifierNodeState final : StreamState<typename N::Value> {
  explicit StreamNotifierNodeState(const ArgBase* a) : arg(a) {}
  void build(Node& node, Ref& ref, const void* seed) override {
    // Each build makes a new notifier, so fields kept in the old one do not carry over, while the
    // node's previous data does.
    auto fresh = std::make_shared<N>();
    NotifierAccess::attach(*fresh, node, arg);
    notifier = fresh;
    // A seed is committed as it stands and no stream is started. It must point to an AsyncValue of
    // the notifier's Value, as the cast from void cannot check it.
    if (seed) {
      this->commit(node, *static_cast<const AsyncValue<typename N::Value>*>(seed));
      return;
    }
    this->start(node, ref, [fresh](Ref& r) { return fresh->streamBuild(r); });
  }
  const ArgBase* arg;
  std::shared_ptr<N> notifier;
};

template <class N>
struct StreamNotifierDef final : ProviderDef {
  using ProviderDef::ProviderDef;
  std::unique_ptr<StateBase> makeState(const ArgBase* arg) const override {
    return std::make_unique<StreamNotifierNodeState<N>>(arg);
  }
};

}  // namespace detail

template <class N>
class StreamNotifierProviderOf : public ProviderOf<AsyncValue<typename N::Value>> {
 public:
  using ProviderOf<AsyncValue<typename N::Value>>::ProviderOf;
  std::shared_ptr<N> notifierOf(detail::Node& node) const {
    // The build is what creates the notifier, so the node is brought up to date first; otherwise
    // the pointer could be null or belong to an earlier build.
    detail::ensureFresh(node);
    return static_cast<detail::StreamNotifierNodeState<N>&>(detail::stateOf(node)).notifier;
  }
};

template <class N>
class StreamNotifierProvider : public StreamNotifierProviderOf<N> {
 public:
  StreamNotifierProvider(std::string name, Lifetime lifetime, ChangeRule rule = ChangeRule::byValue)
      : StreamNotifierProvider(std::make_shared<detail::StreamNotifierDef<N>>(std::move(name), lifetime, rule)) {}

 private:
  explicit StreamNotifierProvider(std::shared_ptr<detail::StreamNotifierDef<N>> def)
      : StreamNotifierProviderOf<N>(def.get(), nullptr), def_(std::move(def)) {}
  std::shared_ptr<detail::StreamNotifierDef<N>> def_;
};

template <class N>
class StreamNotifierFamily {
 public:
  using Arg = typename N::Arg;
  StreamNotifierFamily(std::string name, Lifetime lifetime, ChangeRule rule = ChangeRule::byValue)
      : def_(std::make_shared<detail::StreamNotifierDef<N>>(std::move(name), lifetime, rule)) {}
  StreamNotifierProviderOf<N> operator()(Arg arg) const {
    return StreamNotifierProviderOf<N>(def_.get(), std::make_shared<detail::TypedArg<Arg>>(std::move(arg)));
  }
  std::string_view name() const { return def_->name; }

 private:
  // Owns the definition that the providers from operator() point to.
  std::shared_ptr<detail::StreamNotifierDef<N>> def_;
};

}  // namespace tarvolen::state
