// What a tap on a node and a delay test do: the pick is stored in the current profile at once and reaches the core
// 600 ms after the last pick of its group; a group test measures every node its members lead to, 16 at a time,
// through the delay-test queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/models/core_data.h"
#include "app/models/proxy_selection.h"
#include "app/models/settings.h"
#include "app/state/container/container.h"
#include "app/state/providers/run_state.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"

namespace tarvolen::state {

class ProxiesActionNotifier;

// The core calls of node picks and delay tests; the core client answers them, tests fake them.
class NodeCoreCalls {
 public:
  virtual ~NodeCoreCalls() = default;
  // "" on success, else the core's error ("Core is unavailable" without a reply).
  virtual QCoro::Task<std::string> changeProxy(std::string groupName, std::string proxyName) = 0;
  virtual QCoro::Task<bool> closeConnections() = 0;
  virtual QCoro::Task<bool> resetConnections() = 0;
  // The core's answer to one delay test; a failure to read it is thrown.
  virtual QCoro::Task<models::Delay> asyncTestDelay(std::string proxyName, std::string testUrl,
                                                    std::optional<models::ChainProxyProps> chain) = 0;
};

// One (proxy name, test URL) pair of a group test.
using DelayTestTarget = std::pair<std::string, std::string>;

// The nodes `group`'s members lead to through nested groups, each with the innermost test URL met on the way
// (else `testUrl`); members leading nowhere are skipped and each pair is kept once, in member order.
std::vector<DelayTestTarget> collectDelayTestTargets(const models::Group& group, const models::List<models::Group>& all,
                                                     const models::Map<std::string, std::string>& selectedMap,
                                                     const std::string& testUrl);

// The groups the current mode shows, read once.
models::List<models::Group> currentGroupsList(ProviderContainer& container);
// The group refresh 600 ms after the last request.
void debounceUpdateGroups(ProviderContainer& container, KeyedDebouncer& debouncer);

class NodeActions {
 public:
  using Notice = std::function<void(const QString&)>;
  static constexpr int kDelayWorkers = 16;
  static constexpr std::chrono::milliseconds kDelayReplyLimit{6000};
  static constexpr std::int64_t kCoreDelayTimeoutMs = 5000;

  NodeActions(ProviderContainer& container, KeyedDebouncer& debouncer, NodeCoreCalls& core, Clock& clock,
              Notice notice);
  ~NodeActions();
  NodeActions(const NodeActions&) = delete;
  NodeActions& operator=(const NodeActions&) = delete;

  // The instance the screens use; none until the start-up (or a test) sets one.
  static NodeActions* instance();
  static void setInstance(NodeActions* actions);

  // A tap on `node` of `group`: stored at once, sent to the core 600 ms after the group's last pick. A LoadBalance
  // or Relay group only shows "The current proxy group cannot be selected.".
  void selectProxyNode(const std::string& groupName, models::GroupType groupType, const std::string& node);
  // The pick into the current profile's selected map; nothing without a current profile or when it holds it.
  void updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName);
  // Picks are debounced per group: a pick in one group never cancels a pending pick of another.
  void scheduleChangeProxy(const std::string& groupName, const std::string& proxyName);
  // The core work of a pick: the change (through the chain's hop when the chain applies to the current group),
  // the connection resets and a new IP check. Fails with the core's error text.
  QCoro::Task<void> applyProxyChange(std::string groupName, std::string proxyName);
  void debounceUpdateGroups();
  void showNotice(const QString& text) const {
    if (notice_) notice_(text);
  }

  // Tests every node the group leads to (the first visible group when none is named), 16 at a time, then raises
  // sortNumProvider. Fails with a test's error once every other test has ended; nothing is left marked running.
  QCoro::Task<void> testDefaultGroupDelays(std::optional<std::string> groupName = std::nullopt);
  // The delay button of one node: `name` followed through nested groups, with its group's test URL.
  QCoro::Task<void> testProxyDelay(std::string name, std::optional<std::string> testUrl);
  // One core test; no answer within 6 s gives -1.
  QCoro::Task<models::Delay> asyncTestDelayCall(std::string proxyName, std::string testUrl,
                                                std::optional<models::ChainProxyProps> chain);

 private:
  struct GroupRun;
  struct HeldDelays;
  QCoro::Task<void> delayWorker(std::shared_ptr<GroupRun> run);
  // `held`: the result waits for the turn's one merge instead of being merged on its own.
  QCoro::Task<void> startQueuedDelayTest(std::string name, std::string url,
                                         std::optional<models::ChainProxyProps> chain,
                                         ChainDelayToken session, bool held);
  void holdDelayResult(std::shared_ptr<ProxiesActionNotifier> actions, const ChainDelayToken& session,
                       const models::Delay& delay);
  // The held results into their delay maps, one merge per run of equal targets, in arrival order.
  void flushHeldDelays();

  ProviderContainer& container_;
  KeyedDebouncer& debouncer_;
  NodeCoreCalls& core_;
  Clock& clock_;
  Notice notice_;
  // A group test's results that came during the current turn: merging each on its own copies the whole delay map
  // per result, so they wait for one merge at the end of the turn (or of the test, or before new marks).
  std::vector<HeldDelays> held_;
  Clock::TimerId flushTimer_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace tarvolen::state
