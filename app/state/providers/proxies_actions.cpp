// The proxies actions: the group update from the core, pushed and measured delay results, and the provider list's
// replacement of one provider.
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "app/state/logger/app_logger.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/core_access.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/retry.h"

namespace tarvolen::state {

using models::Delay;
using models::DelayMap;
using models::Group;
using models::List;

namespace {

using InnerDelays = models::Map<std::string, std::optional<std::int64_t>>;
constexpr int kGroupFetchTries = 3;
constexpr std::chrono::milliseconds kGroupFetchWait{200};
constexpr const char* kNoProxyNodes = "Core returned no proxy nodes";

// One URL's inner map while it is being changed: its entries in order and where each name sits.
struct ChangedInner {
  // The two members must change together: each index value is a position in `entries`, which keeps
  // the names in their order.
  std::vector<InnerDelays::Entry> entries;
  std::unordered_map<std::string, std::size_t> index;
};

void logLine(const std::string& line, models::LogLevel level = models::LogLevel::info) {
  AppLogger::instance().logAppMessage(QString::fromStdString(line), level);
}

}  // namespace

// Copies an inner map only when one of its values really changes. With a=100 stored under a URL,
// the results a=100 and b=50 skip the first, copy that URL's map for the second and append b.
// Existing URLs and names keep their places, and new ones go to the end.
DelayMap mergeDelayResults(const DelayMap& delayMap, const std::vector<Delay>& delays) {
  std::unordered_map<std::string, ChangedInner> changed;
  std::vector<std::string> addedUrls;  // URLs the map lacked, in the order they came
  for (const auto& d : delays) {
    std::optional<std::int64_t> old;
    auto c = changed.find(d.url);
    // A URL already changed in this batch is looked up in its copy, so a second result for the
    // same name is compared with the newer value and the last one wins.
    if (c != changed.end()) {
      if (auto i = c->second.index.find(d.name); i != c->second.index.end()) old = c->second.entries[i->second].second;
    } else if (const auto* inner = delayMap.find(d.url)) {
      if (const auto* v = inner->find(d.name)) old = *v;
    }
    // Skipping equal values before the copy is made lets a batch without changes return the map it
    // was given.
    if (old == d.value) continue;
    if (c == changed.end()) {
      ChangedInner copy;
      if (const auto* inner = delayMap.find(d.url)) {
        copy.entries = inner->entries();
        for (std::size_t i = 0; i < copy.entries.size(); ++i) copy.index.emplace(copy.entries[i].first, i);
      } else {
        addedUrls.push_back(d.url);
      }
      c = changed.emplace(d.url, std::move(copy)).first;
    }
    auto& inner = c->second;
    if (auto i = inner.index.find(d.name); i != inner.index.end()) {
      inner.entries[i->second].second = d.value;
    } else {
      // The size before the append is the position the new entry will take, so the index has to be
      // set first.
      inner.index.emplace(d.name, inner.entries.size());
      inner.entries.emplace_back(d.name, d.value);
    }
  }
  if (changed.empty()) return delayMap;
  std::vector<DelayMap::Entry> out;
  out.reserve(delayMap.size() + addedUrls.size());
  for (const auto& e : delayMap) {
    auto c = changed.find(e.first);
    out.emplace_back(e.first, c == changed.end() ? e.second : InnerDelays(std::move(c->second.entries)));
  }
  // These URLs are not in `delayMap`, so the loop above has not moved their entries out. The
  // separate list is needed because the unordered map keeps no order.
  for (const auto& url : addedUrls) out.emplace_back(url, InnerDelays(std::move(changed[url].entries)));
  return DelayMap(std::move(out));
}

// The callbacks hold weak pointers, so they don't keep the notifier alive. They also test the
// queue itself, which stays null until delayTestQueue is first called.
NoState ProxiesActionNotifier::build(Ref& ref) {
  std::weak_ptr<ProxiesActionNotifier> weak = self(this);
  auto resetQueue = [weak] {
    if (auto me = weak.lock(); me && me->queue_) me->queue_->reset();
  };
  ref.listen<bool>(initProvider, [resetQueue](const bool&, const bool&) { resetQueue(); });
  ref.listen<std::optional<std::int64_t>>(currentProfileIdProvider,
                                          [resetQueue](const auto&, const auto&) { resetQueue(); });
  ref.onDispose([weak] {
    if (auto me = weak.lock(); me && me->queue_) me->queue_->close();
  });
  return {};
}

DelayTestQueue& ProxiesActionNotifier::delayTestQueue() {
  if (!queue_) queue_ = DelayTestQueue::create();
  return *queue_;
}

// Each call takes a number. If call 2 starts while call 1 is fetching, call 1 finds 1 against 2
// and publishes nothing, yet its caller still receives the list it fetched.
QCoro::Task<List<Group>> ProxiesActionNotifier::updateGroups(bool requireNodes) {
  auto me = self(this);
  const std::uint64_t mine = ++updateGroupsStarted_;
  // Only the newest call publishes: an older fetch that ends later must not overwrite newer groups.
  auto publish = [me, mine](const List<Group>& groups) {
    if (mine != me->updateGroupsStarted_ || !me->isLive()) return;
    me->ref().notifier(groupsProvider)->setState(groups);
  };
  logLine("updateGroups");
  try {
    auto fetch = [me]() -> QCoro::Task<List<Group>> {
      CoreApi* core = stateCoreApi();
      if (!core) throw std::runtime_error("core link is not set");
      models::ComputeGroupsState input;
      {
        // Read inside the fetch, so each try works with the settings and selection of that moment.
        // The Ref ends with this block, before the first wait.
        Ref r = me->ref();
        input.sortType = r.read(proxiesStyleSettingProvider).sortType;
        input.delayMap = r.read(activeDelayMapProvider);
        input.defaultTestUrl = r.read(appSettingProvider).testUrl;
        input.selectedMap = r.read(selectedMapProvider);
      }
      auto listing = co_await core->getProxies();
      if (!listing) throw std::runtime_error(listing.error().text());
      input.proxiesData = std::move(*listing);
      // The worker gets its own copy and shares nothing with the loop.
      QFuture<models::Expected<List<Group>>> built =
          QtConcurrent::run([input = std::move(input)] { return models::buildGroupsFromProxies(input); });
      auto groups = co_await built;
      if (!groups) throw std::runtime_error(groups.error().text());
      co_return std::move(*groups);
    };
    // An empty list is the reason to try again. With `requireNodes` there is a single try, since
    // the check below makes a lack of nodes an error.
    List<Group> groups = co_await retryAsync(
        requireNodes ? 1 : kGroupFetchTries, [](const List<Group>& g) { return g.isEmpty(); }, fetch,
        kGroupFetchWait);
    // Counts members rather than groups, so groups that are all empty fail too. Throwing before
    // the publish leads to the handler, which publishes an empty list instead.
    if (requireNodes && models::totalMemberCount(groups) == 0) throw std::runtime_error(kNoProxyNodes);
    publish(groups);
    co_return groups;
  } catch (const std::exception& e) {
    logLine(std::string("updateGroups error: ") + e.what() + "\n" + "in ProxiesActionNotifier::updateGroups",
            models::LogLevel::warning);
    // The number check applies here as well: a failed older call can't blank the groups of a newer
    // one.
    publish(List<Group>{});
    // Callers that require nodes get the original exception. For the others a failure looks like
    // an empty list, with the warning in the log as the only difference.
    if (requireNodes) throw;
  }
  co_return List<Group>{};
}

void ProxiesActionNotifier::queueDelayResult(const Delay& delay) {
  if (!delayTestQueue().acceptsPushedResult({delay.name, delay.url})) return;
  applyDelayResult(delay);
}

void ProxiesActionNotifier::applyDelayResult(const Delay& delay, const ChainDelayToken& chainSession) {
  applyDelayResults(std::vector<Delay>{delay}, chainSession);
}

// Results without a session go to the ordinary delay map. Those with one go to the separate chain
// map, and only while that session is still the current one.
void ProxiesActionNotifier::applyDelayResults(const std::vector<Delay>& delays, const ChainDelayToken& chainSession) {
  Ref r = ref();
  if (!chainSession) {
    auto n = r.notifier(delayDataSourceProvider);
    n->setState(mergeDelayResults(n->state(), delays));
    return;
  }
  if (r.read(chainDelaySessionProvider) != chainSession) return;  // a stale session: dropped without a word
  auto n = r.notifier(chainDelayDataSourceProvider);
  n->setState(mergeDelayResults(n->state(), delays));
}

// Matches by name and never adds: with no provider or an unknown name, setState is not called and
// the list stays as it is.
void ProvidersNotifier::replaceExternalProvider(const std::optional<models::ExternalProvider>& provider) {
  if (!provider) return;
  std::vector<models::ExternalProvider> items = state().items();
  for (auto& p : items)
    if (p.name == provider->name) {
      p = *provider;
      // `p` refers into `items`, so the loop can't go on after this move and the return has to
      // follow.
      setState(List<models::ExternalProvider>(std::move(items)));
      return;
    }
}

}  // namespace tarvolen::state
