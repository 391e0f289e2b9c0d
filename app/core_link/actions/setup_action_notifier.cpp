/*
 * Brings a profile to the core and runs the connection on top of it. A set-up goes from
 * applyProfile through one or two passes of applyProfileOnce: privilege check, assembly,
 * comparison with GlobalAppState's lastSetupDigest, then setupBody, which writes the file, calls
 * the core, runs the success action and refreshes the groups. A start or stop enters at
 * updateRunStatus, which numbers the run, and runBody hands startTrafficPolling to the set-up as
 * its success action. Guards made from that number let a superseded run drop out after an await.
 * setupOutdated_ carries an interrupted or thrown set-up over to the next start.
 */
#include "app/core_link/actions/setup_action_notifier.h"

#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include "app/core_link/actions/common_action_notifier.h"
#include "app/core_link/actions/core_action_notifier.h"
#include "app/core_link/core_client.h"
#include "app/core_link/core_failure.h"
#include "app/core_link/core_log.h"
#include "app/core_link/core_notices.h"
#include "app/core_link/tun_status_probe.h"
#include "app/models/proxy_selection.h"
#include "app/profiles/config_assembly.h"
#include "app/profiles/setup.h"
#include "app/state/container/future_provider.h"
#include "app/state/global/global_app_state.h"
#include "app/state/preferences/preference_store.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/app_paths.h"
#include "app/state/utils/keyed_debouncer.h"

namespace tarvolen::state {

using corelink::CoreFailure;
using models::CoreFailureStage;

const NotifierProvider<SetupActionNotifier> setupActionProvider("setupActionProvider", Lifetime::kept);

namespace {

constexpr auto kTunStatusLimit = std::chrono::seconds(3);

// The co_return is never reached, but it makes this a coroutine: the exception is stored in the
// task and comes out where the task is awaited, not out of the call itself.
QCoro::Task<void> rethrowing(std::exception_ptr failure) {
  std::rethrow_exception(failure);
  co_return;
}

// The guard is asked when the action is due, not when the set-up began. A stale run skips the
// action without an error. The parameters are taken by value so that they live in the coroutine's
// frame while the action is awaited.
QCoro::Task<void> guardedCall(std::function<bool()> guard, ContextAction action, ActionContext ctx) {
  if (!guard()) co_return;
  co_await action(ctx);
}

// The value of a future provider once it has one; its error is thrown.
template <class T>
QCoro::Task<T> awaitFutureValue(detail::ContainerCore& core, ProviderOf<AsyncValue<T>> provider) {
  detail::Node& node = detail::resolve(core, provider.def(), provider.arg());
  AsyncValue<T> current = detail::readState<AsyncValue<T>>(node);
  if (current.isLoading()) {
    auto done = state::OneShot<AsyncValue<T>>::make();
    // Listening also keeps the state from being released while it loads.
    Subscription sub = detail::addListener(node, [done](const void*, const void* next) {
      // A notification without a value and one that is still loading are both passed over, so the
      // wait ends only with a value or an error.
      if (!next) return;
      const auto& value = *static_cast<const AsyncValue<T>*>(next);
      if (!value.isLoading()) done->complete(value);
    });
    auto got = co_await done->wait();
    current = *got;
  }
  // The error is tested first because the next line dereferences the value unconditionally.
  if (current.hasError()) std::rethrow_exception(current.error());
  T value = *current.value();
  co_return value;
}

QCoro::Task<profiles::Result<models::json::object>> coreGetConfig(std::string path) {
  co_return co_await serviceCore().getConfig(std::move(path));
}

// What the assembly reads besides the set-up state, for an apply and for the preview alike.
profiles::AssemblyInputs assemblyInputs(Ref& r, std::optional<models::ChainProxyTarget> target) {
  const AppPaths paths(serviceHomeDir());
  profiles::AssemblyInputs inputs;
  inputs.profilesPath = paths.profilesDirPath().toStdString();
  inputs.scriptsPath = paths.scriptsDirPath().toStdString();
  inputs.getConfig = coreGetConfig;
  // The settings are copied into the inputs here, so a change made while the assembly is awaited
  // does not mix into the same configuration.
  inputs.network = r.read(networkSettingProvider);
  inputs.overrideDns = r.read(overrideDnsProvider);
  inputs.chainTarget = std::move(target);
  inputs.defaultUA = connectServices().defaultUserAgent;
  return inputs;
}

bool endsWith(const std::string& text, std::string_view tail) {
  // The size test must come first: with a text shorter than the tail the unsigned subtraction
  // would wrap around.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  // An empty pattern is found at every position, so the loop below would never end.
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again: "a" to "aa" in "ba" gives "baa", and the search goes on at 3 and stops.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string maskChainProxyPassword(std::string text, const std::string& password) {
  // Without a password there is nothing to hide, and the written form of an empty string could
  // match unrelated empty values.
  if (password.empty()) return text;
  // Found in the writer's own form of the text, whatever escapes it needs.
  replaceAll(text, profiles::yamlStringText(password), "\"******\"");
  return text;
}

void writeConfigFile(const QString& path, const std::string& text) {
  const QString dir = QFileInfo(path).absolutePath();
  // mkpath also succeeds when the folder already exists, so only a real failure throws. In
  // setupBody either exception here stops the set-up before the core is called.
  if (!QDir().mkpath(dir)) throw std::runtime_error("cannot create " + dir.toStdString());
  // It holds the chain proxy's and the nodes' credentials: written whole, for the user alone.
  auto written = writeFileAtomically(path.toStdString(), text);
  if (!written) throw std::runtime_error("write " + path.toStdString() + ": " + written.error());
}

NoState SetupActionNotifier::build(Ref&) { return {}; }

SetupActionNotifier::~SetupActionNotifier() {
  // 0 stands for no pending timer, here and wherever tickTimer_ is tested.
  if (tickTimer_ != 0) serviceClock().cancelTimer(tickTimer_);
}

// Built on first use and then kept. The notifier owns the probe, so its callbacks hold only weak
// pointers; a shared one would form a cycle and neither would ever be released.
corelink::TunStatusProbe& SetupActionNotifier::tunStatusProbe() {
  if (!tunStatusProbe_) {
    std::weak_ptr<SetupActionNotifier> weak = self(this);
    corelink::TunStatusProbe::Config config;
    config.isEnabled = [] { return serviceCore().isCoreConnected(); };
    // Falls back to the last known TUN state, or to false when the notifier is gone or disposed.
    config.fallback = [weak] {
      auto me = weak.lock();
      return me && me->isLive() && me->ref().read(realTunEnableProvider);
    };
    config.onResult = [weak](bool on) {
      auto me = weak.lock();
      if (me && me->isLive()) me->ref().notifier(realTunEnableProvider)->setState(on);
    };
    config.onError = [](std::exception_ptr) {};
    config.query = [] { return serviceCore().getTunStatus(); };
    config.timeLimit = kTunStatusLimit;
    tunStatusProbe_ = std::make_unique<corelink::TunStatusProbe>(serviceClock(), std::move(config));
  }
  return *tunStatusProbe_;
}

// Computed afresh from the providers at each call. The result depends on the groups, which
// postSetupRefresh updates, so it can change from none to a target in the course of one
// applyProfile.
std::optional<models::ChainProxyTarget> SetupActionNotifier::activeChainTarget() {
  Ref r = ref();
  return models::resolveActiveChainProxyTarget(r.read(networkSettingProvider).chainProxy,
                                               r.read(currentProfileProvider), r.read(groupsProvider),
                                               r.read(patchVexloConfigProvider).mode);
}

QCoro::Task<void> SetupActionNotifier::applyProfile(ApplyOptions options, ActionContext ctx) {
  auto me = self(this);
  // Taken before the first pass, because that pass refreshes the groups. With none before and a
  // target after, a second pass builds the configuration with the target. It gets the same
  // options, so onSuccess can run twice and has to bear that; startTrafficPolling does, as it
  // keeps the listener, the start time and a single timer.
  const auto before = activeChainTarget();
  co_await applyProfileOnce(options, ctx);
  // A chain target that only the set-up's groups reveal needs a second set-up.
  if (!before && isLive() && activeChainTarget()) co_await applyProfileOnce(options, ctx);
}

void SetupActionNotifier::scheduleApplyProfile() {
  std::weak_ptr<SetupActionNotifier> weak = self(this);
  QTimer::singleShot(0, QCoreApplication::instance(), [weak] {
    auto me = weak.lock();
    if (me && me->isLive()) me->applyProfile();
  });
}

QCoro::Task<void> SetupActionNotifier::applyProfileOnce(ApplyOptions options, ActionContext ctx) {
  auto me = self(this);
  // An explicit profile wins over the current one. Both may be absent; the set-up then goes on
  // with no id instead of stopping.
  std::optional<models::Profile> p = options.profile ? options.profile : ref().read(currentProfileProvider);
  if (p && connectServices().downloadProfileIfMissing) {
    auto updated = co_await connectServices().downloadProfileIfMissing(*p);
    if (!isLive()) co_return;
    if (updated) {
      // From here on only the id of p is used, so the updated content counts only through
      // profilesProvider and has to be stored there before the pass goes on.
      ref().notifier(profilesProvider)->putProfile(*updated);
      p = updated;
    }
  }
  corelink::logCore(QStringLiteral("setup ===> ") + (p ? QString::number(p->id) : QStringLiteral("null")));
  // Read once and used for both the privilege check and the assembly, so the two agree on the TUN
  // flag even if it is changed during the awaits between them.
  const models::PatchVexloConfig patch = ref().read(patchVexloConfigProvider);
  const auto privilege = co_await ensureTunPrivilege(patch.tun.enable, ctx);
  // After a privileged restart this pass ends here: nothing is assembled or sent, and onSuccess
  // does not run.
  if (privilege == TunAuthorizationResult::coreRestarted || !isLive()) co_return;

  auto& global = GlobalAppState::instance();
  GuardedRunOptions run;
  // With propagateErrors the failure is to reach the caller, so rethrow is set together with the
  // filter that accepts every error.
  run.rethrow = options.propagateErrors;
  if (options.propagateErrors) run.errorFilter = acceptEveryError;
  run.showAsNotice = true;
  run.trace = QStringLiteral("in SetupActionNotifier::applyProfile");
  const std::optional<models::LoadingTag> loading =
      options.silent ? std::nullopt : std::optional(models::LoadingTag::proxies);

  profiles::AssembledConfig assembled;
  std::optional<models::ChainProxyTarget> target;
  models::SetupParams params;
  // co_await is not allowed in a catch handler, so the exception is carried out of the handler and
  // dealt with after it.
  std::exception_ptr failure;
  try {
    const std::optional<std::int64_t> id = p ? std::optional(p->id) : std::nullopt;
    const models::SetupState state = co_await awaitFutureValue(ref().core(), setupStateProvider(id));
    if (!isLive()) co_return;
    Ref r = ref();
    // Resolved only after the state has loaded, since the groups or the current profile may have
    // changed during that wait.
    target = activeChainTarget();
    profiles::AssemblyInputs inputs = assemblyInputs(r, target);
    // Must come before the assembly below, which moves inputs away; the network settings are still
    // needed here.
    params = profiles::buildSetupParams(r.read(selectedMapProvider), target, r.read(appSettingProvider).testUrl,
                                        inputs.network);
    auto built = co_await profiles::assembleCoreConfig(std::move(inputs), patch, state);
    if (!built) throw CoreFailure(CoreFailureStage::configApply, QString::fromStdString(built.error()));
    assembled = std::move(*built);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Reported, filtered or handed back as a failed set-up is.
    std::function<QCoro::Task<void>()> fail = [failure] { return rethrowing(failure); };
    co_await global.guardedRun(fail, loading, run);
    co_return;
  }
  if (!isLive()) co_return;

  // The digest is optional and empty until a configuration has been accepted, so the first set-up
  // never counts as unchanged. With force the comparison is skipped.
  if (!options.force && global.lastSetupDigest == assembled.changeKey) {
    // An unchanged configuration skips the file and setupConfig, but the success action and the
    // refresh still run.
    const bool ok = co_await completeSetupUnchanged(options.onSuccess, options.propagateErrors, ctx);
    if (ok) co_return;
    // The short way failed, so the core's state is in doubt: the digest is forgotten and the full
    // set-up below follows, which may run onSuccess a second time.
    global.lastSetupDigest.reset();
    if (!isLive()) co_return;
  }
  // The closure is not a coroutine itself; it only calls setupBody, which takes its values by
  // copy. The coroutine therefore never refers to captures that could be gone, and the captured me
  // keeps the notifier alive.
  std::function<QCoro::Task<void>()> body = [me, text = std::move(assembled.configText),
                                             key = std::move(assembled.changeKey), params,
                                             propagate = options.propagateErrors, onSuccess = options.onSuccess,
                                             ctx] { return me->setupBody(text, key, params, propagate, onSuccess, ctx); };
  co_await global.guardedRun(body, loading, run);
}

QCoro::Task<void> SetupActionNotifier::setupBody(std::string text, std::string changeKey, models::SetupParams params,
                                                 bool propagateErrors, ContextAction onSuccess, ActionContext ctx) {
  auto me = self(this);
  // The text reaches the core only through this file, as params does not carry it, so the file has
  // to be in place before setupConfig is called. If the write throws, the digest stays as it was.
  writeConfigFile(AppPaths(serviceHomeDir()).configYamlPath(), text);
  const std::string reply = co_await serviceCore().setupConfig(params);
  // An empty reply means accepted. A reply ending in "is empty" is let through only if the text
  // sent was empty too; for a text with content the same reply is thrown as a failure.
  if (!reply.empty()) {
    // The core's "configuration file ... is empty" is its answer to an empty text; any other text is a refusal.
    const bool emptyAccepted = text.empty() && endsWith(reply, "is empty");
    if (!emptyAccepted) throw corelink::coreFailureFromText(QString::fromStdString(reply));
  }
  // Only once accepted: a refused text is sent again even without force.
  GlobalAppState::instance().lastSetupDigest = changeKey;
  // Tested after the digest is stored: the core has taken the text whether or not this notifier
  // still lives, whereas everything below needs a live ref.
  if (!isLive()) co_return;
  ref().notifier(checkIpNumProvider)->incrementCounterState();
  if (onSuccess) co_await onSuccess(ctx);
  if (!isLive()) co_return;
  co_await postSetupRefresh(propagateErrors);
}

QCoro::Task<void> SetupActionNotifier::postSetupRefresh(bool requireNodes) {
  auto me = self(this);
  auto proxies = ref().notifier(proxiesActionProvider);
  // requireNodes is the caller's propagateErrors, handed down through setupBody or unchangedBody.
  co_await proxies->updateGroups(requireNodes);
  auto providers = co_await serviceCore().getExternalProviders();
  // The core call needs no ref, so liveness is tested only here, just before the provider is
  // written.
  if (!isLive()) co_return;
  ref().notifier(providersProvider)->setState(models::List<models::ExternalProvider>(std::move(providers)));
}

namespace {
QCoro::Task<void> unchangedBody(std::shared_ptr<SetupActionNotifier> me, ContextAction onSuccess, bool requireNodes,
                                ActionContext ctx, std::function<QCoro::Task<void>(bool)> refresh) {
  // Same order as in setupBody: the success action first, then the refresh, so a connection does
  // not wait for the groups before its polling starts.
  if (onSuccess) co_await onSuccess(ctx);
  if (!me->isLive()) co_return;
  co_await refresh(requireNodes);
}
}  // namespace

QCoro::Task<bool> SetupActionNotifier::completeSetupUnchanged(ContextAction onSuccess, bool propagateErrors,
                                                              ActionContext ctx) {
  auto me = self(this);
  std::function<QCoro::Task<void>(bool)> refresh = [me](bool requireNodes) {
    return me->postSetupRefresh(requireNodes);
  };
  std::function<QCoro::Task<void>()> body = [me, onSuccess, propagateErrors, ctx, refresh] {
    return unchangedBody(me, onSuccess, propagateErrors, ctx, refresh);
  };
  GuardedRunOptions run;
  run.showAsNotice = true;
  // Unlike in applyProfileOnce, rethrow is not set here: the outcome goes back as a bool, and
  // applyProfileOnce answers false with a full set-up.
  if (propagateErrors) run.errorFilter = acceptEveryError;
  run.trace = QStringLiteral("in SetupActionNotifier::completeSetupUnchanged");
  const bool ok = co_await GlobalAppState::instance().guardedRun(body, std::nullopt, run);
  co_return ok;
}

QCoro::Task<void> SetupActionNotifier::setupProfileWithRecovery(bool propagateErrors,
                                                                std::optional<models::Profile> profile,
                                                                ContextAction onSuccess, bool silent,
                                                                ActionContext ctx) {
  auto me = self(this);
  if (!profile) profile = ref().read(currentProfileProvider);
  // Bound to the run at entry. It is asked before the set-up, again before onSuccess, and once
  // more at the end to settle setupOutdated_.
  const auto guard = makeRunGuard(ctx);
  try {
    if (guard()) {
      ApplyOptions apply;
      apply.profile = profile;
      // A recovery does not rely on the digest: the configuration is sent even if it equals the
      // last accepted one.
      apply.force = true;
      apply.silent = silent;
      apply.propagateErrors = propagateErrors;
      if (onSuccess)
        apply.onSuccess = [guard, onSuccess](ActionContext c) { return guardedCall(guard, onSuccess, c); };
      co_await applyProfile(apply, ctx);
    }
    // If another run took over in the meantime, the set-up counts as outdated, and a later start
    // through runBody does it again instead of only starting the polling.
    setupOutdated_ = !guard();
  } catch (...) {
    setupOutdated_ = true;
    throw;
  }
}

QCoro::Task<TunAuthorizationResult> SetupActionNotifier::ensureTunPrivilege(bool tunWanted, ActionContext ctx) {
  auto me = self(this);
  // A restart is needed only if all three hold: TUN is wanted, it is not really on yet, and the
  // core lacks the privilege. With TUN already running or a privileged core the answer is ready at
  // once.
  if (tunWanted && !ref().read(realTunEnableProvider) && !serviceCore().isCorePrivileged()) {
    auto core = ref().notifier(coreActionProvider);
    std::function<QCoro::Task<void>()> restart = [core, ctx] {
      RestartOptions options;
      options.privileged = true;
      return core->restartCore(options, ctx);
    };
    co_await privilegeRestarts_.run("tun", restart);
    co_return TunAuthorizationResult::coreRestarted;
  }
  co_return TunAuthorizationResult::ready;
}

QCoro::Task<bool> SetupActionNotifier::refreshTunStatus(bool force) {
  auto me = self(this);
  const bool on = co_await tunStatusProbe().query(force);
  co_return on;
}

QCoro::Task<void> SetupActionNotifier::ensureListenerStarted(ActionContext) {
  auto me = self(this);
  // A started listener is not started again; only the TUN state is refreshed.
  if (listenerStarted_) {
    co_await refreshTunStatus();
    co_return;
  }
  // Thrown rather than returned, so that startTrafficPolling stops here and sets neither a start
  // time nor a timer.
  if (ref().read(suspendProvider)) throw std::runtime_error(std::string(kListenerSuspended));
  co_await serviceCore().startListener();
  // Set only after the core has answered: if startListener throws, the flag stays false and the
  // next call tries again.
  listenerStarted_ = true;
  co_await refreshTunStatus();
}

QCoro::Task<void> SetupActionNotifier::stopTrafficPolling(bool keepListener) {
  auto me = self(this);
  // The start time and the timer go before the first await, so the tick has stopped even while the
  // core is still closing its listener.
  runStartedAt_.reset();
  if (tickTimer_ != 0) serviceClock().cancelTimer(std::exchange(tickTimer_, 0));
  if (keepListener) co_return;
  co_await serviceCore().stopListener();
  // Cleared only after stopListener has returned; if that throws, the listener still counts as
  // started.
  listenerStarted_ = false;
  co_await refreshTunStatus();
}

std::function<bool()> SetupActionNotifier::makeRunGuard(const ActionContext& ctx) {
  // The number is fixed when the guard is made. A guard made in generation 4 turns false for good
  // once updateRunStatus raises generation_ to 5, and also when the notifier is disposed or the
  // caller's own guard fails.
  const std::int64_t g = ctx.generation.value_or(generation_);
  std::weak_ptr<SetupActionNotifier> weak = self(this);
  return [weak, g, extra = ctx.guard] {
    auto me = weak.lock();
    if (!me || !me->isLive() || me->generation_ != g) return false;
    return !extra || extra();
  };
}

QCoro::Task<void> SetupActionNotifier::updateRunStatus(bool isStart, bool applyProfile, ActionContext ctx) {
  auto me = self(this);
  // A stop always opens a new generation, which makes the guards of the run it ends false. A start
  // that brings a number keeps it: with generation_ at 3 and a start from run 2, runBody's guard
  // compares 3 with 2 and the late start does nothing.
  if (!isStart || !ctx.generation) ctx.generation = ++generation_;
  co_await runBody(isStart, applyProfile, ctx);
}

namespace {
void resetTrafficState(Ref r) {
  serviceCore().resetTraffic();
  auto traffics = r.notifier(trafficsProvider);
  // A fresh list with the same capacity, so clearing the history does not change its length limit.
  traffics->setState(models::BoundedList<models::Traffic>(traffics->state().maxLength()));
  r.notifier(totalTrafficProvider)->setState(models::Traffic{});
  r.notifier(runTimeProvider)->setState(std::nullopt);
  r.notifier(checkIpNumProvider)->incrementCounterState();
}
}  // namespace

QCoro::Task<void> SetupActionNotifier::runBody(bool isStart, bool withProfile, ActionContext ctx) {
  auto me = self(this);
  const auto guard = makeRunGuard(ctx);
  if (!guard()) co_return;
  if (!isStart) {
    co_await stopTrafficPolling(false);
    if (!isLive()) co_return;
    resetTrafficState(ref());
    co_return;
  }
  // Passed on as propagateErrors: with a profile, a failed set-up is thrown to the caller; without
  // one it is left to guardedRun's default handling.
  const bool hasProfile = ref().read(currentProfileProvider).has_value();
  // Used as the set-up's success action, so the listener and the tick start only after the
  // configuration was accepted.
  ContextAction polling = [me](ActionContext c) { return me->startTrafficPolling(c); };
  if (withProfile) {
    GlobalAppState::instance().startupResume = false;
    // Zero marks the run as begun while the set-up is still going on; no value means no run.
    ref().notifier(runTimeProvider)->setState(std::int64_t{0});
    try {
      co_await setupProfileWithRecovery(hasProfile, std::nullopt, polling, false, ctx);
    } catch (...) {
      // Only the run that is still current takes its zero back; otherwise the value may already
      // belong to a newer run.
      if (guard()) ref().notifier(runTimeProvider)->setState(std::nullopt);
      throw;
    }
    co_return;
  }
  // Read before the await, because the flag can change while the core is being started.
  const bool outdatedBefore = setupOutdated_;
  auto core = ref().notifier(coreActionProvider);
  const bool restarted = co_await core->startCoreIfDisconnected(ctx);
  if (!guard()) co_return;
  if (restarted) {
    // markInitialized tests setupOutdated_ again, so the mark is set only if the flag has been
    // cleared in the meantime.
    if (outdatedBefore) markInitialized();
    co_return;
  }
  // With a valid set-up and a core that was already connected, no configuration is sent: the
  // polling alone makes the start, and only once initProvider is true.
  if (!setupOutdated_) {
    if (ref().read(initProvider)) co_await startTrafficPolling(ctx);
    co_return;
  }
  if (!ref().read(initProvider)) co_await core->initCoreIfNeeded(ctx);
  if (!isLive()) co_return;
  co_await setupProfileWithRecovery(hasProfile, std::nullopt, polling, false, ctx);
  if (guard()) markInitialized();
}

QCoro::Task<void> SetupActionNotifier::startTrafficPolling(ActionContext ctx) {
  auto me = self(this);
  const auto guard = makeRunGuard(ctx);
  if (!guard()) co_return;
  co_await ensureListenerStarted(ctx);
  // Asked again, since a stop may have come while the listener was opening; going on would start a
  // tick for a run that has ended.
  if (!guard()) co_return;
  // A repeated start keeps the first start time, so the connection's age does not jump back to
  // zero.
  if (!runStartedAt_) runStartedAt_ = serviceClock().now();
  // tick arms a timer of its own, so a pending one must go first or two chains would tick side by
  // side.
  if (tickTimer_ != 0) serviceClock().cancelTimer(std::exchange(tickTimer_, 0));
  tick();
}

void SetupActionNotifier::tick() {
  if (!isLive()) return;
  // Handed to the coroutine lambda below as a parameter, not as a capture: the closure is gone
  // after the first suspension, while a parameter lives on in the coroutine's frame.
  auto common = ref().notifier(commonActionProvider);
  common->updateRunTime();
  // Not awaited; a failed poll is reported and the next tick polls again.
  [](std::shared_ptr<CommonActionNotifier> c) -> QCoro::Task<void> {
    try {
      co_await c->pollTraffic();
    } catch (...) {
      reportUnhandledError(std::current_exception());
    }
  }(common);
  std::weak_ptr<SetupActionNotifier> weak = self(this);
  tickTimer_ = serviceClock().startTimer(kConnectionTick, [weak] {
    auto me = weak.lock();
    if (!me) return;
    // This timer has fired, so its id is dropped before tick arms the next one. A disposed
    // notifier ends the chain, because tick returns before arming.
    me->tickTimer_ = 0;
    me->tick();
  });
}

QCoro::Task<void> SetupActionNotifier::syncTrafficPolling(bool running, ActionContext ctx) {
  auto me = self(this);
  // Unlike updateRunStatus this leaves generation_ alone, so guards of the current run stay true
  // when the polling is switched.
  const auto guard = makeRunGuard(ctx);
  if (!guard()) co_return;
  if (running) {
    co_await startTrafficPolling(ctx);
    co_return;
  }
  co_await stopTrafficPolling(true);
  if (guard()) resetTrafficState(ref());
}

void SetupActionNotifier::markInitialized() {
  // Liveness comes first because ref() is used below. An outdated set-up or a disconnected core
  // keeps the app from being marked, whoever calls.
  if (!isLive() || setupOutdated_ || !serviceCore().isCoreConnected()) return;
  auto init = ref().notifier(initProvider);
  if (!init->state()) init->setState(true);
}

void SetupActionNotifier::restoreTunOnConnect(bool resume) {
  Ref r = ref();
  auto networkNotifier = r.notifier(networkSettingProvider);
  auto patchNotifier = r.notifier(patchVexloConfigProvider);
  models::NetworkProps network = networkNotifier->state();
  models::PatchVexloConfig patch = patchNotifier->state();
  // Example: nothing stored and the patch's TUN on gives v = true, which is stored. If the system
  // proxy is off, the patch's TUN is then switched off, but the stored true remains and applies at
  // a later resume with the proxy on.
  const bool v = network.tunEnabledOnConnect.value_or(patch.tun.enable);
  network.tunEnabledOnConnect = v;
  networkNotifier->setState(network);
  patch.tun.enable = resume && network.systemProxy ? v : false;
  patchNotifier->setState(patch);
}

bool SetupActionNotifier::isConnectionStarted() const {
  // Strictly before now: in the very instant of the start this is still false.
  return runStartedAt_ && *runStartedAt_ < serviceClock().now();
}

QCoro::Task<std::string> SetupActionNotifier::previewSetupConfig(std::optional<std::int64_t> profileId) {
  auto me = self(this);
  std::string text;
  std::exception_ptr failure;
  try {
    // Shares the assembly with an apply but writes no file, sends no set-up and leaves
    // lastSetupDigest as it is.
    const models::SetupState state = co_await awaitFutureValue(ref().core(), setupStateProvider(profileId));
    if (!isLive()) co_return std::string();
    Ref r = ref();
    profiles::AssemblyInputs inputs = assemblyInputs(r, activeChainTarget());
    // Copied out before inputs is moved into the assembly; the mask needs it afterwards.
    const std::string password = inputs.network.chainProxy.password;
    auto built = co_await profiles::assembleCoreConfig(std::move(inputs), r.read(patchVexloConfigProvider), state);
    if (!built) throw std::runtime_error(built.error());
    text = maskChainProxyPassword(std::move(built->configText), password);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    GlobalAppState::instance().showNotice(corelink::errorText(failure));
    co_return std::string();
  }
  co_return text;
}

QCoro::Task<bool> SetupActionNotifier::switchTun(bool enable) {
  auto me = self(this);
  // The one TUN switch is the shell's (its queue, snapshot and restore); without it there is nothing to switch.
  const auto& set = connectServices().setTunEnabled;
  if (!set) co_return false;
  const bool ok = co_await set(enable);
  co_return ok;
}

QCoro::Task<void> SetupActionNotifier::switchSystemProxy(bool enable) {
  auto me = self(this);
  std::exception_ptr failure;
  try {
    const auto& apply = connectServices().applySystemProxy;
    // Stays false if the shell offers no applySystemProxy, so a missing switch is handled like a
    // refused one.
    bool ok = false;
    if (apply) ok = co_await apply(enable);
    if (!ok) throw CoreFailure(CoreFailureStage::quickConnection, QString());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    // Thrown again only to sort it by type: a CoreFailure keeps its own stage, anything else is
    // shown as quickConnection. The task itself ends normally, so the caller does not learn of the
    // failure.
    std::rethrow_exception(failure);
  } catch (const CoreFailure& f) {
    corelink::showCoreFailure(f);
  } catch (...) {
    corelink::showCoreFailure(CoreFailure(CoreFailureStage::quickConnection, corelink::errorText(failure)));
  }
}

}  // namespace tarvolen::state
