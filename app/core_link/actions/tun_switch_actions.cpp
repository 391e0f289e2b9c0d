/*
 * Takes a TUN switch from a queued request to the core and back again. setTunEnabled and
 * requestTunEnabled both queue applyTunState, which snapshots the state, brings up the connection
 * if needed, changes the patch config and lets updateCoreConfig hand it to the core and check the
 * device. When that is not confirmed or throws, restoreTunSwitch puts the snapshot back.
 * Coroutines that touch members after a wait hold a copy of the shared alive_ flag and test it
 * first, since the object may be gone by then. Some hooks are called without a null test, so they
 * must be set before the first switch.
 */
#include "app/core_link/actions/tun_switch_actions.h"

#include <exception>
#include <utility>

#include "app/core_link/actions/action_context.h"
#include "app/core_link/actions/system_proxy_actions.h"
#include "app/core_link/core_client.h"
#include "app/core_link/core_failure.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/keyed_debouncer.h"

namespace tarvolen::state {

using corelink::CoreFailure;
using models::CoreFailureStage;

TunSwitchActions::TunSwitchActions(ProviderContainer& container, AppLogger& logger, Hooks hooks)
    : container_(container), logger_(logger), hooks_(std::move(hooks)),
      realTun_(container_.listen<bool>(realTunEnableProvider, [](const bool&, const bool&) {})) {}

// Suspended coroutines own a share of this flag, so they can still read it after the object is
// gone and stop before using a member.
TunSwitchActions::~TunSwitchActions() { *alive_ = false; }

// Changes the stored setting only; the core learns of it when updateCoreConfig next sends the
// parameters.
void TunSwitchActions::setPatchTun(bool enable) {
  container_.notifier(patchVexloConfigProvider)->updateStateIfChanged([enable](const models::PatchVexloConfig& p) {
    return p.copyWith([enable](models::PatchVexloConfig& n) { n.tun.enable = enable; });
  });
}

void TunSwitchActions::raiseCheckIp() {
  auto counter = container_.notifier(checkIpNumProvider);
  counter->setState(container_.read(checkIpNumProvider) + 1);
}

QCoro::Task<bool> TunSwitchActions::setTunEnabled(bool enable) {
  std::shared_ptr<bool> alive = alive_;
  TunRequestQueue::Apply apply = [this, alive](bool state) -> QCoro::Task<bool> {
    if (!*alive) co_return false;
    co_return co_await applyTunState(state);
  };
  const bool answer = co_await queue_.enqueue(enable, std::move(apply));
  // A false answer leaves both the choice to restore on connect and the saved configuration
  // untouched.
  if (!*alive || !answer) co_return answer;
  container_.notifier(networkSettingProvider)->updateStateIfChanged([enable](const models::NetworkProps& n) {
    return n.copyWith([enable](models::NetworkProps& c) { c.tunEnabledOnConnect = enable; });
  });
  // Saving follows the settings update, so the new choice is already in place when the hook runs.
  if (hooks_.saveConfigNow) co_await hooks_.saveConfigNow();
  co_return answer;
}

QCoro::Task<bool> TunSwitchActions::requestTunEnabled(bool enable) {
  // The choice to restore on connect is seeded from the patch the first time TUN is switched for the shell.
  if (!container_.read(networkSettingProvider).tunEnabledOnConnect) {
    // Read before queuing, because applyTunState overwrites the patch. With TUN on in the patch
    // and a request for off, true is kept here and survives the switch; once it is true, later
    // requests do not touch it.
    const bool current = container_.read(patchVexloConfigProvider).tun.enable;
    container_.notifier(networkSettingProvider)->updateStateIfChanged([current](const models::NetworkProps& n) {
      return n.copyWith([current](models::NetworkProps& c) { c.tunEnabledOnConnect = current; });
    });
  }
  std::shared_ptr<bool> alive = alive_;
  TunRequestQueue::Apply apply = [this, alive](bool state) -> QCoro::Task<bool> {
    if (!*alive) co_return false;
    co_return co_await applyTunState(state);
  };
  const bool answer = co_await queue_.enqueue(enable, std::move(apply));
  co_return answer;
}

QCoro::Task<bool> TunSwitchActions::applyTunState(bool enable) {
  std::shared_ptr<bool> alive = alive_;
  TunSwitchSnapshot snapshot;
  bool active = false;
  // The device is asked first, so the snapshot holds a fresh answer and its other values are read
  // together after the wait.
  if (hooks_.refreshTunStatus) active = co_await hooks_.refreshTunStatus(true);
  if (!*alive) co_return false;
  snapshot.wasStarted = container_.read(isStartProvider);
  snapshot.systemProxy = container_.read(networkSettingProvider).systemProxy;
  snapshot.tunSetting = container_.read(patchVexloConfigProvider).tun.enable;
  snapshot.tunActive = active;
  snapshot.coreConnected = container_.read(coreStatusProvider) == models::CoreStatus::connected;

  // A catch handler cannot contain co_await, so the error is held here and the restore runs after
  // the handler has ended.
  std::exception_ptr failure;
  try {
    // TUN on needs the connection and its system proxy up first.
    if (enable && (!snapshot.wasStarted || !snapshot.systemProxy)) {
      std::exception_ptr connectFailure;
      try {
        // The second argument keeps the connection from following up on TUN itself: such requests
        // go to the queue this switch is already running in.
        co_await hooks_.applyQuickConnection(true, false);
      } catch (...) {
        connectFailure = std::current_exception();
      }
      if (connectFailure) {
        try {
          // Rethrown only to sort it by type: a CoreFailure keeps its stage, anything else becomes
          // quickConnection with its text. Both land in the outer catch and lead to the restore.
          std::rethrow_exception(connectFailure);
        } catch (const CoreFailure&) {
          throw;
        } catch (...) {
          throw CoreFailure(CoreFailureStage::quickConnection, corelink::errorText(connectFailure));
        }
      }
    }
    // Setting and device must both match to skip the core. With the setting on but the device off,
    // a request for on still sends the parameters.
    if (snapshot.tunSetting != enable || snapshot.tunActive != enable) {
      setPatchTun(enable);
      // With false, errors are thrown to the catch below instead of being reported, so the caller
      // gets the cause after the restore.
      const bool taken = co_await updateCoreConfig(false);
      if (taken) co_return true;
      if (!*alive) co_return false;
      co_await restoreTunSwitch(snapshot);
      co_return false;
    }
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) {
    // An error during the restore is dropped so that the caller sees the one that made the switch
    // fail.
    try {
      co_await restoreTunSwitch(snapshot);
    } catch (...) {
    }
  }
  std::rethrow_exception(failure);
}

QCoro::Task<void> TunSwitchActions::restoreTunSwitch(TunSwitchSnapshot snapshot) {
  std::shared_ptr<bool> alive = alive_;
  setPatchTun(snapshot.tunSetting);
  // Turning TUN on may have restarted the core elevated and lost it; it comes back as it was.
  if (snapshot.coreConnected && !snapshot.tunSetting &&
      container_.read(coreStatusProvider) != models::CoreStatus::connected && hooks_.restartCore) {
    RestartOptions options;
    options.start = snapshot.wasStarted;
    // A failed restart must not stop the connection and proxy from being put back.
    try {
      co_await hooks_.restartCore(options);
    } catch (...) {
    }
    if (!*alive) co_return;
  }
  co_await restoreConnectionAndProxy(snapshot.wasStarted, snapshot.systemProxy);
  if (!*alive || !hooks_.refreshTunStatus) co_return;
  // If setting and device were both off before and the device now reads on, the parameters are
  // sent again. If they already disagreed before the switch, nothing more is sent.
  const bool now = co_await hooks_.refreshTunStatus(true);
  if (!*alive) co_return;
  // The device went out of line with a setting it used to match: the core takes the setting again.
  if (now != snapshot.tunActive && snapshot.tunActive == snapshot.tunSetting) {
    (void)co_await updateCoreConfig(true);
    if (!*alive) co_return;
    (void)co_await hooks_.refreshTunStatus(true);
  }
}

// A lost connection is started before the proxy changes, and an unwanted one is stopped after it,
// so the proxy is not left pointing at a stopped connection. Each step catches its own errors, so
// one failure does not block the next.
QCoro::Task<void> TunSwitchActions::restoreConnectionAndProxy(bool wasStarted, bool systemProxy) {
  std::shared_ptr<bool> alive = alive_;
  try {
    if (wasStarted && !container_.read(isStartProvider) && hooks_.syncTrafficPolling)
      co_await hooks_.syncTrafficPolling(true);
  } catch (...) {
  }
  if (!*alive) co_return;
  try {
    if (systemProxy != container_.read(networkSettingProvider).systemProxy && hooks_.applySystemProxy)
      (void)co_await hooks_.applySystemProxy(systemProxy);
  } catch (...) {
  }
  if (!*alive) co_return;
  try {
    if (!wasStarted && container_.read(isStartProvider) && hooks_.syncTrafficPolling)
      co_await hooks_.syncTrafficPolling(false);
  } catch (...) {
  }
}

QCoro::Task<bool> TunSwitchActions::updateCoreConfig(bool reportErrors) {
  if (!container_.read(initProvider)) co_return true;
  // The error runner only tells whether the update ran, so the update's own answer comes back
  // through this shared value.
  auto result = std::make_shared<bool>(false);
  std::function<QCoro::Task<void>()> update = [this, result]() -> QCoro::Task<void> {
    *result = co_await runUpdate();
  };
  ErrorReport report;
  report.rethrow = !reportErrors;
  report.errorFilter = [reportErrors](const std::exception_ptr&) { return !reportErrors; };
  report.trace = QStringLiteral("updateCoreConfig");
  const bool ran = co_await GlobalAppState::instance().runWithErrorReport(std::move(update), std::move(report));
  // Both are needed: runUpdate can end without an error and still give false, when the object went
  // away during a wait.
  co_return ran && *result;
}

void TunSwitchActions::scheduleCoreConfigUpdate(bool fullReapply) {
  // The flag is only ever raised here, so a call with true followed by one with false still leads
  // to a full re-apply.
  if (fullReapply) pendingFullReapply_ = true;
  std::weak_ptr<bool> weak = alive_;
  serviceDebouncer().call(models::FunctionTag::updateConfig, [this, weak] {
    auto alive = weak.lock();
    if (!alive || !*alive) return;
    // The lambda object is gone after this statement, so it captures nothing; its parameters are
    // copied into the coroutine and stay valid across waits.
    [](TunSwitchActions* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
      if (*alive) (void)co_await self->updateCoreConfig(true);
    }(this, alive);
  });
}

QCoro::Task<bool> TunSwitchActions::runUpdate() {
  std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    // Cleared before the work starts, so a request made during the waits below stays pending for
    // the next update. This path returns without checking the device.
    if (std::exchange(pendingFullReapply_, false)) {
      if (hooks_.reapplyCoreConfig) co_await hooks_.reapplyCoreConfig();
      if (hooks_.dropCoreConnections) co_await hooks_.dropCoreConnections();
      co_return true;
    }
    models::UpdateParams params = container_.read(updateParamsProvider);
    // Copied now because params is moved into the hook before the last check needs it.
    const bool wanted = params.tun.enable;
    TunAuthorizationResult privilege = TunAuthorizationResult::ready;
    if (hooks_.ensureTunPrivilege) privilege = co_await hooks_.ensureTunPrivilege(wanted);
    if (!*alive) co_return false;
    // After such a restart the parameters are not sent separately; only the device is checked.
    if (privilege == TunAuthorizationResult::coreRestarted) {
      const bool verified = co_await verifyTunState(wanted);
      co_return verified;
    }
    const std::string reply = co_await hooks_.updateConfig(std::move(params));
    if (!*alive) co_return false;
    // A refusal is no failure yet: the core is restarted with the new parameters and the device checked.
    if (!reply.empty()) {
      logger_.logAppMessage(QString::fromStdString("updateConfig failed: " + reply + ", restarting the core"),
                            models::LogLevel::warning);
      RestartOptions options;
      options.privileged = wanted;
      co_await hooks_.restartCore(options);
      if (!*alive) co_return false;
    }
    raiseCheckIp();
    const bool verified = co_await verifyTunState(wanted);
    co_return verified;
  } catch (...) {
    failure = std::current_exception();
  }
  // The device is read again so the known state is current before the error goes on to the caller.
  if (*alive && hooks_.refreshTunStatus) (void)co_await hooks_.refreshTunStatus(true);
  std::rethrow_exception(failure);
}

QCoro::Task<bool> TunSwitchActions::verifyTunState(bool expected) {
  std::shared_ptr<bool> alive = alive_;
  const bool on = co_await hooks_.getTunStatus();
  // Stored before the comparison, so a mismatch also leaves the real state behind. The exception
  // below then passes through runUpdate's catch.
  if (*alive) container_.notifier(realTunEnableProvider)->setState(on);
  if (on == expected) co_return true;
  throw CoreFailure(expected ? CoreFailureStage::tunNotActive : CoreFailureStage::tunStillActive);
}

// The hooks keep references to `tun` and `proxy`, so both must outlive every call made through
// them.
void connectTunSwitch(TunSwitchActions& tun, SystemProxyActions& proxy, ProviderContainer& container) {
  auto setup = container.notifier(setupActionProvider);
  auto core = container.notifier(coreActionProvider);
  TunSwitchActions::Hooks& h = tun.hooks();
  h.refreshTunStatus = [setup](bool force) { return setup->refreshTunStatus(force); };
  h.applyQuickConnection = [&proxy](bool enable, bool syncTun) { return proxy.applyQuickConnection(enable, syncTun); };
  h.applySystemProxy = [&proxy](bool enable) {
    SystemProxyActions::ApplyOptions options;
    // A restore calls this from inside a running switch, so the proxy change must not ask for
    // another one.
    options.syncTun = false;
    return proxy.applySystemProxy(enable, std::move(options));
  };
  h.syncTrafficPolling = [setup](bool running) { return setup->syncTrafficPolling(running); };
  h.restartCore = [core](RestartOptions options) { return core->restartCore(std::move(options)); };
  h.ensureTunPrivilege = [setup](bool wanted) { return setup->ensureTunPrivilege(wanted); };
  h.updateConfig = [](models::UpdateParams params) -> QCoro::Task<std::string> {
    const std::string reply = co_await serviceCore().updateConfig(params);
    co_return reply;
  };
  h.getTunStatus = [] { return serviceCore().getTunStatus(); };
  h.reapplyCoreConfig = [setup] { return setup->setupProfileWithRecovery(true); };
  h.dropCoreConnections = []() -> QCoro::Task<void> { (void)co_await serviceCore().closeConnections(); };
  h.saveConfigNow = []() -> QCoro::Task<void> {
    if (const auto& save = connectServices().savePreferences) save();
    co_return;
  };
  SystemProxyActions::RequestTun request = [&tun](bool enable) { return tun.requestTunEnabled(enable); };
  SystemProxyActions::RefreshTun refresh = [setup] { return setup->refreshTunStatus(true); };
  proxy.setTunHooks(std::move(request), std::move(refresh));
}

}  // namespace tarvolen::state
