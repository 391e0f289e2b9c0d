/*
 * Turns a node pick into a stored selection plus a delayed core call, and runs delay tests for one
 * node or a whole group. A pick goes through updateCurrentSelectedMap into the profile, then
 * through the debouncer to applyProxyChange, whose success schedules a group refresh. A group test
 * writes 0 as a running mark before its workers take targets from one shared GroupRun and send
 * them through the delay-test queue. Their results gather in held_ and are merged in batches. The
 * destructor clears alive_, which debounced picks, held results and the group test consult before
 * they touch the object again.
 */
#include "app/state/providers/node_actions.h"

#include <exception>
#include <memory>
#include <set>
#include <stdexcept>

#include "app/l10n/app_localizations.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/one_shot.h"

namespace tarvolen::state {

using models::Delay;
using models::Group;
using models::GroupType;
using models::List;

namespace {

// Hands out a reference to one static pointer, so reading and setting share the same storage. It
// is null until setInstance runs and does not own the object.
NodeActions*& chosenNodeActions() {
  static NodeActions* actions = nullptr;
  return actions;
}

void nodeLog(const std::string& line, models::LogLevel level = models::LogLevel::info) {
  AppLogger::instance().logAppMessage(QString::fromStdString(line), level);
}

// A missing, empty or whitespace-only URL counts as blank, which makes the callers here fall back
// to another test URL.
bool blankUrl(const std::optional<std::string>& s) {
  if (!s) return true;
  for (char c : *s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// The core's answer to one test, into `answer` whenever it comes.
QCoro::Task<void> answerInto(NodeCoreCalls& core, std::shared_ptr<OneShot<Delay>> answer, std::string name,
                             std::string url, std::optional<models::ChainProxyProps> chain) {
  // Nothing awaits this coroutine, so an exception that left it would reach nobody. Every failure
  // is therefore passed to the waiter through `answer`.
  try {
    Delay d = co_await core.asyncTestDelay(name, url, chain);
    answer->complete(std::move(d));
  } catch (...) {
    answer->fail(std::current_exception());
  }
}

// Delay map entries set back to `earlier` (an absent earlier value removes the entry).
models::DelayMap restoredDelays(const models::DelayMap& map, const std::vector<Delay>& earlier) {
  // Both map levels are rebuilt, and only pairs already in `map` are considered. With {u: {a: 0,
  // b: 80}} and an earlier a of 120 the result is {u: {a: 120, b: 80}}; if the earlier a has no
  // value, a is dropped and b stays. A URL whose entries all go keeps an empty inner map.
  std::vector<models::DelayMap::Entry> urls;
  for (const auto& [url, inner] : map) {
    std::vector<models::Map<std::string, std::optional<std::int64_t>>::Entry> entries;
    for (const auto& [name, value] : inner) {
      const Delay* back = nullptr;
      for (const auto& e : earlier)
        if (e.url == url && e.name == name) back = &e;
      if (!back) entries.emplace_back(name, value);
      else if (back->value) entries.emplace_back(name, back->value);
    }
    urls.emplace_back(url, models::Map<std::string, std::optional<std::int64_t>>(std::move(entries)));
  }
  return models::DelayMap(std::move(urls));
}

}  // namespace

std::vector<DelayTestTarget> collectDelayTestTargets(const Group& group, const List<Group>& all,
                                                     const models::Map<std::string, std::string>& selectedMap,
                                                     const std::string& testUrl) {
  std::vector<DelayTestTarget> out;
  std::set<DelayTestTarget> seen;
  for (const auto& member : group.all) {
    const auto followed = models::followSelectedProxy(member.name, all, selectedMap);
    if (followed.proxyName.empty()) continue;
    // Two members that lead to node n without a URL of their own both become (n, testUrl) and give
    // one target. If one of the paths has its own URL u, (n, u) is a second target and n is tested
    // twice.
    DelayTestTarget t{followed.proxyName, blankUrl(followed.testUrl) ? testUrl : *followed.testUrl};
    // insert copies t, so t can still be moved into `out`. The set only tells whether a pair was
    // seen, while the vector keeps the member order.
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

List<Group> currentGroupsList(ProviderContainer& container) { return container.read(currentGroupsStateProvider).value; }

// The key is the same for each call, so requests from different places collapse into one refresh.
// The container is captured by reference and has to outlive the pending call.
void debounceUpdateGroups(ProviderContainer& container, KeyedDebouncer& debouncer) {
  debouncer.call(models::FunctionTag::updateGroups, [&container] {
    // Its failures are logged by the action itself.
    container.notifier(proxiesActionProvider)->updateGroups();
  });
}

// A batch of consecutive results with the same notifier and chain session, so one
// applyDelayResults call can take them all. The shared pointer keeps the notifier object in memory
// until the flush, where isLive decides whether it is still written to.
struct NodeActions::HeldDelays {
  std::shared_ptr<ProxiesActionNotifier> actions;
  ChainDelayToken session;
  std::vector<Delay> delays;
};

// The container, debouncer, core and clock are kept as references and must outlive this object;
// the destructor still uses the clock when a flush is pending.
NodeActions::NodeActions(ProviderContainer& container, KeyedDebouncer& debouncer, NodeCoreCalls& core, Clock& clock,
                         Notice notice)
    : container_(container), debouncer_(debouncer), core_(core), clock_(clock), notice_(std::move(notice)),
      alive_(std::make_shared<bool>(true)) {}

NodeActions::~NodeActions() {
  // Besides merging what is held, this cancels the zero timer, whose callback captures `this` and
  // must not run after destruction.
  flushHeldDelays();
  *alive_ = false;
  // The static pointer is cleared only if it still names this object, so an instance set later
  // stays in place.
  if (chosenNodeActions() == this) chosenNodeActions() = nullptr;
}

NodeActions* NodeActions::instance() { return chosenNodeActions(); }
void NodeActions::setInstance(NodeActions* actions) { chosenNodeActions() = actions; }

void NodeActions::selectProxyNode(const std::string& groupName, GroupType groupType, const std::string& node) {
  if (groupType != GroupType::Selector && !models::isAutoSelectGroupType(groupType)) {
    if (notice_) notice_(l10n::currentAppLocalizations().notSelectedTip());
    return;
  }
  std::string stored = node;
  // In an auto-select group, picking the node that proxyNameProvider already reports stores an
  // empty name instead. If it reports n1, a tap on n1 sends "" and a tap on n2 sends n2. A
  // Selector group stores the tapped name in both cases.
  if (models::isAutoSelectGroupType(groupType) && container_.read(proxyNameProvider(groupName)) == node) stored = "";
  updateCurrentSelectedMap(groupName, stored);
  scheduleChangeProxy(groupName, stored);
}

void NodeActions::updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) {
  auto profile = container_.read(currentProfileProvider);
  if (!profile) return;
  if (const auto* now = profile->selectedMap.find(groupName); now && *now == proxyName) return;
  // The edit is made on a copy of the profile, which putProfile then receives whole. A known group
  // keeps its position in the map and a new one goes to the end.
  std::vector<models::Map<std::string, std::string>::Entry> entries = profile->selectedMap.entries();
  bool replaced = false;
  for (auto& e : entries)
    if (e.first == groupName) {
      e.second = proxyName;
      replaced = true;
    }
  if (!replaced) entries.emplace_back(groupName, proxyName);
  profile->selectedMap = models::Map<std::string, std::string>(std::move(entries));
  container_.notifier(profilesProvider)->putProfile(*profile);
}

void NodeActions::scheduleChangeProxy(const std::string& groupName, const std::string& proxyName) {
  std::weak_ptr<bool> alive = alive_;
  const QString key = QStringLiteral("changeProxy_") + QString::fromStdString(groupName);
  debouncer_.call(key, [this, alive, groupName, proxyName] {
    if (alive.expired() || !*alive.lock()) return;
    // This coroutine lambda captures nothing and takes its data as parameters. Parameters are
    // copied into the coroutine frame, whereas captures would live in a temporary closure that is
    // gone once the coroutine has suspended.
    [](NodeActions* me, std::weak_ptr<bool> alive, std::string group, std::string proxy) -> QCoro::Task<void> {
      try {
        co_await me->applyProxyChange(group, proxy);
      } catch (const std::exception& e) {
        // The stored pick stays: the next set-up of the profile sends it again.
        if (alive.expired() || !*alive.lock()) co_return;
        nodeLog(std::string("changeProxy error: ") + e.what(), models::LogLevel::warning);
        if (me->notice_) me->notice_(QString::fromUtf8(e.what()));
        co_return;
      }
      // Reached only when the core took the change; the error path returns earlier and asks for no
      // group refresh.
      if (alive.expired() || !*alive.lock()) co_return;
      me->debounceUpdateGroups();
    }(this, alive, groupName, proxyName);
  });
}

QCoro::Task<void> NodeActions::applyProxyChange(std::string groupName, std::string proxyName) {
  // Settings, profile, groups and mode are all read before the first wait, so the choice of target
  // rests on the state at one moment.
  const auto chain = container_.read(networkSettingProvider).chainProxy;
  const auto profile = container_.read(currentProfileProvider);
  const auto groups = container_.read(groupsProvider);
  const auto mode = container_.read(patchVexloConfigProvider).mode;
  const auto current =
      models::selectCurrentGroup(groups, profile ? profile->currentGroupName : std::nullopt, mode);
  // With a valid, enabled chain and current group G, picking n in G takes two calls: kNodeHopGroup
  // is set to n, then G is set to kUserExitGroup. A pick in another group H stays a single call
  // that sets H to n.
  std::string target = groupName;
  if (chain.enabled && models::isChainProxyValid(chain) && current && current->name == groupName)
    target = std::string(models::kNodeHopGroup);
  std::string error = co_await core_.changeProxy(target, proxyName);
  if (!error.empty()) throw std::runtime_error(error);
  // The hop goes first: if the core refuses it, the throw above leaves the group itself untouched.
  if (target != groupName) {
    std::string exit(models::kUserExitGroup);
    error = co_await core_.changeProxy(groupName, exit);
    if (!error.empty()) throw std::runtime_error(error);
  }
  std::weak_ptr<bool> alive = alive_;
  // Closing connections depends on the setting, while the reset below does not. The bool results
  // of both calls are ignored, so neither can turn the pick into an error by returning false.
  if (container_.read(appSettingProvider).closeConnections) co_await core_.closeConnections();
  if (alive.expired()) co_return;
  co_await core_.resetConnections();
  if (alive.expired()) co_return;
  auto n = container_.notifier(checkIpNumProvider);
  n->setState(n->state() + 1);
}

void NodeActions::debounceUpdateGroups() { state::debounceUpdateGroups(container_, debouncer_); }

// State shared by the workers of one group test. `next` has no lock, so the workers must run on
// one thread, where they switch only at co_await. The chain settings and session are taken once at
// the start and serve the whole run; `error` keeps the first failure.
struct NodeActions::GroupRun {
  std::vector<DelayTestTarget> targets;
  std::size_t next = 0;
  std::optional<std::string> chainNode;
  std::optional<models::ChainProxyProps> chain;
  ChainDelayToken session;
  std::exception_ptr error;
};

QCoro::Task<Delay> NodeActions::asyncTestDelayCall(std::string proxyName, std::string testUrl,
                                                   std::optional<models::ChainProxyProps> chain) {
  // Shared ownership lets a reply that comes after the limit still find an object to complete,
  // although the waiter has left.
  auto answer = OneShot<Delay>::make();
  // The task is deliberately not awaited, because the wait below is the part that carries the time
  // limit.
  answerInto(core_, answer, proxyName, testUrl, chain);
  auto got = co_await answer->waitWithin(clock_, kDelayReplyLimit);
  // Running out of time is an ordinary result of -1, not an exception, so a worker goes on to its
  // next target.
  if (!got) co_return Delay{proxyName, testUrl, -1};
  co_return std::move(*got);
}

QCoro::Task<void> NodeActions::startQueuedDelayTest(std::string name, std::string url,
                                                    std::optional<models::ChainProxyProps> chain,
                                                    ChainDelayToken session, bool held) {
  auto& queue = container_.notifier(proxiesActionProvider)->delayTestQueue();
  auto actions = container_.notifier(proxiesActionProvider);
  DelayTestQueue::Key key{name, url};
  DelayTestQueue::Action action = [this, name, url, chain]() -> QCoro::Task<Delay> {
    return asyncTestDelayCall(name, url, chain);
  };
  DelayTestQueue::OnResult store;
  // The two callbacks guard different objects. The held one writes to held_ and needs this object
  // alive; the direct one touches only the notifier and asks whether that is live.
  if (held) {
    store = [this, alive = std::weak_ptr<bool>(alive_), actions, session](const Delay& d) {
      if (auto live = alive.lock(); live && *live) holdDelayResult(actions, session, d);
    };
  } else {
    store = [actions, session](const Delay& d) {
      if (actions->isLive()) actions->applyDelayResult(d, session);
    };
  }
  co_await queue.run(std::move(key), std::move(action), std::move(store));
}

void NodeActions::holdDelayResult(std::shared_ptr<ProxiesActionNotifier> actions, const ChainDelayToken& session,
                                  const Delay& delay) {
  // Only the last batch is extended, which preserves arrival order: sessions S1, S1, S2, S1 from
  // one notifier make three batches, not two.
  if (held_.empty() || held_.back().actions != actions || held_.back().session != session)
    held_.push_back(HeldDelays{std::move(actions), session, {}});
  held_.back().delays.push_back(delay);
  // A non-zero id means a flush is already due and will take this result too.
  if (flushTimer_) return;
  // A zero timer runs once the current turn's other events are done: results arriving together merge once.
  flushTimer_ = clock_.startTimer(std::chrono::milliseconds(0), [this] {
    // Cleared first, so the flush does not try to cancel the timer that is firing right now.
    flushTimer_ = 0;
    flushHeldDelays();
  });
}

void NodeActions::flushHeldDelays() {
  if (flushTimer_) {
    clock_.cancelTimer(flushTimer_);
    flushTimer_ = 0;
  }
  // The list is emptied before the merges run, so a result held during a merge starts a fresh list
  // instead of changing the one being walked.
  auto held = std::exchange(held_, {});
  for (const auto& h : held)
    if (h.actions->isLive()) h.actions->applyDelayResults(h.delays, h.session);
}

QCoro::Task<void> NodeActions::delayWorker(std::shared_ptr<GroupRun> run) {
  std::weak_ptr<bool> alive = alive_;
  while (run->next < run->targets.size()) {
    // The target is copied and the index advanced before any wait, so no two workers take the same
    // target.
    const DelayTestTarget t = run->targets[run->next++];
    const bool isChainNode = run->chainNode && t.first == *run->chainNode;
    // The chain node is tested only while the session from the start of the run is still the
    // current one. Otherwise it is skipped and the worker goes on with the other targets.
    if (isChainNode && (!run->session || container_.read(chainDelaySessionProvider) != run->session)) continue;
    try {
      // Named first: g++ 12 destroys a temporary built inside a co_await expression twice.
      std::optional<models::ChainProxyProps> chain;
      ChainDelayToken session;
      if (isChainNode) {
        chain = run->chain;
        session = run->session;
      }
      co_await startQueuedDelayTest(t.first, t.second, std::move(chain), std::move(session), true);
    } catch (...) {
      // This worker ends; the others take the remaining targets.
      if (!run->error) run->error = std::current_exception();
      co_return;
    }
    if (alive.expired() || !*alive.lock()) co_return;
  }
}

QCoro::Task<void> NodeActions::testDefaultGroupDelays(std::optional<std::string> groupName) {
  const auto visible = currentGroupsList(container_);
  std::optional<Group> group;
  if (groupName) group = models::findGroupByName(visible, *groupName);
  else if (!visible.isEmpty()) group = visible[0];
  // An unknown group name or an empty list of visible groups ends the test quietly, with no marks
  // and no error.
  if (!group) co_return;
  const auto all = container_.read(groupsProvider);
  const auto selected = container_.read(selectedMapProvider);
  const std::string url = container_.read(realTestUrlProvider(group->testUrl));
  auto run = std::make_shared<GroupRun>();
  run->chainNode = container_.read(activeChainProxyNodeProvider);
  if (run->chainNode) {
    run->chain = container_.read(networkSettingProvider).chainProxy;
    run->session = container_.read(chainDelaySessionProvider);
  }
  run->targets = collectDelayTestTargets(*group, all, selected, url);
  if (run->targets.empty()) co_return;
  // Results held from an earlier test land first: they are the earlier values and cannot cover the marks.
  flushHeldDelays();

  // The earlier values, to give back to targets a failed test leaves marked running.
  std::vector<Delay> earlier;
  std::vector<Delay> plainMarks, chainMarks;
  // Read after the flush above, so a result that was still held counts as the earlier value.
  const auto plain = container_.read(delayDataSourceProvider);
  for (const auto& [name, turl] : run->targets) {
    const bool isChainNode = run->chainNode && name == *run->chainNode;
    if (!isChainNode) {
      // Stays empty when the map has no entry, which restoredDelays later turns into removing the
      // mark.
      std::optional<std::int64_t> before;
      if (const auto* inner = plain.find(turl))
        if (const auto* v = inner->find(name)) before = *v;
      earlier.push_back(Delay{name, turl, before});
      plainMarks.push_back(Delay{name, turl, 0});
    } else if (run->session) {
      // The chain node's mark is collected apart because it is merged together with the session.
      // Without a session it gets no mark, and delayWorker skips it as well.
      chainMarks.push_back(Delay{name, turl, 0});
    }
  }
  auto actions = container_.notifier(proxiesActionProvider);
  actions->applyDelayResults(plainMarks);
  if (!chainMarks.empty()) actions->applyDelayResults(chainMarks, run->session);

  std::weak_ptr<bool> alive = alive_;
  // Three targets start 3 workers, 40 targets start 16.
  const std::size_t workers = std::min<std::size_t>(kDelayWorkers, run->targets.size());
  std::vector<QCoro::Task<void>> tasks;
  tasks.reserve(workers);
  // A QCoro task starts running when it is called, so the workers are all under way before the
  // loop below awaits the first.
  for (std::size_t i = 0; i < workers; ++i) tasks.push_back(delayWorker(run));
  for (auto& t : tasks) co_await std::move(t);
  if (alive.expired() || !*alive.lock()) co_return;
  // The last results may still be waiting for the zero timer. They have to be in the map before
  // the check for leftover marks reads it and before the sort number is raised.
  flushHeldDelays();

  if (run->error) {
    // Targets still marked running whose test is not under way get their earlier value back.
    auto& queue = actions->delayTestQueue();
    std::vector<Delay> back;
    const auto now = container_.read(delayDataSourceProvider);
    for (const auto& e : earlier) {
      const auto* inner = now.find(e.url);
      const auto* v = inner ? inner->find(e.name) : nullptr;
      // Only an entry that still reads 0 is given back: a measured 90 or a -1 from this run stays.
      // A pair still in flight is left alone, since its result is yet to come.
      if (v && *v == std::optional<std::int64_t>(0) && !queue.isInFlight({e.name, e.url})) back.push_back(e);
    }
    if (!back.empty()) container_.notifier(delayDataSourceProvider)->setState(restoredDelays(now, back));
    std::rethrow_exception(run->error);
  }
  auto n = container_.notifier(sortNumProvider);
  n->setState(n->state() + 1);
}

QCoro::Task<void> NodeActions::testProxyDelay(std::string name, std::optional<std::string> testUrl) {
  const auto followed =
      models::followSelectedProxy(name, container_.read(groupsProvider), container_.read(selectedMapProvider));
  if (followed.proxyName.empty()) co_return;
  // A URL met while following nested groups wins over `testUrl`, which only feeds the fallback.
  const std::string url = blankUrl(followed.testUrl) ? container_.read(realTestUrlProvider(testUrl)) : *followed.testUrl;
  std::optional<models::ChainProxyProps> chain;
  ChainDelayToken session;
  // With no active chain node this comparison is false, so a plain node is tested with no chain
  // and an empty session.
  if (container_.read(activeChainProxyNodeProvider) == followed.proxyName) {
    chain = container_.read(networkSettingProvider).chainProxy;
    session = container_.read(chainDelaySessionProvider);
  }
  // Older held results are merged before the mark, or one for this node could overwrite the 0
  // while the new test runs.
  flushHeldDelays();
  container_.notifier(proxiesActionProvider)->applyDelayResult(Delay{followed.proxyName, url, 0}, session);
  co_await startQueuedDelayTest(followed.proxyName, url, chain, session, false);
}

}  // namespace tarvolen::state
