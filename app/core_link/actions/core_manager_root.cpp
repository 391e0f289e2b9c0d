/*
 * Connects the core's events and its crash recovery to the application's providers. Log lines,
 * delays, requests and loaded providers are passed on to their notifiers, and a crash goes to the
 * manager, which holds the root as its host and through it reads the core's state, shows notices
 * and restarts or stops the core. Restarts go through the core action notifier, so they wait their
 * turn among the other core operations. A second class answers the app listeners from the same
 * container, passing their calls to the core client, the set-up notifier, the manager or an
 * optional hook.
 */
#include "app/core_link/actions/core_manager_root.h"

#include "app/core_link/actions/action_context.h"
#include "app/core_link/actions/core_action_notifier.h"
#include "app/core_link/actions/setup_action_notifier.h"
#include "app/core_link/core_client.h"
#include "app/core_link/core_failure.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/utils/keyed_debouncer.h"

namespace tarvolen::state {

CoreManagerRoot::CoreManagerRoot(ProviderContainer& container, corelink::CoreEventHandler& events, Clock& clock)
    : container_(container), events_(events), manager_(*this, clock) {
  // Joined in the body, when all members are initialised, because an event handler may use the
  // container and the manager.
  events_.addListener(this);
  isStart_ = container_.listen<bool>(isStartProvider,
                                     [this](const bool&, const bool& next) { manager_.onIsStartChanged(next); });
}

CoreManagerRoot::~CoreManagerRoot() { dispose(); }

void CoreManagerRoot::dispose() {
  // The destructor calls this too, so after an explicit dispose the second call must end here.
  if (!mounted_) return;
  // Cleared before the rest, so that mounted() already answers false to the manager while it is
  // being disposed.
  mounted_ = false;
  manager_.dispose();
  isStart_.close();
  events_.removeListener(this);
}

bool CoreManagerRoot::exitBegun() const {
  // An unset hook counts as no exit begun.
  const auto& begun = connectServices().exitBegun;
  return begun && begun();
}
models::CoreStatus CoreManagerRoot::coreStatus() const { return container_.read(coreStatusProvider); }
bool CoreManagerRoot::isStart() const { return container_.read(isStartProvider); }
bool CoreManagerRoot::initialised() const { return container_.read(initProvider); }
std::size_t CoreManagerRoot::pendingCoreActions() const {
  return container_.notifier(coreActionProvider)->pendingCount();
}
void CoreManagerRoot::showNoticeIn(const QString& text) { GlobalAppState::instance().showNotice(text); }
void CoreManagerRoot::showNotice(const QString& text) { GlobalAppState::instance().showNotice(text); }

QCoro::Task<void> CoreManagerRoot::restartCore(bool start, std::function<bool()> isCurrent) {
  auto core = container_.notifier(coreActionProvider);
  RestartOptions options;
  options.start = start;
  // The predicate travels with the queued restart, which may run well after this call and has to
  // ask again then. The privileged option keeps its default, false.
  options.shouldContinue = std::move(isCurrent);
  co_await core->restartCore(options);
}

QCoro::Task<bool> CoreManagerRoot::stopCore() { return serviceCore().stopCore(); }

void CoreManagerRoot::setListenerStarted(bool started) {
  container_.notifier(setupActionProvider)->setListenerStarted(started);
}
void CoreManagerRoot::setRealTunEnable(bool enabled) { container_.notifier(realTunEnableProvider)->setState(enabled); }
void CoreManagerRoot::setRealSystemProxyEnable(bool enabled) {
  container_.notifier(realSystemProxyEnableProvider)->setState(enabled);
}
void CoreManagerRoot::setCoreStatus(models::CoreStatus status) {
  container_.notifier(coreStatusProvider)->setState(status);
}

void CoreManagerRoot::onLog(const models::Log& entry) { container_.notifier(logsProvider)->appendLogEntry(entry); }

void CoreManagerRoot::onDelay(const models::Delay& delay) {
  // Recorded on the notifier of now, whose groups are refreshed later.
  auto proxies = container_.notifier(proxiesActionProvider);
  proxies->queueDelayResult(delay);
  serviceDebouncer().call(
      models::FunctionTag::updateDelay,
      [proxies] {
        // The notifier was captured when the delay arrived and may have been retired before the
        // timer fires, hence the check. The refresh runs on its own, and nobody waits for its
        // task.
        if (proxies->isLive()) auto refresh = proxies->updateGroups();
      },
      kGroupsRefreshDebounce);
}

void CoreManagerRoot::onRequest(const models::TrackerInfo& request) {
  auto requests = container_.notifier(requestsProvider);
  requests->setState(requests->state().added(request));
}

void CoreManagerRoot::onLoaded(const std::string& providerName) {
  // Expires when the root is destroyed, which can happen during the fetch or during the five
  // seconds before the refresh.
  std::weak_ptr<bool> alive = alive_;
  // The lambda captures nothing and takes all it needs as parameters: these are copied into the
  // coroutine's frame, while captures would die with the temporary lambda at the first suspension.
  [](CoreManagerRoot* self, std::weak_ptr<bool> alive, std::string name) -> QCoro::Task<void> {
    // Stays empty when the fetch throws; the error is reported and the replacement below still
    // runs, with the empty value.
    std::optional<models::ExternalProvider> provider;
    try {
      provider = co_await serviceCore().getExternalProvider(name);
    } catch (...) {
      reportUnhandledError(std::current_exception());
    }
    // Nothing may be read through self after the wait until this test has passed.
    if (alive.expired()) co_return;
    self->container_.notifier(providersProvider)->replaceExternalProvider(provider);
    // The notifier the provider holds when the refresh fires.
    ProviderContainer* container = &self->container_;
    serviceDebouncer().call(
        models::FunctionTag::loadedProvider,
        [container, alive] {
          if (!alive.expired()) auto refresh = container->notifier(proxiesActionProvider)->updateGroups();
        },
        kGroupsRefreshDebounce);
  }(this, alive, providerName);
}

void CoreManagerRoot::onCrash(const std::string& reason) {
  // Recovery continues by itself after this handler returns, so the event source is not held up by
  // a restart.
  auto recovery = manager_.recoverFromCoreCrash(QString::fromStdString(reason));
}

void CoreManagerRoot::setUpdating(const QString& key, bool updating) {
  container_.notifier(isUpdatingProvider(key.toStdString()))->setState(updating);
}

ConnectListenerActions::ConnectListenerActions(ProviderContainer& container, CoreManagerRoot& root)
    : container_(container), root_(root) {}

bool ConnectListenerActions::isConnectionStarted() const {
  return container_.notifier(setupActionProvider)->isConnectionStarted();
}

QCoro::Task<bool> ConnectListenerActions::stopListener() { return serviceCore().stopListener(); }

QCoro::Task<std::expected<bool, std::string>> ConnectListenerActions::startListener() {
  // Turns an exception into a value: the caller receives true or false as the core answered, or
  // the error's text when the call threw.
  std::exception_ptr failure;
  bool ok = false;
  try {
    ok = co_await serviceCore().startListener();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(corelink::errorText(failure).toStdString());
  co_return ok;
}

void ConnectListenerActions::updateRunningCore(bool needsRestart) {
  // The shell's TUN switch owns the core's parameter update; without a shell there is no running core to update.
  if (liveUpdate) liveUpdate(needsRestart);
}

void ConnectListenerActions::cancelAutoReconnect() { root_.managerState().autoReconnect().cancel(); }

void ConnectListenerActions::scheduleSavePreferences() {
  if (savePreferences) savePreferences();
}

void ConnectListenerActions::applyCurrentProfile() {
  ApplyOptions options;
  // Forced, and not awaited: the caller goes on before the profile has been applied.
  options.force = true;
  auto apply = container_.notifier(setupActionProvider)->applyProfile(std::move(options));
}

void ConnectListenerActions::runIpCheck() {
  if (ipCheck) ipCheck();
}

}  // namespace tarvolen::state
