// The application's state container. A provider is a global declaration of one piece of state and how it is made;
// a container makes the state on first use, keeps it (or releases it once nothing watches or listens), makes it
// again when a provider it watched announces a change, and tells listeners (previous, next) about announced
// changes. All of it runs on the UI thread's event loop.
//
// Kinds: NotifierProvider (a Notifier's build step gives the state, its operations assign new states),
// Provider (derived: a function of other providers), StreamProvider and StreamNotifierProvider (stream.h) and
// FutureProvider (future_provider.h), whose states are AsyncValues. Each kind has a family form keyed by an
// argument (family_arg.h). Overrides seed a notifier's state at container creation or in a nested scope.
//
// The engine (graph, scheduling, release, scopes) lives in container.cpp; this header holds the typed layer.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/state/container/async_value.h"
#include "app/state/container/change_rule.h"
#include "app/state/container/family_arg.h"

namespace tarvolen::state {

class ProviderContainer;
class Ref;
class Subscription;
class NotifierBase;

// kept: the state lives as long as the container once made; released: it goes when the last watcher or listener
// does (auto-dispose).
enum class Lifetime { kept, released };

// Reading or assigning the state of a notifier that is no longer live, or a misuse of the container.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {

struct Node;
struct ContainerCore;

// Liveness of one made state: the node while that state stands, null once it is released or made again.
struct Liveness {
  Node* node = nullptr;
};

struct ArgBase {
  virtual ~ArgBase() = default;
  virtual bool equals(const ArgBase& other) const = 0;
  virtual std::size_t hash() const = 0;
  virtual std::string text() const = 0;
  virtual bool isTuple() const = 0;
};

template <class A>
struct TypedArg final : ArgBase {
  explicit TypedArg(A v) : value(std::move(v)) {}
  bool equals(const ArgBase& other) const override {
    auto* o = dynamic_cast<const TypedArg*>(&other);
    return o && FamilyArg<A>::equal(value, o->value);
  }
  std::size_t hash() const override { return FamilyArg<A>::hash(value); }
  std::string text() const override { return FamilyArg<A>::text(value); }
  bool isTuple() const override { return kIsTupleArg<A>; }
  A value;
};

// The typed state of one node.
struct StateBase {
  virtual ~StateBase() = default;
  // Makes the state: runs the build step, or takes `seed` (an override's initial state) instead.
  virtual void build(Node& node, Ref& ref, const void* seed) = 0;
};

struct ProviderDef {
  ProviderDef(std::string n, Lifetime l, ChangeRule r) : name(std::move(n)), lifetime(l), rule(r) {}
  virtual ~ProviderDef() = default;
  virtual std::unique_ptr<StateBase> makeState(const ArgBase* arg) const = 0;

  std::string name;
  Lifetime lifetime;
  ChangeRule rule;
};

// Projection of a watched state: tells whether the projected value changed since it was taken.
struct SelectorBase {
  virtual ~SelectorBase() = default;
  virtual bool changed(Node& source) = 0;
};

using ListenerFn = std::function<void(const void* previous, const void* next)>;

// Engine entry points for the typed layer (container.cpp).
Node& resolve(ContainerCore& from, const ProviderDef* def, const std::shared_ptr<const ArgBase>& arg);
ContainerCore& ownerOf(Node& node);
void ensureFresh(Node& node);
StateBase& stateOf(Node& node);
const ProviderDef& defOf(Node& node);
const ArgBase* argOf(Node& node);
std::string textOf(Node& node);
const std::shared_ptr<Liveness>& livenessOf(Node& node);
bool isBuilding(Node& node);
void addWatch(Node& watcher, Node& source, std::unique_ptr<SelectorBase> selector);
void noteRead(Node& node);
void onDispose(Node& node, std::function<void()> cleanup);
// A new state was assigned: tell listeners and watchers. Values are given as pointers to the typed states.
void announce(Node& node, const void* previous, const void* next);
// The state changed without values to hand to listeners (an error, or a value after an error).
void announceWithoutValues(Node& node);
// Assignments between begin and end are flushed once, at the outermost end.
void beginAssign(Node& node);
void endAssign(Node& node);
Subscription addListener(Node& node, ListenerFn fn);
void invalidate(Node& node);
// Every made member of a family (all its arguments) in `core` and the cores above it.
void invalidateFamily(ContainerCore& core, const ProviderDef* def);
// An error inside a listener or a detached task: logged, never rethrown into the loop.
void reportError(std::string_view where, std::exception_ptr error);

// A read from outside the build steps running now (a listener, a page's getter): a state those steps are making
// gives the value it had, where a build step that reaches its own provider is a dependency cycle.
class OutsideRead {
 public:
  explicit OutsideRead(ContainerCore& core);
  ~OutsideRead();
  OutsideRead(const OutsideRead&) = delete;
  OutsideRead& operator=(const OutsideRead&) = delete;

 private:
  ContainerCore& core_;
  std::uint64_t saved_;
};

template <class S>
struct ValueState;
// Attaches a fresh notifier to the state it is made for (and its family argument).
struct NotifierAccess;

}  // namespace detail

// A provider as code refers to it: its declaration, and for a family member its argument. Two providers are the
// same when both are.
class ProviderBase {
 public:
  std::string_view name() const { return def_->name; }
  Lifetime lifetime() const { return def_->lifetime; }
  // The name, or for a family member the name followed by the argument in parentheses ("profileProvider(7)").
  std::string toString() const;
  const detail::ProviderDef* def() const { return def_; }
  const std::shared_ptr<const detail::ArgBase>& arg() const { return arg_; }
  friend bool operator==(const ProviderBase& a, const ProviderBase& b);
  std::size_t hash() const;

 protected:
  ProviderBase(const detail::ProviderDef* def, std::shared_ptr<const detail::ArgBase> arg)
      : def_(def), arg_(std::move(arg)) {}

 private:
  const detail::ProviderDef* def_;
  std::shared_ptr<const detail::ArgBase> arg_;
};

template <class S, class R>
struct Selection;

// A provider whose state reads as S.
template <class S>
class ProviderOf : public ProviderBase {
 public:
  using State = S;
  ProviderOf(const detail::ProviderDef* def, std::shared_ptr<const detail::ArgBase> arg)
      : ProviderBase(def, std::move(arg)) {}

  // A projection: watchers re-run only when the projected value changes (value rule).
  template <class F>
  Selection<S, std::decay_t<std::invoke_result_t<F, const S&>>> select(F fn) const {
    return {*this, std::move(fn)};
  }
};

template <class S, class R>
struct Selection {
  ProviderOf<S> source;
  std::function<R(const S&)> fn;
};

// Seeds a notifier provider's state instead of its build step, in the container or scope that holds it.
struct Override {
  const detail::ProviderDef* def;
  std::shared_ptr<const detail::ArgBase> arg;
  std::shared_ptr<const void> seed;
};

// A listener's registration; the listener goes with it (destroyed or closed).
class [[nodiscard]] Subscription {
 public:
  struct Entry {
    detail::ListenerFn fn;
    std::weak_ptr<detail::Liveness> node;  // the node for its whole life (null once it is released)
    bool active = true;
  };

  Subscription() = default;
  explicit Subscription(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  Subscription(Subscription&& o) noexcept : entry_(std::move(o.entry_)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      close();
      entry_ = std::move(o.entry_);
    }
    return *this;
  }
  ~Subscription() { close(); }
  void close();
  bool isActive() const { return entry_ && entry_->active; }

 private:
  std::shared_ptr<Entry> entry_;
};

// Handed to build steps and derived functions; also what a live notifier uses.
class Ref {
 public:
  explicit Ref(detail::Node& node) : node_(&node) {}

  // The state, and re-making of this state whenever it announces a change.
  template <class S>
  S watch(const ProviderOf<S>& p);
  template <class S, class R>
  R watch(const Selection<S, R>& s);
  // The state once, without subscribing.
  template <class S>
  S read(const ProviderOf<S>& p);
  // A listener that lasts until this state is released or made again.
  template <class S>
  void listen(const ProviderOf<S>& p, std::function<void(const S&, const S&)> fn);
  template <class P>
  auto notifier(const P& p) -> decltype(p.notifierOf(std::declval<detail::Node&>()));
  // Runs when this state is released or made again.
  void onDispose(std::function<void()> cleanup) { detail::onDispose(*node_, std::move(cleanup)); }
  // Makes the provider's state again on next use (its watchers re-run).
  void invalidate(const ProviderBase& p);
  // The same for every member of a family made so far.
  template <class F>
  void invalidateFamily(const F& family) {
    detail::invalidateFamily(detail::ownerOf(*node_), family.def());
  }
  detail::ContainerCore& core() const { return detail::ownerOf(*node_); }
  detail::Node& node() const { return *node_; }

 private:
  detail::Node& source(const ProviderBase& p) {
    return detail::resolve(detail::ownerOf(*node_), p.def(), p.arg());
  }
  detail::Node* node_;
};

namespace detail {

// The part of a typed state every kind shares: the value or the error, and announcing a new value.
template <class S>
struct ValueState : StateBase {
  std::optional<S> value;
  std::exception_ptr error;
  bool made = false;

  const S& get() const {
    if (error) std::rethrow_exception(error);
    if (!value) throw StateError("the state is read before its build step has finished");
    return *value;
  }

  // A new state from a build or an assignment; announced when it differs by the provider's rule.
  void commit(Node& node, S next, const void* sameObject = nullptr) {
    if (value && !error) {
      if (sameObject == &*value || sameState(defOf(node).rule, *value, next)) {
        if (sameObject != &*value) value = std::move(next);
        return;
      }
      S previous = std::move(*value);
      value = std::move(next);
      S current = *value;  // listeners get copies: one of them may assign again
      announce(node, &previous, &current);
      return;
    }
    const bool wasMade = made;
    made = true;
    error = nullptr;
    value = std::move(next);
    if (wasMade) announceWithoutValues(node);
  }

  void fail(Node& node, std::exception_ptr e) {
    const bool wasMade = made;
    made = true;
    value.reset();
    error = std::move(e);
    if (wasMade) announceWithoutValues(node);
  }
};

template <class S, class R>
struct TypedSelector final : SelectorBase {
  TypedSelector(std::function<R(const S&)> f, R v) : fn(std::move(f)), last(std::move(v)) {}
  bool changed(Node& source) override {
    auto& st = static_cast<ValueState<S>&>(stateOf(source));
    if (st.error) return true;
    R next = fn(*st.value);
    if (SameState<R>::same(last, next)) return false;
    last = std::move(next);
    return true;
  }
  std::function<R(const S&)> fn;
  R last;
};

template <class S>
const S& readState(Node& node) {
  ensureFresh(node);
  return static_cast<ValueState<S>&>(stateOf(node)).get();
}

}  // namespace detail

template <class S>
S Ref::watch(const ProviderOf<S>& p) {
  detail::Node& src = source(p);
  detail::ensureFresh(src);
  detail::addWatch(*node_, src, nullptr);
  return static_cast<detail::ValueState<S>&>(detail::stateOf(src)).get();
}

template <class S, class R>
R Ref::watch(const Selection<S, R>& s) {
  detail::Node& src = source(s.source);
  detail::ensureFresh(src);
  R projected = s.fn(static_cast<detail::ValueState<S>&>(detail::stateOf(src)).get());
  detail::addWatch(*node_, src, std::make_unique<detail::TypedSelector<S, R>>(s.fn, projected));
  return projected;
}

template <class S>
S Ref::read(const ProviderOf<S>& p) {
  detail::Node& src = source(p);
  S out = detail::readState<S>(src);
  detail::noteRead(src);
  return out;
}

template <class S>
void Ref::listen(const ProviderOf<S>& p, std::function<void(const S&, const S&)> fn) {
  detail::Node& src = source(p);
  detail::ensureFresh(src);
  auto sub = std::make_shared<Subscription>(detail::addListener(
      src, [fn = std::move(fn)](const void* a, const void* b) { fn(*static_cast<const S*>(a), *static_cast<const S*>(b)); }));
  onDispose([sub] { sub->close(); });
}

template <class P>
auto Ref::notifier(const P& p) -> decltype(p.notifierOf(std::declval<detail::Node&>())) {
  detail::Node& src = source(p);
  auto out = p.notifierOf(src);
  detail::noteRead(src);
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Notifiers.

// What every notifier shares: liveness and the Ref of the state it was made for.
class NotifierBase : public std::enable_shared_from_this<NotifierBase> {
 public:
  NotifierBase() = default;
  NotifierBase(const NotifierBase&) = delete;
  NotifierBase& operator=(const NotifierBase&) = delete;
  virtual ~NotifierBase() = default;

  // True while the provider's state is the one this notifier was made for (not released, not made again).
  bool isLive() const { return live_ && live_->node != nullptr; }
  // The Ref of the live state; fails when the notifier is no longer live.
  Ref ref() const { return Ref(liveNode()); }

 protected:
  // A strong handle for operations that run late (after a wait): they check isLive() before touching state.
  template <class Self>
  std::shared_ptr<Self> self(Self* me) {
    return std::static_pointer_cast<Self>(me->shared_from_this());
  }
  detail::Node& liveNode() const {
    if (!isLive()) throw StateError("the notifier is no longer live");
    return *live_->node;
  }

 private:
  friend struct detail::NotifierAccess;
  std::shared_ptr<detail::Liveness> live_;
};

// A notifier whose state is T. Subclasses give `T build(Ref&)` and their operations.
template <class T>
class Notifier : public NotifierBase {
 public:
  using State = T;

  virtual T build(Ref& ref) = 0;

  // The current state; fails when the notifier is no longer live.
  const T& state() const { return static_cast<detail::ValueState<T>&>(detail::stateOf(liveNode())).get(); }
  // Assigns a new state (announced by the provider's change rule). Assigning the held state itself is no change.
  void setState(const T& next) { assign(T(next), &next); }
  void setState(T&& next) { assign(std::move(next), nullptr); }
  // Assigns transform(state) unless it equals the state by value.
  template <class F>
  bool updateStateIfChanged(F&& transform) {
    T next = transform(state());
    if (next == state()) return false;
    setState(std::move(next));
    return true;
  }
  // Counters: state + 1, returning the value before.
  T incrementCounterState()
    requires std::is_integral_v<T>
  {
    T before = state();
    setState(before + 1);
    return before;
  }

 private:
  void assign(T next, const void* sameObject) {
    detail::Node& node = liveNode();
    detail::beginAssign(node);
    static_cast<detail::ValueState<T>&>(detail::stateOf(node)).commit(node, std::move(next), sameObject);
    detail::endAssign(node);
  }
};

// The argument of a family's notifier: taken from its member before its build step first runs.
template <class A>
class WithFamilyArg {
 public:
  using Arg = A;
  const A& arg() const { return *arg_; }

 private:
  friend struct detail::NotifierAccess;
  std::optional<A> arg_;
};

template <class T, class A>
class FamilyNotifier : public Notifier<T>, public WithFamilyArg<A> {};

namespace detail {

struct NotifierAccess {
  template <class N>
  static void attach(N& notifier, Node& node, const ArgBase* arg) {
    notifier.live_ = livenessOf(node);
    if constexpr (requires { typename N::Arg; })
      notifier.arg_ = static_cast<const TypedArg<typename N::Arg>*>(arg)->value;
  }
};

template <class N>
struct NotifierNodeState final : ValueState<typename N::State> {
  using T = typename N::State;
  explicit NotifierNodeState(const ArgBase* a) : arg(a) {}

  void build(Node& node, Ref& ref, const void* seed) override {
    auto fresh = std::make_shared<N>();
    NotifierAccess::attach(*fresh, node, arg);
    notifier = fresh;
    try {
      this->commit(node, seed ? T(*static_cast<const T*>(seed)) : fresh->build(ref));
    } catch (...) {
      this->fail(node, std::current_exception());
    }
  }

  const ArgBase* arg;
  std::shared_ptr<N> notifier;
};

template <class N>
struct NotifierDef final : ProviderDef {
  using ProviderDef::ProviderDef;
  std::unique_ptr<StateBase> makeState(const ArgBase* arg) const override {
    return std::make_unique<NotifierNodeState<N>>(arg);
  }
};

}  // namespace detail

// A notifier provider or family member: its state, its notifier and seeding overrides.
template <class N>
class NotifierProviderOf : public ProviderOf<typename N::State> {
 public:
  using ProviderOf<typename N::State>::ProviderOf;

  Override overrideWithState(typename N::State seed) const {
    return Override{this->def(), this->arg(), std::make_shared<const typename N::State>(std::move(seed))};
  }
  std::shared_ptr<N> notifierOf(detail::Node& node) const {
    detail::ensureFresh(node);
    auto& st = static_cast<detail::NotifierNodeState<N>&>(detail::stateOf(node));
    if (st.error) std::rethrow_exception(st.error);
    return st.notifier;
  }
};

template <class N>
class NotifierProvider : public NotifierProviderOf<N> {
 public:
  NotifierProvider(std::string name, Lifetime lifetime, ChangeRule rule = ChangeRule::byValue)
      : NotifierProvider(std::make_shared<detail::NotifierDef<N>>(std::move(name), lifetime, rule)) {}

 private:
  explicit NotifierProvider(std::shared_ptr<detail::NotifierDef<N>> def)
      : NotifierProviderOf<N>(def.get(), nullptr), def_(std::move(def)) {}
  std::shared_ptr<detail::NotifierDef<N>> def_;
};

template <class N>
class NotifierFamily {
 public:
  using Arg = typename N::Arg;
  NotifierFamily(std::string name, Lifetime lifetime, ChangeRule rule = ChangeRule::byValue)
      : def_(std::make_shared<detail::NotifierDef<N>>(std::move(name), lifetime, rule)) {}
  NotifierProviderOf<N> operator()(Arg arg) const {
    return NotifierProviderOf<N>(def_.get(), std::make_shared<detail::TypedArg<Arg>>(std::move(arg)));
  }
  std::string_view name() const { return def_->name; }
  const detail::ProviderDef* def() const { return def_.get(); }

 private:
  std::shared_ptr<detail::NotifierDef<N>> def_;
};

// ---------------------------------------------------------------------------------------------------------------
// Derived providers.

namespace detail {

template <class T>
struct DerivedDef final : ProviderDef {
  using Fn = std::function<T(Ref&, const ArgBase*)>;
  DerivedDef(std::string n, Lifetime l, ChangeRule r, Fn f) : ProviderDef(std::move(n), l, r), fn(std::move(f)) {}

  struct State final : ValueState<T> {
    explicit State(const DerivedDef& d, const ArgBase* a) : def(d), arg(a) {}
    void build(Node& node, Ref& ref, const void*) override {
      try {
        this->commit(node, def.fn(ref, arg));
      } catch (...) {
        this->fail(node, std::current_exception());
      }
    }
    const DerivedDef& def;
    const ArgBase* arg;
  };
  std::unique_ptr<StateBase> makeState(const ArgBase* arg) const override {
    return std::make_unique<State>(*this, arg);
  }
  Fn fn;
};

}  // namespace detail

template <class T>
class Provider : public ProviderOf<T> {
 public:
  Provider(std::string name, Lifetime lifetime, std::function<T(Ref&)> fn, ChangeRule rule = ChangeRule::byValue)
      : Provider(std::make_shared<detail::DerivedDef<T>>(
            std::move(name), lifetime, rule,
            [fn = std::move(fn)](Ref& ref, const detail::ArgBase*) { return fn(ref); })) {}

 private:
  explicit Provider(std::shared_ptr<detail::DerivedDef<T>> def)
      : ProviderOf<T>(def.get(), nullptr), def_(std::move(def)) {}
  std::shared_ptr<detail::DerivedDef<T>> def_;
};

template <class T, class A>
class ProviderFamily {
 public:
  ProviderFamily(std::string name, Lifetime lifetime, std::function<T(Ref&, const A&)> fn,
                 ChangeRule rule = ChangeRule::byValue)
      : def_(std::make_shared<detail::DerivedDef<T>>(
            std::move(name), lifetime, rule, [fn = std::move(fn)](Ref& ref, const detail::ArgBase* arg) {
              return fn(ref, static_cast<const detail::TypedArg<A>*>(arg)->value);
            })) {}
  ProviderOf<T> operator()(A arg) const {
    return ProviderOf<T>(def_.get(), std::make_shared<detail::TypedArg<A>>(std::move(arg)));
  }
  std::string_view name() const { return def_->name; }
  const detail::ProviderDef* def() const { return def_.get(); }

 private:
  std::shared_ptr<detail::DerivedDef<T>> def_;
};

// ---------------------------------------------------------------------------------------------------------------
// The container.

class ProviderContainer {
 public:
  // The root container (no parent), or a nested scope whose overrides hold for it alone; everything it does not
  // override resolves in its parent. A scope ends before its parent.
  explicit ProviderContainer(std::vector<Override> overrides = {}, ProviderContainer* parent = nullptr);
  ~ProviderContainer();
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;

  template <class S>
  S read(const ProviderOf<S>& p) {
    detail::OutsideRead outside(*core_);
    detail::Node& n = node(p);
    S out = detail::readState<S>(n);
    detail::noteRead(n);
    return out;
  }
  template <class S, class R>
  R read(const Selection<S, R>& s) {
    return s.fn(read(s.source));
  }
  template <class P>
  auto notifier(const P& p) -> decltype(p.notifierOf(std::declval<detail::Node&>())) {
    detail::OutsideRead outside(*core_);
    detail::Node& n = node(p);
    auto out = p.notifierOf(n);
    detail::noteRead(n);
    return out;
  }
  // `fn(previous, next)` on every announced change, until the subscription ends.
  template <class S>
  Subscription listen(const ProviderOf<S>& p, std::function<void(const S&, const S&)> fn) {
    detail::OutsideRead outside(*core_);
    detail::Node& n = node(p);
    detail::ensureFresh(n);
    return detail::addListener(n, [fn = std::move(fn)](const void* a, const void* b) {
      fn(*static_cast<const S*>(a), *static_cast<const S*>(b));
    });
  }
  template <class S, class R>
  Subscription listen(const Selection<S, R>& s, std::function<void(const R&, const R&)> fn) {
    detail::OutsideRead outside(*core_);
    detail::Node& n = node(s.source);
    detail::ensureFresh(n);
    auto last = std::make_shared<R>(s.fn(static_cast<detail::ValueState<S>&>(detail::stateOf(n)).get()));
    return detail::addListener(n, [fn = std::move(fn), sel = s.fn, last](const void*, const void* b) {
      R next = sel(*static_cast<const S*>(b));
      if (SameState<R>::same(*last, next)) return;
      R previous = std::exchange(*last, next);
      fn(previous, next);
    });
  }
  // The state is made again on next use; its watchers re-run.
  void invalidate(const ProviderBase& p);
  template <class F>
  void invalidateFamily(const F& family) {
    detail::invalidateFamily(*core_, family.def());
  }
  // Whether this container (or the scope's parent chain) holds a made state of the provider.
  bool holds(const ProviderBase& p) const;
  // How often the held state of the provider was made (built or re-made); 0 when none is held. For diagnostics.
  std::uint64_t timesMade(const ProviderBase& p) const;

  detail::ContainerCore& core() const { return *core_; }

 private:
  detail::Node& node(const ProviderBase& p) { return detail::resolve(*core_, p.def(), p.arg()); }
  std::shared_ptr<detail::ContainerCore> core_;
};

}  // namespace tarvolen::state
