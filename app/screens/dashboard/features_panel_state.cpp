/*
 * Backs the dashboard's feature tiles. Getters read the provider container afresh on each call,
 * and listeners on the four providers they use ask for a queued `changed()`, so the object caches
 * no provider value. Toggles go to `features_`, which holds the busy flags, while side effects run
 * through `hooks_`, filled with the app's services or handed in by the caller. Copying the proxy
 * command is a round trip: a coroutine asks QML for a shell, waits on `sheet_`, and resumes once a
 * choice or dismissal completes it. Coroutines that may outlive the object hold a copy of `alive_`
 * and test it before touching members again.
 */
#include "app/screens/dashboard/features_panel_state.h"


#include "platform/clipboard/clipboard.h"

#include "app/core_link/actions/action_context.h"
#include "app/core_link/actions/setup_action_notifier.h"
#include "app/core_link/actions/system_proxy_actions.h"
#include "app/core_link/core_notices.h"
#include "app/l10n/app_localizations.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/one_shot.h"

namespace tarvolen::screens::dashboard {

using models::ProxyEnvironmentType;

namespace {

// One slot for the whole process, created on first use and empty until `setLocalIpRefresh` fills
// it. Being returned by reference, it serves both the writer and the hook that calls it.
std::function<QCoro::Task<void>()>& localIpRefresh() {
  static std::function<QCoro::Task<void>()> refresh;
  return refresh;
}

FeaturesPanelState::Hooks appHooks(state::ProviderContainer* container) {
  FeaturesPanelState::Hooks hooks;
  if (!container) return hooks;
  // The service is looked up on each call, so one installed after the panel was built is still
  // used. With none installed the switch reports false, as a failed change.
  hooks.controls.setTunEnabled = [](bool enable) -> QCoro::Task<bool> {
    const auto& set = state::connectServices().setTunEnabled;
    if (!set) co_return false;
    co_return co_await set(enable);
  };
  hooks.controls.setupProfileWithRecovery = [container]() -> QCoro::Task<void> {
    co_await container->notifier(state::setupActionProvider)->setupProfileWithRecovery(true);
  };
  hooks.controls.showCoreFailure = [](const corelink::CoreFailure& f) { corelink::showCoreFailure(f); };
  hooks.refreshTunStatus = [container]() -> QCoro::Task<void> {
    (void)co_await container->notifier(state::setupActionProvider)->refreshTunStatus(false);
  };
  // This hook is set even when no refresh is installed, so the emptiness test has to happen here,
  // at call time.
  hooks.refreshLocalIp = []() -> QCoro::Task<void> {
    if (localIpRefresh()) co_await localIpRefresh()();
  };
  hooks.setClipboard = [](QString text) -> QCoro::Task<void> {
    ::platform::clipboard::setText(text);
    co_return;
  };
  return hooks;
}

}  // namespace

std::optional<QString> intranetIpValue(const std::optional<std::string>& localIp) {
  if (!localIp) return std::nullopt;
  if (localIp->empty()) return l10n::AppLocalizations().noNetwork();
  return QString::fromStdString(*localIp);
}

void setLocalIpRefresh(std::function<QCoro::Task<void>()> refresh) { localIpRefresh() = std::move(refresh); }

// The QML state container must be in place before QML creates this object, because it is
// dereferenced here.
FeaturesPanelState::FeaturesPanelState(QObject* parent)
    : FeaturesPanelState(*state::qml::stateContainer(), appHooks(state::qml::stateContainer()), parent) {}

FeaturesPanelState::FeaturesPanelState(state::ProviderContainer& container, Hooks hooks, QObject* parent)
    : QObject(parent), container_(&container), hooks_(std::move(hooks)) {
  features_ = std::make_unique<state::NetworkFeaturesState>(container, hooks_.controls);
  bind();
}

// Suspended coroutines share this flag and outlive the object, so they learn from it that `this`
// is gone.
FeaturesPanelState::~FeaturesPanelState() { *alive_ = false; }

void FeaturesPanelState::bind() {
  // Goes through the queued request and not a direct emit, so a burst of provider changes does not
  // make QML re-read every property each time. A getter that reads a further provider needs a
  // listener here, or its tile goes stale.
  auto again = [this](const auto&, const auto&) { changedSoon_.request(); };
  auto& c = *container_;
  subscriptions_.push_back(c.listen<bool>(state::realTunEnableProvider, again));
  subscriptions_.push_back(c.listen<std::optional<std::string>>(state::localIpProvider, again));
  subscriptions_.push_back(c.listen<models::NetworkProps>(state::networkSettingProvider, again));
  subscriptions_.push_back(c.listen<std::optional<models::Profile>>(state::currentProfileProvider, again));
}

std::optional<std::string> FeaturesPanelState::localIp() const { return container_->read(state::localIpProvider); }
bool FeaturesPanelState::tunOn() const { return container_->read(state::realTunEnableProvider); }
bool FeaturesPanelState::campusOn() const {
  return container_->read(state::networkSettingProvider).dnsHijackProtection;
}
bool FeaturesPanelState::chainEnabled() const {
  return container_->read(state::networkSettingProvider).chainProxy.enabled;
}
// True as soon as a profile is current; the profile's content is not examined.
bool FeaturesPanelState::hasScript() const { return container_->read(state::currentProfileProvider).has_value(); }

QStringList FeaturesPanelState::shellNames() const {
  QStringList names;
  // An entry's position is the index QML hands to `chooseShell`: bash is 0, powershell is 4. The
  // order must agree with the shell list that the copy action passes to its callback.
  for (auto t : {ProxyEnvironmentType::bash, ProxyEnvironmentType::fish, ProxyEnvironmentType::nushell,
                 ProxyEnvironmentType::cmd, ProxyEnvironmentType::powershell})
    names << QString::fromLatin1(models::proxyEnvironmentDisplayName(t).data(),
                                 qsizetype(models::proxyEnvironmentDisplayName(t).size()));
  return names;
}

void FeaturesPanelState::opened() {
  // Dropping the task does not cancel it: a QCoro coroutine starts at once and runs on after its
  // Task is destroyed. The other discarded `run` variables rely on the same.
  if (hooks_.refreshTunStatus) auto run = hooks_.refreshTunStatus();
}

QCoro::Task<bool> FeaturesPanelState::toggleTunWithFeedback(bool value) {
  auto alive = alive_;
  // The change is started before the first `changed()`, so a busy flag raised before its first
  // suspension is already visible to QML. The second signal, after the await, shows the outcome
  // and is skipped if the panel was destroyed meanwhile.
  auto run = features_->toggleTunWithFeedback(value);
  emit changed();
  const bool result = co_await std::move(run);
  if (*alive) emit changed();
  co_return result;
}

QCoro::Task<void> FeaturesPanelState::toggleCampusNetworkMode(bool value) {
  auto alive = alive_;
  auto run = features_->applyNetworkOptionChange(value);
  emit changed();
  co_await std::move(run);
  if (*alive) emit changed();
}

void FeaturesPanelState::toggleTun(bool value) { auto run = toggleTunWithFeedback(value); }
void FeaturesPanelState::toggleCampus(bool value) { auto run = toggleCampusNetworkMode(value); }

void FeaturesPanelState::refreshLocalIp() {
  if (hooks_.refreshLocalIp) auto run = hooks_.refreshLocalIp();
}

QCoro::Task<void> FeaturesPanelState::copyProxyEnvCommand() {
  auto alive = alive_;
  state::ProxyEnvCopy copy;
  copy.chooseShell = [this, alive](QString, std::vector<ProxyEnvironmentType> shells)
      -> QCoro::Task<std::optional<ProxyEnvironmentType>> {
    // The callback may run after the panel is destroyed, so the flag is tested before `this` is
    // used; no shell then means nothing was chosen.
    if (!*alive) co_return std::nullopt;
    auto sheet = state::OneShot<std::optional<int>>::make();
    // The coroutine keeps its own reference, so the one-shot outlives the moment when the
    // answering method empties `sheet_`.
    sheet_ = sheet;
    emit shellSheetRequested();
    const std::optional<int> index = *co_await sheet->wait();
    // A dismissal arrives as no value, and a negative index counts as one too. With five shells,
    // index 2 picks the third and index 7 is clamped to 4, the last.
    if (!index || *index < 0) co_return std::nullopt;
    // Every index past the fourth is the last shell.
    co_return shells[std::min<std::size_t>(std::size_t(*index), shells.size() - 1)];
  };
  copy.setClipboard = hooks_.setClipboard;
  copy.mounted = [alive] { return *alive; };
  co_await state::copyProxyEnvCommand(*container_, std::move(copy));
}

void FeaturesPanelState::copyEnvironment() { auto run = copyProxyEnvCommand(); }

void FeaturesPanelState::chooseShell(int index) {
  // `sheet_` is emptied before completing, so a second tap or a later dismissal finds nothing to
  // answer, and code resumed by the completion may store a new sheet without having it wiped.
  if (auto sheet = std::exchange(sheet_, nullptr)) sheet->complete(index);
}

void FeaturesPanelState::dismissShellSheet() {
  if (auto sheet = std::exchange(sheet_, nullptr)) sheet->complete(std::nullopt);
}

// Marks the controls unmounted first, then ends a copy still waiting for its shell, which would
// otherwise stay suspended with no sheet left to answer it.
void FeaturesPanelState::closed() {
  features_->setMounted(false);
  dismissShellSheet();
}

}  // namespace tarvolen::screens::dashboard
