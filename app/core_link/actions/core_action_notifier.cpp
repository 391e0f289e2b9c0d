/*
 * Starts, initialises and restarts the core, one queued action at a time. Work enters through
 * runCoreActionSerially(), which marks the context so that nested calls run inline; restartBody()
 * and startupCoreInit() are the bodies it runs. Startup first brings the process up, with one
 * recovery attempt, then initialises it and resumes the last run or sets up the profile. Because
 * the notifier can go away at any suspension, methods hold themselves through me and test isLive()
 * before going on.
 */
#include "app/core_link/actions/core_action_notifier.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "app/core_link/actions/setup_action_notifier.h"
#include "app/core_link/core_client.h"
#include "app/core_link/core_failure.h"
#include "app/core_link/core_log.h"
#include "app/core_link/core_notices.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"

namespace tarvolen::state {

using corelink::CoreFailure;
using corelink::CoreUserError;
using models::CoreStatus;
using models::LogLevel;

const NotifierProvider<CoreActionNotifier> coreActionProvider("coreActionProvider", Lifetime::kept);

// Copies each missing seed file into the home directory and leaves existing ones untouched,
// whatever they contain. The first failure is logged and thrown on, so files copied before it
// remain.
void prepareGeoData(const QString& homeDir, const QString& seedRoot) {
  try {
    if (!QDir().mkpath(homeDir)) throw std::runtime_error("cannot create the home directory");
    const QDir home(homeDir);
    for (const char* name : kGeoSeedFiles) {
      const QString target = home.filePath(QString::fromLatin1(name));
      if (QFileInfo::exists(target)) continue;
      QFile seed(seedRoot + QString::fromLatin1(name));
      if (!seed.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + seed.fileName().toStdString() + ": " +
                                 seed.errorString().toStdString());
      const QByteArray bytes = seed.readAll();
      // Written whole or not at all: a half-written file would stand for good, as existing files are kept.
      QSaveFile out(target);
      // Checks run left to right, so a short write is never committed, and a QSaveFile destroyed
      // without commit leaves no target file behind.
      if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw std::runtime_error("cannot write " + target.toStdString() + ": " + out.errorString().toStdString());
    }
  } catch (const std::exception& e) {
    corelink::logCore(QStringLiteral("Failed to initialize geo data: ") + QString::fromStdString(e.what()),
                      LogLevel::error);
    throw;
  }
}

namespace {

QCoro::Task<void> ensureListenerWhen(std::function<bool()> condition, std::shared_ptr<SetupActionNotifier> setup,
                                     ActionContext ctx) {
  // An empty condition counts as yes. It is tested when the profile has been applied, not when the
  // callback was built.
  if (condition && !condition()) co_return;
  co_await setup->ensureListenerStarted(ctx);
}

}  // namespace

NoState CoreActionNotifier::build(Ref&) {
  // The chain begins with a signal that is already complete, so the first action does not wait.
  chainTail_ = state::Signal::make();
  chainTail_->complete({});
  return {};
}

corelink::CoreStartActions& CoreActionNotifier::startActions() {
  // Built on first use with a copy of startCore, so a start function set later is not picked up
  // here. The default looks up serviceCore() anew at each start.
  if (!startActions_) {
    auto start = connectServices().startCore;
    if (!start) start = [](bool privileged) { return serviceCore().startCore(privileged); };
    startActions_ = std::make_unique<corelink::CoreStartActions>(*this, std::move(start));
  }
  return *startActions_;
}

models::CoreStatus CoreActionNotifier::coreStatus() const { return ref().read(coreStatusProvider); }
void CoreActionNotifier::setCoreStatus(models::CoreStatus status) {
  ref().notifier(coreStatusProvider)->setState(status);
}
void CoreActionNotifier::clearLastSetupDigest() { GlobalAppState::instance().lastSetupDigest.reset(); }
void CoreActionNotifier::setListenerStarted(bool started) {
  ref().notifier(setupActionProvider)->setListenerStarted(started);
}

QCoro::Task<void> CoreActionNotifier::startCoreProcess(bool requirePrivileged) {
  auto me = self(this);
  co_await startActions().startCoreProcess(requirePrivileged);
}

QCoro::Task<void> CoreActionNotifier::startCoreChecked(bool requirePrivileged) {
  auto me = self(this);
  co_await startActions().startCoreChecked(requirePrivileged);
}

QCoro::Task<void> CoreActionNotifier::runCoreActionSerially(ContextAction action, ActionContext ctx) {
  // A nested call runs at once, since queuing it would make it wait for a signal that only its own
  // outer action completes.
  if (ctx.chain == this) {
    co_await action(ctx);
    co_return;
  }
  auto me = self(this);
  ++pendingCount_;
  // The tail is swapped before the first suspension, so actions run in the order they were called.
  auto previous = chainTail_;
  auto mine = state::Signal::make();
  chainTail_ = mine;
  if (previous) co_await previous->wait();
  ctx.chain = this;
  std::exception_ptr failure;
  try {
    co_await action(ctx);
  } catch (...) {
    failure = std::current_exception();
  }
  --pendingCount_;
  // The signal completes normally even after a failure, so one failed action does not block or
  // fail those behind it; only its own caller gets the exception.
  mine->complete({});
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> CoreActionNotifier::restartCore(RestartOptions options, ActionContext ctx) {
  auto me = self(this);
  // The body owns me and a copy of options, because it may run long after this call was queued.
  ContextAction body = [me, options](ActionContext c) { return me->restartBody(options, c); };
  co_await runCoreActionSerially(body, ctx);
}

QCoro::Task<void> CoreActionNotifier::restartBody(RestartOptions options, ActionContext ctx) {
  auto me = self(this);
  // Without a shouldContinue function nothing is abandoned. With one, it is asked again after each
  // slow step, so an outdated restart stops before its next effect.
  const auto abandon = [&options] { return options.shouldContinue && !options.shouldContinue(); };
  if (abandon()) co_return;
  Ref r = ref();
  const bool wantPrivileged = options.privileged || r.read(patchVexloConfigProvider).tun.enable;
  auto& core = serviceCore();
  // Read before stopping, as it decides below whether an unsuccessful stop matters.
  const bool wasConnected = core.isCoreConnected();
  auto setup = r.notifier(setupActionProvider);
  setup->setListenerStarted(false);
  setCoreStatus(CoreStatus::disconnected);
  bool stopped = false;
  try {
    stopped = co_await core.stopCore();
  } catch (...) {
    corelink::logCore(QStringLiteral("Core stop before restart failed: ") +
                          corelink::errorText(std::current_exception()),
                      LogLevel::warning);
  }
  if (!isLive()) co_return;
  // A stop that did not succeed is an error only if the core was connected; otherwise there was
  // nothing to stop and the start goes ahead.
  if (!stopped && wasConnected) throw CoreFailure(models::CoreFailureStage::coreStop, QString());
  if (abandon()) co_return;
  co_await startCoreChecked(wantPrivileged);
  if (abandon()) co_return;
  co_await initCoreIfNeeded(ctx);
  if (abandon() || !isLive()) co_return;
  r = ref();
  const bool hasProfile = r.read(currentProfileProvider).has_value();
  // An unguarded restart either resumes the run, when asked to or when isStartProvider is set, or
  // just applies the profile and then starts the listener.
  if (!options.shouldContinue) {
    if (!options.start && !r.read(isStartProvider)) {
      ApplyOptions apply;
      apply.force = true;
      // Without a profile, apply errors are not passed on, so the restart itself still succeeds.
      apply.propagateErrors = hasProfile;
      apply.onSuccess = [setup](ActionContext c) { return ensureListenerWhen(nullptr, setup, c); };
      co_await setup->applyProfile(apply, ctx);
    } else {
      co_await setup->updateRunStatus(true, true, ctx);
    }
    co_return;
  }
  // A guarded restart applies silently and does not touch the run status; the guard is asked once
  // more before the listener starts.
  ApplyOptions apply;
  apply.force = true;
  apply.silent = true;
  apply.propagateErrors = hasProfile;
  apply.onSuccess = [setup, cont = options.shouldContinue](ActionContext c) {
    return ensureListenerWhen(cont, setup, c);
  };
  co_await setup->applyProfile(apply, ctx);
}

QCoro::Task<void> CoreActionNotifier::initCoreIfNeeded(ActionContext) {
  auto me = self(this);
  auto& core = serviceCore();
  const bool isInit = co_await core.isCoreInitialised();
  if (!isLive()) co_return;
  // A core that is already initialised only has its proxy groups refreshed.
  if (isInit) {
    auto proxies = ref().notifier(proxiesActionProvider);
    co_await proxies->updateGroups();
    co_return;
  }
  // The seed files must be in place before the core initialises, and a failure here throws before
  // initCore() is called.
  prepareGeoData(serviceHomeDir(), connectServices().seedRoot);
  const bool ok = co_await core.initCore(ref().read(versionProvider));
  corelink::logCore(QStringLiteral("init result: ") + (ok ? QStringLiteral("true") : QStringLiteral("false")));
  if (!ok) throw CoreFailure(models::CoreFailureStage::coreStart, QString());
}

// Returns true when it performed a restart and false when the core was already connected, with
// failures thrown.
QCoro::Task<bool> CoreActionNotifier::startCoreIfDisconnected(ActionContext ctx) {
  auto me = self(this);
  if (serviceCore().isCoreConnected()) co_return false;
  RestartOptions options;
  options.start = true;
  co_await restartCore(options, ctx);
  co_return true;
}

QCoro::Task<void> CoreActionNotifier::initCoreQueued() {
  auto me = self(this);
  ContextAction body = [me](ActionContext c) { return me->startupCoreInit(c); };
  // The empty context makes this a queued action rather than an inline one.
  ActionContext none;
  co_await runCoreActionSerially(body, std::move(none));
}

QCoro::Task<void> CoreActionNotifier::startupCoreInit(ActionContext ctx) {
  auto me = self(this);
  const bool ok = co_await startCoreForStartup(ctx);
  if (!ok || !isLive()) co_return;
  co_await initCoreIfNeeded(ctx);
  if (!isLive()) co_return;
  co_await resumeAfterStartup(ctx);
}

bool CoreActionNotifier::computeResume() {
  Ref r = ref();
  auto setup = r.notifier(setupActionProvider);
  const auto& started = setup->runStartedAt();
  // A start time in the past means a run is under way and should be resumed; failing that, the
  // autoRun setting decides.
  if (started && *started < serviceClock().now()) return true;
  return r.read(appSettingProvider).autoRun;
}

QCoro::Task<void> CoreActionNotifier::restartCoreWithNotice() {
  auto me = self(this);
  // A second call during a restart returns without a notice. The first reports success and failure
  // alike through the notice, with an empty failure standing for success, and does not throw the
  // restart's error on.
  if (restartWithNoticeBusy_) co_return;
  restartWithNoticeBusy_ = true;
  std::exception_ptr failure;
  try {
    co_await restartCore();
  } catch (...) {
    failure = std::current_exception();
  }
  GlobalAppState::instance().showNotice(corelink::coreRestartNotice(failure));
  restartWithNoticeBusy_ = false;
}

QCoro::Task<bool> CoreActionNotifier::startCoreForStartup(ActionContext) {
  auto me = self(this);
  auto setup = ref().notifier(setupActionProvider);
  // Comes before the TUN setting is read, so the start below uses the value as it stands after
  // this call.
  setup->restoreTunOnConnect(computeResume());
  const bool tunWanted = ref().read(patchVexloConfigProvider).tun.enable;
  bool secondAttempt = false;
  try {
    co_await startCoreProcess(tunWanted);
  } catch (const CoreFailure& failure) {
    setCoreStatus(CoreStatus::disconnected);
    corelink::showCoreFailure(failure);
    co_return false;
  } catch (...) {
    setCoreStatus(CoreStatus::disconnected);
    secondAttempt = true;
  }
  if (!isLive()) co_return false;
  if (!secondAttempt && coreStatus() == CoreStatus::connected) co_return true;

  std::exception_ptr failure;
  try {
    // The recovery stops whatever the first attempt left behind, then uses the checked start.
    co_await serviceCore().stopCore();
    co_await startCoreChecked(tunWanted);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  if (!isLive()) co_return false;
  setCoreStatus(CoreStatus::disconnected);
  bool restartError = false;
  QString notice = l10n::AppLocalizations().windowsCoreRestartUnavailable();
  // Rethrowing sorts the kept exception by type: the first two handlers supply their own text, and
  // anything else keeps the general notice. Only a CoreUserError is left out of the error log.
  try {
    std::rethrow_exception(failure);
  } catch (const CoreUserError& e) {
    restartError = true;
    notice = e.message();
  } catch (const CoreFailure& f) {
    notice = f.text();
  } catch (...) {
  }
  GlobalAppState::instance().showNotice(notice);
  if (!restartError)
    corelink::logCore(QStringLiteral("Windows startup core recovery failed: ") + corelink::errorText(failure) +
                          QStringLiteral("\nin CoreActionNotifier::startCoreForStartup"),
                      LogLevel::error);
  co_return false;
}

QCoro::Task<void> CoreActionNotifier::resumeAfterStartup(ActionContext ctx) {
  auto me = self(this);
  auto& global = GlobalAppState::instance();
  if (!global.startupResume) {
    corelink::logCore(QStringLiteral("init status cancel"));
    co_return;
  }
  corelink::logCore(QStringLiteral("init status"));
  const bool resume = computeResume();
  auto setup = ref().notifier(setupActionProvider);
  setup->restoreTunOnConnect(resume);
  const bool hasProfile = ref().read(currentProfileProvider).has_value();
  std::exception_ptr failure;
  try {
    if (resume) {
      co_await setup->updateRunStatus(true, true, ctx);
    } else {
      ContextAction listener = [setup](ActionContext c) { return ensureListenerWhen(nullptr, setup, c); };
      // Without a resume the profile is only set up and the listener started, leaving the run
      // status alone.
      co_await setup->setupProfileWithRecovery(hasProfile, std::nullopt, listener, false, ctx);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isLive()) co_return;
  RestartOptions again;
  again.start = resume;
  // The kind of failure decides what follows: a cancelled elevation goes to the caller, a refused
  // configuration is shown and ends here, and with a profile at hand the rest is answered by one
  // restart.
  if (failure) {
    std::optional<models::CoreFailureStage> kind;
    try {
      std::rethrow_exception(failure);
    } catch (const CoreFailure& f) {
      kind = f.kind();
    } catch (...) {
    }
    // Restarting after the user declined elevation could ask for it again.
    if (kind == models::CoreFailureStage::elevationCancelled) std::rethrow_exception(failure);
    if (kind == models::CoreFailureStage::configApply) {
      global.lastSetupDigest.reset();
      try {
        std::rethrow_exception(failure);
      } catch (const CoreFailure& f) {
        corelink::showCoreFailure(f);
      }
      co_return;
    }
    if (!hasProfile) std::rethrow_exception(failure);
    global.lastSetupDigest.reset();
    setup->setListenerStarted(false);
    // ctx carries the chain mark, so this restart runs inline within the queued startup action.
    co_await restartCore(again, ctx);
    if (!isLive()) co_return;
  }
  // Also covers a set-up that reported no error although the core has since disconnected.
  if (!serviceCore().isCoreConnected()) co_await restartCore(again, ctx);
}

}  // namespace tarvolen::state
