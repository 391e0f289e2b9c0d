// The container's engine. Changes are pushed as marks and values are pulled: an announced change marks the states
// that watch it, and their watchers in turn, as possibly stale; a stale state is made again only when it is read or
// when it has listeners (then at once, before the assignment returns), and only if a state it watched really
// announced a change since (or its projection of it changed). So a diamond of watchers runs each state once, and a
// state nobody uses costs nothing until it is used. Releasing unused states waits for the event loop, so that a
// state read once and used at once is not made twice.
#include "app/state/container/container.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <QObject>
#include <QString>

#include "app/state/logger/app_logger.h"

namespace tarvolen::state {
namespace detail {

// One watch. `seen` is the source's version last taken into account. When a selector is given, a
// newer version counts as a change only if the selector's projection changed too.
struct Edge {
  Node* source = nullptr;
  std::uint64_t seen = 0;
  std::unique_ptr<SelectorBase> selector;
};

// One state in one container. It starts `unbuilt`; `clean` may be read as it is, `check` means
// something it watches, directly or further up, may have changed, and `dirty` means it must be
// built again. Edges hold raw Node pointers, so a node is taken out of its sources' `dependents`
// before it is destroyed.
struct Node {
  enum class Status { unbuilt, clean, check, dirty };

  ContainerCore* owner = nullptr;
  const ProviderDef* def = nullptr;
  std::shared_ptr<const ArgBase> arg;
  std::shared_ptr<const void> seed;
  std::unique_ptr<StateBase> state;
  Status status = Status::unbuilt;
  bool building = false;
  std::uint64_t buildPass = 0;  // the pass of reads its current build step runs in
  bool disposeQueued = false;
  // Counts announcements, not builds: a rebuild that announces nothing leaves it alone, and
  // watchers comparing it with their `seen` then stay as they are.
  std::uint64_t version = 0;
  // Counts build runs, including those that throw.
  std::uint64_t made = 0;
  std::vector<Edge> deps;
  std::vector<Node*> dependents;  // one entry per watching edge
  std::vector<std::shared_ptr<Subscription::Entry>> listeners;
  // Run and emptied before the next build and when the node is released.
  std::vector<std::function<void()>> cleanups;
  std::shared_ptr<Liveness> live;    // the state made last
  std::shared_ptr<Liveness> handle;  // the node itself

  bool observed() const { return !dependents.empty() || !listeners.empty(); }
};

struct Key {
  const ProviderDef* def;
  std::shared_ptr<const ArgBase> arg;
};
// Providers are told apart by the address of their definition, arguments by their value, so two
// equal arguments lead to one node.
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h = std::hash<const void*>{}(k.def);
    if (k.arg) h ^= k.arg->hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
struct KeyEq {
  bool operator()(const Key& a, const Key& b) const {
    if (a.def != b.def) return false;
    if (!a.arg || !b.arg) return !a.arg && !b.arg;
    return a.arg->equals(*b.arg);
  }
};

// Shared by a root container and its scopes: one flush queue, one release queue, one posting context.
struct Scheduler {
  // Nodes with listeners that wait for a flush. The handles are weak, and their `node` is nulled
  // on release, so an entry may outlive its node.
  std::deque<std::weak_ptr<Liveness>> pending;
  bool flushing = false;
  // Assignments now open; only the outermost one flushes.
  int depth = 0;
  std::vector<std::weak_ptr<Liveness>> releases;
  bool releasePosted = false;
  // Reads nest in passes: each read from outside the running build steps opens one, and a build step runs in the
  // pass that asked for it. Meeting a building state in its own pass is a cycle; in another, a re-entry.
  std::uint64_t pass = 0;
  // The last pass number given out. It only grows, so no two passes share a number, while `pass`
  // goes back to the outer one when a pass ends.
  std::uint64_t passes = 0;
  // A cycle throws each time it is met but is logged once per provider definition.
  std::unordered_set<const ProviderDef*> cyclesReported;
  QObject context;
};

struct ContainerCore {
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<ContainerCore> parent;
  // Raw pointers: a scope keeps its parent alive, not the other way round, and takes itself out of
  // this list when it is disposed.
  std::vector<ContainerCore*> children;
  std::unordered_map<Key, std::unique_ptr<Node>, KeyHash, KeyEq> nodes;
  std::unordered_map<Key, Override, KeyHash, KeyEq> overrides;
  bool disposed = false;
};

namespace {

void runDisposals(Scheduler& s);

// A pass of its own for the duration of the scope.
struct Pass {
  explicit Pass(Scheduler& s) : scheduler(s), saved(s.pass) { s.pass = ++s.passes; }
  ~Pass() { scheduler.pass = saved; }
  Scheduler& scheduler;
  std::uint64_t saved;
};

// Brings the queued nodes up to date. A nested call returns at once, because the outer loop also
// takes whatever is queued while it runs. An error is logged and the loop goes on, so one failing
// state does not hold up the rest.
void flush(Scheduler& s) {
  if (s.flushing) return;
  Pass pass(s);
  s.flushing = true;
  while (!s.pending.empty()) {
    auto h = s.pending.front().lock();
    s.pending.pop_front();
    if (!h || !h->node) continue;
    try {
      ensureFresh(*h->node);
    } catch (...) {
      reportError(textOf(*h->node), std::current_exception());
    }
  }
  s.flushing = false;
}

// Queues an unobserved node for release, at most once at a time. One posted event serves the whole
// queue, and it holds the scheduler weakly so as not to keep it alive.
void scheduleRelease(Node& n) {
  if (n.disposeQueued || n.def->lifetime != Lifetime::released || n.observed()) return;
  auto& s = *n.owner->scheduler;
  n.disposeQueued = true;
  s.releases.push_back(n.handle);
  if (s.releasePosted) return;
  s.releasePosted = true;
  std::weak_ptr<Scheduler> weak = n.owner->scheduler;
  QMetaObject::invokeMethod(
      &s.context,
      [weak] {
        if (auto sp = weak.lock()) runDisposals(*sp);
      },
      Qt::QueuedConnection);
}

// Removes one entry only. A watcher that watches the source twice, or is between its old and new
// watches during a rebuild, keeps its other entry, and the source stays observed.
void unlinkDependent(Node& source, Node& dependent) {
  auto it = std::find(source.dependents.begin(), source.dependents.end(), &dependent);
  if (it != source.dependents.end()) source.dependents.erase(it);
  scheduleRelease(source);
}

void runCleanups(Node& n) {
  // Taken out first, so a clean-up that registers another does not change the list being walked;
  // the new one waits for the next run.
  auto cleanups = std::move(n.cleanups);
  n.cleanups.clear();
  for (auto& c : cleanups) {
    try {
      c();
    } catch (...) {
      reportError(textOf(n), std::current_exception());
    }
  }
}

// Whoever still holds the Liveness of the previous build now finds null, while `handle` goes on
// pointing to the node.
void endLife(Node& n) {
  if (n.live) n.live->node = nullptr;
}

void markCheck(Node& n) {
  // Stops at nodes already marked, since their watchers were marked with them. If B and C watch A
  // and D watches both, D is marked and queued through B, and the visit through C ends here.
  if (n.status != Node::Status::clean) return;
  n.status = Node::Status::check;
  if (!n.listeners.empty()) n.owner->scheduler->pending.push_back(n.handle);
  for (Node* d : std::vector<Node*>(n.dependents)) markCheck(*d);
}

void markDependents(Node& n) {
  for (Node* d : std::vector<Node*>(n.dependents)) markCheck(*d);
}

void rebuild(Node& n) {
  n.status = Node::Status::clean;  // marks made during the build stand
  ++n.made;
  runCleanups(n);
  endLife(n);
  n.live = std::make_shared<Liveness>(Liveness{&n});
  // The old watches are set aside and undone only after the build has added the new ones. A source
  // watched both before and after thus never becomes unobserved in between and is not queued for
  // release.
  std::vector<Edge> old = std::move(n.deps);
  n.deps.clear();
  n.building = true;
  n.buildPass = n.owner->scheduler->pass;
  Ref ref(n);
  try {
    n.state->build(n, ref, n.seed.get());
  } catch (...) {
    n.building = false;
    for (auto& e : old) unlinkDependent(*e.source, n);
    throw;
  }
  n.building = false;
  for (auto& e : old) unlinkDependent(*e.source, n);
}

// Releases one state: clean-ups, liveness, its watches; the node goes from its container.
void disposeNode(Node& n) {
  runCleanups(n);
  endLife(n);
  std::vector<Edge> deps = std::move(n.deps);
  n.deps.clear();
  for (auto& e : deps) unlinkDependent(*e.source, n);
  // Nulled before the erase, so queue entries and subscriptions that still hold the handle see
  // that the node is gone.
  for (auto& l : n.listeners) l->active = false;
  n.handle->node = nullptr;
  ContainerCore* owner = n.owner;
  // Destroys `n`, which must not be touched afterwards. The key holds its own share of the
  // argument, and `owner` was copied out for the same reason.
  owner->nodes.erase(Key{n.def, n.arg});
}

void runDisposals(Scheduler& s) {
  s.releasePosted = false;
  // Releasing a node may leave its sources unobserved; they join this queue and go in the same
  // loop. With C watching B and B watching A, releasing C can take B and then A.
  while (!s.releases.empty()) {
    auto h = s.releases.back().lock();
    s.releases.pop_back();
    if (!h || !h->node) continue;
    Node& n = *h->node;
    n.disposeQueued = false;
    // Checked again because a watcher or listener may have come since the node was queued.
    if (n.def->lifetime == Lifetime::released && !n.observed() && !n.building) disposeNode(n);
  }
}

const Override* findOverride(const ContainerCore& c, const Key& key) {
  auto it = c.overrides.find(key);
  return it == c.overrides.end() ? nullptr : &it->second;
}

void disposeCore(ContainerCore& core) {
  if (core.disposed) return;
  // Scopes go first, as their nodes may watch nodes of this container. The list is copied because
  // each child erases itself from it.
  for (ContainerCore* child : std::vector<ContainerCore*>(core.children)) disposeCore(*child);
  core.disposed = true;
  for (auto& [key, node] : core.nodes) {
    runCleanups(*node);
    endLife(*node);
    for (auto& l : node->listeners) l->active = false;
    node->handle->node = nullptr;
  }
  // Only watches on other containers need undoing, since nodes of this one go together. This must
  // come before the nodes are destroyed, while the edges' sources can still be read.
  for (auto& [key, node] : core.nodes)
    for (auto& e : node->deps)
      if (e.source->owner != &core) unlinkDependent(*e.source, *node);
  auto nodes = std::move(core.nodes);
  core.nodes.clear();
  nodes.clear();
  if (core.parent) {
    auto& siblings = core.parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), &core), siblings.end());
  }
}

}  // namespace

// Finds or makes the node without building it. The nearest container with an override for the key
// owns it, otherwise the root does. With scopes root, A and B, where A overrides the key, a read
// from B gets A's node and a read from root gets root's own.
Node& resolve(ContainerCore& from, const ProviderDef* def, const std::shared_ptr<const ArgBase>& arg) {
  if (from.disposed) throw StateError("the container is disposed");
  Key key{def, arg};
  ContainerCore* owner = nullptr;
  const Override* override = nullptr;
  for (ContainerCore* c = &from; c; c = c->parent.get()) {
    if ((override = findOverride(*c, key))) {
      owner = c;
      break;
    }
    owner = c;
  }
  if (auto it = owner->nodes.find(key); it != owner->nodes.end()) return *it->second;
  auto node = std::make_unique<Node>();
  node->owner = owner;
  node->def = def;
  node->arg = arg;
  if (override) node->seed = override->seed;
  node->state = def->makeState(arg.get());
  node->handle = std::make_shared<Liveness>(Liveness{node.get()});
  Node& out = *node;
  owner->nodes.emplace(std::move(key), std::move(node));
  return out;
}

ContainerCore& ownerOf(Node& node) { return *node.owner; }
StateBase& stateOf(Node& node) { return *node.state; }
const ProviderDef& defOf(Node& node) { return *node.def; }
const ArgBase* argOf(Node& node) { return node.arg.get(); }
const std::shared_ptr<Liveness>& livenessOf(Node& node) { return node.live; }
bool isBuilding(Node& node) { return node.building; }

std::string textOf(Node& node) {
  std::string out = node.def->name;
  if (node.arg) out += node.arg->isTuple() ? node.arg->text() : "(" + node.arg->text() + ")";
  return out;
}

void ensureFresh(Node& n) {
  if (n.building) {
    auto& s = *n.owner->scheduler;
    // A listener or a getter reached while the state is being made: it reads the value the state has now.
    if (n.buildPass != s.pass) return;
    std::string text = textOf(n) + " depends on itself";
    if (s.cyclesReported.insert(n.def).second)
      reportError(textOf(n), std::make_exception_ptr(StateError(text)));
    throw StateError(text);
  }
  if (n.status == Node::Status::clean) return;
  // Sources are made fresh in the order they were watched, stopping at the first real change, so
  // later ones, which the new build may not watch at all, are not built for nothing.
  if (n.status == Node::Status::check) {
    for (std::size_t i = 0; i < n.deps.size(); ++i) {
      Node* src = n.deps[i].source;
      ensureFresh(*src);
      // Looked up by index after the call, which can run other build steps; no reference into
      // `deps` is held across it.
      Edge& e = n.deps[i];
      if (src->version == e.seen) continue;
      if (e.selector && !e.selector->changed(*src)) {
        // The new version is noted as seen. If `seen` was 3 and the source is now at 4 with the
        // same projection, it becomes 4, and the selector is not asked again until version 5.
        e.seen = src->version;
        continue;
      }
      n.status = Node::Status::dirty;
      break;
    }
    if (n.status == Node::Status::check) {
      n.status = Node::Status::clean;
      return;
    }
  }
  rebuild(n);
}

void addWatch(Node& watcher, Node& source, std::unique_ptr<SelectorBase> selector) {
  // Announcements count from the source's version at this moment. Each call adds one edge and one
  // `dependents` entry, which unlinkDependent later removes one for one.
  watcher.deps.push_back(Edge{&source, source.version, std::move(selector)});
  source.dependents.push_back(&watcher);
}

// A read leaves no watch, so a node nobody observes is queued for release straight after it.
void noteRead(Node& node) { scheduleRelease(node); }

void onDispose(Node& node, std::function<void()> cleanup) { node.cleanups.push_back(std::move(cleanup)); }

void announce(Node& node, const void* previous, const void* next) {
  // The version must rise before watchers or listeners react, since a watcher pulled from a
  // listener compares it with its `seen`.
  ++node.version;
  markDependents(node);
  // A copy, as a listener may add or close subscriptions. One closed during the loop is skipped by
  // its `active` flag, and one added hears only the next announcement.
  auto listeners = node.listeners;
  Pass pass(*node.owner->scheduler);
  for (auto& l : listeners) {
    if (!l->active) continue;
    try {
      l->fn(previous, next);
    } catch (...) {
      reportError(textOf(node), std::current_exception());
    }
  }
}

// For watchers only: the node's own listeners are not called.
void announceWithoutValues(Node& node) {
  ++node.version;
  markDependents(node);
}

// Must be paired with endAssign. An assignment made by a listener inside another takes the depth
// from 1 to 2 and back to 1 without a flush; the outer one reaches 0 and flushes for both.
void beginAssign(Node& node) { ++node.owner->scheduler->depth; }

void endAssign(Node& node) {
  auto scheduler = node.owner->scheduler;  // the node may go while the flush runs
  if (--scheduler->depth == 0) flush(*scheduler);
}

// Neither builds the state nor calls `fn` with the present value.
Subscription addListener(Node& node, ListenerFn fn) {
  auto entry = std::make_shared<Subscription::Entry>();
  entry->fn = std::move(fn);
  entry->node = node.handle;
  node.listeners.push_back(entry);
  return Subscription(std::move(entry));
}

void invalidate(Node& n) {
  // A state never built has nothing to throw away; its first read builds it anyway.
  if (n.status == Node::Status::unbuilt) return;
  const bool wasClean = n.status == Node::Status::clean;
  n.status = Node::Status::dirty;
  auto& s = *n.owner->scheduler;
  if (!n.listeners.empty()) s.pending.push_back(n.handle);
  // If it was not clean, its watchers were marked when it left that status.
  if (wasClean) markDependents(n);
  // Inside an assignment the flush is left to the outermost endAssign. Without listeners nothing
  // is built here, and the node stays dirty until it is read.
  if (s.depth == 0) flush(s);
  scheduleRelease(n);
}

// Reaches every argument of the provider in this container and its ancestors, but not in child
// scopes. Members are held weakly, since invalidating one may release another.
void invalidateFamily(ContainerCore& core, const ProviderDef* def) {
  // Handles first: a rebuild during one invalidation may add nodes to the maps.
  std::vector<std::weak_ptr<Liveness>> members;
  for (ContainerCore* c = &core; c; c = c->parent.get())
    for (auto& [key, node] : c->nodes)
      if (key.def == def) members.push_back(node->handle);
  for (const auto& weak : members)
    if (auto h = weak.lock(); h && h->node) invalidate(*h->node);
}

// `error` must hold an exception, as rethrowing a null one is undefined.
void reportError(std::string_view where, std::exception_ptr error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  AppLogger::instance().logAppMessage(
      QStringLiteral("state.error provider=%1 error=%2")
          .arg(QString::fromUtf8(where.data(), static_cast<qsizetype>(where.size())), QString::fromStdString(text)),
      LogLevel::warning);
}

OutsideRead::OutsideRead(ContainerCore& core) : core_(core), saved_(core.scheduler->pass) {
  core.scheduler->pass = ++core.scheduler->passes;
}

OutsideRead::~OutsideRead() { core_.scheduler->pass = saved_; }

}  // namespace detail

// Closing twice does nothing. `active` is cleared first because announce may be walking its own
// copy of the listeners; the node is then offered for release, as this may have been its last one.
void Subscription::close() {
  if (!entry_) return;
  entry_->active = false;
  if (auto h = entry_->node.lock(); h && h->node) {
    detail::Node& n = *h->node;
    auto it = std::find(n.listeners.begin(), n.listeners.end(), entry_);
    if (it != n.listeners.end()) n.listeners.erase(it);
    detail::scheduleRelease(n);
  }
  entry_.reset();
}

void Ref::invalidate(const ProviderBase& p) { detail::invalidate(source(p)); }

std::string ProviderBase::toString() const {
  std::string out = def_->name;
  if (arg_) out += arg_->isTuple() ? arg_->text() : "(" + arg_->text() + ")";
  return out;
}

bool operator==(const ProviderBase& a, const ProviderBase& b) {
  return detail::KeyEq{}(detail::Key{a.def_, a.arg_}, detail::Key{b.def_, b.arg_});
}

std::size_t ProviderBase::hash() const { return detail::KeyHash{}(detail::Key{def_, arg_}); }

ProviderContainer::ProviderContainer(std::vector<Override> overrides, ProviderContainer* parent)
    : core_(std::make_shared<detail::ContainerCore>()) {
  // A scope shares its parent's scheduler, so an assignment in either flushes both, and it holds
  // the parent's core for as long as it lives.
  if (parent) {
    core_->parent = parent->core_;
    core_->scheduler = parent->core_->scheduler;
    parent->core_->children.push_back(core_.get());
  } else {
    core_->scheduler = std::make_shared<detail::Scheduler>();
  }
  for (auto& o : overrides) {
    detail::Key key{o.def, o.arg};
    // When two overrides name the same provider and argument, the later one wins.
    core_->overrides.insert_or_assign(std::move(key), std::move(o));
  }
}

ProviderContainer::~ProviderContainer() { detail::disposeCore(*core_); }

void ProviderContainer::invalidate(const ProviderBase& p) {
  detail::Key key{p.def(), p.arg()};
  for (detail::ContainerCore* c = core_.get(); c; c = c->parent.get()) {
    if (auto it = c->nodes.find(key); it != c->nodes.end()) {
      detail::invalidate(*it->second);
      return;
    }
    // Reads from here would use this override, whose node is not made yet. Going on to the parents
    // would hit a node this container does not read.
    if (detail::findOverride(*c, key)) return;
  }
}

// Counts for the present node only: 0 when there is none, and from 0 again once a released state
// is made anew.
std::uint64_t ProviderContainer::timesMade(const ProviderBase& p) const {
  detail::Key key{p.def(), p.arg()};
  for (detail::ContainerCore* c = core_.get(); c; c = c->parent.get()) {
    if (auto it = c->nodes.find(key); it != c->nodes.end()) return it->second->made;
    if (detail::findOverride(*c, key)) return 0;
  }
  return 0;
}

bool ProviderContainer::holds(const ProviderBase& p) const {
  detail::Key key{p.def(), p.arg()};
  for (detail::ContainerCore* c = core_.get(); c; c = c->parent.get()) {
    // True as soon as the node exists, even if it has not been built.
    if (c->nodes.contains(key)) return true;
    if (detail::findOverride(*c, key)) return false;
  }
  return false;
}

}  // namespace tarvolen::state

namespace tarvolen::state::detail {

void logDetachedFailure(const std::string& what, const std::string& error) {
  AppLogger::instance().logAppMessage(
      QString::fromStdString(what) + QStringLiteral(" failed: ") + QString::fromStdString(error), LogLevel::warning);
}

}  // namespace tarvolen::state::detail
