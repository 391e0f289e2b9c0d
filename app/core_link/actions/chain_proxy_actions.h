// The saved exit proxies behind the service's nodes: saving, selecting, removing and switching them, each change
// stored in the network settings and, when the exit in force changes while chaining is or was on, the profile
// applied again and the open connections dropped. Changes run one after another, each reading the settings when it
// starts, so two started together both hold.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/models/settings.h"
#include "app/state/container/container.h"
#include "app/state/providers/simple_notifiers.h"

namespace tarvolen::state {

template <class T>
class OneShot;

// The refusal of an unusable exit ("Enter a valid proxy server and port").
class ChainProxyInvalid : public std::runtime_error {
 public:
  ChainProxyInvalid();
};

// What a change does to the core; the defaults are the set-up notifier's and the core client's.
struct ChainProxyCore {
  // The configuration applied again, forced and quietly; throws on failure.
  std::function<QCoro::Task<void>()> reapplyCoreConfig;
  // Closes and resets the core's connections; throws when the core refuses.
  std::function<QCoro::Task<void>()> dropConnections;
};

// A new saved-chain id: a random version 4 UUID in lower case.
std::string newChainProxyId();

class ChainProxyActions {
 public:
  ChainProxyActions(ProviderContainer& container, ChainProxyCore core);
  ~ChainProxyActions();
  ChainProxyActions(const ChainProxyActions&) = delete;
  ChainProxyActions& operator=(const ChainProxyActions&) = delete;

  QCoro::Task<void> saveChainProxyProfile(models::ChainProxyProfile profile);
  QCoro::Task<void> selectChainProxy(std::string id);
  QCoro::Task<void> removeChainProxy(std::string id);
  QCoro::Task<void> updateChainProxy(models::ChainProxyProps props);
  // Stores the three chain fields of `next`; re-applies and drops connections when the exit in force changed
  // while either side is on; a failed re-apply puts the previous fields back, re-applies once more and throws.
  QCoro::Task<void> applyChainProxySettings(models::NetworkProps next);
  QCoro::Task<void> reapplyCoreConfig();
  QCoro::Task<void> dropCoreConnections();

 private:
  // Waits for the changes started before; the returned token lets the next one go when released.
  QCoro::Task<std::shared_ptr<void>> takeTurn();
  models::NetworkProps settings() const;

  ProviderContainer& container_;
  ChainProxyCore core_;
  std::shared_ptr<OneShot<bool>> tail_;
};

// Holds the container's one set of chain actions, so that changes from every screen queue behind each other.
class ChainProxyActionNotifier : public ActionNotifier {
 public:
  ~ChainProxyActionNotifier() override;
  ChainProxyActions& actions(ProviderContainer& container);
  // A test's core calls in place of the application's.
  void useCore(ProviderContainer& container, ChainProxyCore core);

 private:
  std::unique_ptr<ChainProxyActions> actions_;
};
extern const NotifierProvider<ChainProxyActionNotifier> chainProxyActionProvider;

// The container's actions; the core calls default to the set-up notifier's re-apply and the core client's
// connection calls.
ChainProxyActions& chainProxyActions(ProviderContainer& container);

}  // namespace tarvolen::state
