// TUN mode switched through the core: one switch at a time for the newest request, a snapshot before it and a
// full restore of TUN, connection and system proxy when it fails; and the update of the core's parameters with a
// check of the TUN device afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QCoro/QCoroTask>

#include "app/core_link/actions/core_action_notifier.h"
#include "app/core_link/actions/setup_action_notifier.h"
#include "app/models/core_link.h"
#include "app/state/container/container.h"
#include "app/state/utils/tun_request_queue.h"

namespace tarvolen::state {

class AppLogger;
class KeyedDebouncer;
class SystemProxyActions;

// What the state was before a switch changed anything.
struct TunSwitchSnapshot {
  bool wasStarted = false;
  bool systemProxy = false;
  bool tunSetting = false;
  bool tunActive = false;
  bool coreConnected = false;
};

class TunSwitchActions {
 public:
  // What a switch needs of the core link and the system-proxy actions; the defaults (connectTunSwitchHooks) use
  // the container's notifiers and the service core.
  struct Hooks {
    std::function<QCoro::Task<bool>(bool force)> refreshTunStatus;
    std::function<QCoro::Task<void>(bool enable, bool syncTun)> applyQuickConnection;
    // The system proxy set to `enable` without touching TUN.
    std::function<QCoro::Task<bool>(bool enable)> applySystemProxy;
    std::function<QCoro::Task<void>(bool running)> syncTrafficPolling;
    std::function<QCoro::Task<void>(RestartOptions options)> restartCore;
    std::function<QCoro::Task<TunAuthorizationResult>(bool tunWanted)> ensureTunPrivilege;
    // "" when the core took the parameters, its error text otherwise.
    std::function<QCoro::Task<std::string>(models::UpdateParams params)> updateConfig;
    // Throws a CoreFailure tunStatus when the core cannot tell.
    std::function<QCoro::Task<bool>()> getTunStatus;
    // The whole configuration applied again, and the open connections dropped.
    std::function<QCoro::Task<void>()> reapplyCoreConfig;
    std::function<QCoro::Task<void>()> dropCoreConnections;
    std::function<QCoro::Task<void>()> saveConfigNow;
  };

  TunSwitchActions(ProviderContainer& container, AppLogger& logger, Hooks hooks);
  ~TunSwitchActions();
  TunSwitchActions(const TunSwitchActions&) = delete;
  TunSwitchActions& operator=(const TunSwitchActions&) = delete;

  Hooks& hooks() { return hooks_; }

  // The user's switch: queued; on success the state is kept as the one to restore on connect, and saved.
  QCoro::Task<bool> setTunEnabled(bool enable);
  // The same queue without keeping the state (the system-proxy actions' TUN follow-ups).
  QCoro::Task<bool> requestTunEnabled(bool enable);

  // One switch. The connection comes first when TUN goes on without it (or without the system proxy); a switch
  // the core does not confirm puts the snapshot back and gives false; an error does so too and is thrown.
  QCoro::Task<bool> applyTunState(bool enable);

  // The core takes the current parameters (or the whole configuration once a full re-apply is pending) and the
  // TUN device is checked against them. True before the core is initialised. With `reportErrors` a failure is
  // logged and shown and gives false; without, it is thrown.
  QCoro::Task<bool> updateCoreConfig(bool reportErrors = true);
  void requestFullReapply() { pendingFullReapply_ = true; }
  // Update parameters that changed in more than TUN: updateCoreConfig 600 ms after the last call, the whole
  // configuration re-applied when any call asked for it. Its failures are reported by updateCoreConfig.
  void scheduleCoreConfigUpdate(bool fullReapply = false);
  bool pendingFullReapply() const { return pendingFullReapply_; }

  // True when the core's TUN state is `expected` (kept as the real state); else a CoreFailure tunNotActive
  // (expected on) or tunStillActive.
  QCoro::Task<bool> verifyTunState(bool expected);

 private:
  QCoro::Task<void> restoreTunSwitch(TunSwitchSnapshot snapshot);
  QCoro::Task<void> restoreConnectionAndProxy(bool wasStarted, bool systemProxy);
  QCoro::Task<bool> runUpdate();
  void setPatchTun(bool enable);
  void raiseCheckIp();

  ProviderContainer& container_;
  AppLogger& logger_;
  Hooks hooks_;
  TunRequestQueue queue_;
  // The device's state as the core last reported it: its provider goes when nobody watches it, and the switch's
  // own decisions (and the system-proxy actions') read it between reports.
  Subscription realTun_;
  bool pendingFullReapply_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The hooks over the container's setup and core notifiers, the service core and the system-proxy actions; the
// system-proxy actions' TUN requests go to `tun`'s queue.
void connectTunSwitch(TunSwitchActions& tun, SystemProxyActions& proxy, ProviderContainer& container);

}  // namespace tarvolen::state
