/*
 * Carries out the start work that follows the first frame. onRootFirstFrame() runs postStart()
 * through runPostStartOnce(), and once the core is initialised finishStart() releases the start
 * tasks. If the core fails, two container watches wait for a later start and lead to the same
 * finishStart(). quitting_ tells the callers up the chain to stop. Coroutines that touch members
 * after a wait keep their own copy of alive_, because the object may be destroyed while they are
 * suspended.
 */
#include "app/shell/root/post_start.h"

#include <QDateTime>
#include <QFile>

#include "app/l10n/app_localizations.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/retry.h"

namespace tarvolen::shell {

namespace {

// An exception_ptr gives no direct access to its object, so it is rethrown to read what(). Types
// not derived from std::exception have no such text and get the fixed one.
QString failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

const l10n::LocalizedMessages& tr() { return l10n::currentAppLocalizations(); }

}  // namespace

// "shared_preferences.json" at 1700000000 becomes
// "shared_preferences.json.corrupt-1700000000.bak".
QString corruptPreferencesBackupPath(const QString& file, std::int64_t epochSeconds) {
  return file + QStringLiteral(".corrupt-") + QString::number(epochSeconds) + QStringLiteral(".bak");
}

PostStart::PostStart(state::ProviderContainer& container, PostStartServices services)
    : container_(container), services_(std::move(services)) {}

PostStart::~PostStart() {
  *alive_ = false;
  // The deferred timers' callbacks use this without testing alive_, so those still pending must be
  // cancelled here.
  for (auto id : deferredTimers_) clock().cancelTimer(id);
}

state::Clock& PostStart::clock() const { return services_.clock ? *services_.clock : state::appClock(); }

void PostStart::log(const QString& line, models::LogLevel level) const {
  if (services_.log) services_.log(line, level);
  else state::AppLogger::instance().logAppMessage(line, level);
}

QCoro::Task<void> PostStart::onRootFirstFrame() {
  auto alive = alive_;
  if (services_.rootNavigatorBuilt && !services_.rootNavigatorBuilt()) {
    quitting_ = true;
    log(QStringLiteral("root navigator missing after the first frame: exiting"), models::LogLevel::warning);
    if (services_.exitProcess) services_.exitProcess(0);
    co_return;
  }
  try {
    co_await runPostStartOnce();
  } catch (...) {
    // A core that did not start is shown; the start finishes once a core is up (awaitLaterCoreStart).
    if (*alive && services_.showInitFailure) services_.showInitFailure(std::current_exception());
  }
  if (!*alive || quitting_) co_return;
  if (services_.scheduleProfileAutoUpdate) services_.scheduleProfileAutoUpdate();
  if (services_.listenDeepLinks) services_.listenDeepLinks();
}

QCoro::Task<void> PostStart::runPostStartOnce() {
  if (postStartDone_) co_return;
  auto alive = alive_;
  co_await postStart();
  if (!*alive || quitting_) co_return;
  // Set only after postStart() has returned normally. A throw leaves it false, so a later call
  // runs the routine again.
  postStartDone_ = true;
  if (services_.flushPendingLogs) services_.flushPendingLogs();
}

QCoro::Task<void> PostStart::postStart() {
  auto alive = alive_;
  if (services_.installErrorHandler) services_.installErrorHandler();
  if (services_.refreshTrayMenu) services_.refreshTrayMenu();
  const models::AppSettingProps settings = container_.read(state::appSettingProvider);
  if (services_.setAutoLaunch) services_.setAutoLaunch(settings.autoLaunch);
  if (!settings.silentLaunch) {
    if (services_.showMainWindow) services_.showMainWindow();
  } else if (services_.hideMainWindow) {
    services_.hideMainWindow();
  }
  co_await checkPreferencesOrOfferReset();
  // An unusable store ends the start here: the application is quitting.
  if (!*alive || quitting_) co_return;
  try {
    if (services_.initCoreQueued) co_await services_.initCoreQueued();
  } catch (...) {
    // The watches are set before the rethrow, so a later core start can already finish the work
    // when the caller shows the failure.
    if (*alive) awaitLaterCoreStart();
    throw;
  }
  if (!*alive) co_return;
  finishStart();
}

QCoro::Task<void> PostStart::checkPreferencesOrOfferReset() {
  // A missing callback counts as a store that opens.
  if (!services_.canOpenPreferences || services_.canOpenPreferences()) co_return;
  auto alive = alive_;
  bool confirmed = false;
  if (services_.confirm) confirmed = co_await services_.confirm(tr().tip(), tr().cacheCorrupt());
  if (!*alive) co_return;
  // Both answers end in quitting; confirming only adds the move, after which the next start finds
  // no file at the old path.
  if (confirmed && QFile::exists(services_.preferencesPath)) {
    // Set aside rather than deleted: what can still be read of the settings is not lost.
    const QString backup = corruptPreferencesBackupPath(services_.preferencesPath, clock().now().toSecsSinceEpoch());
    // QFile::rename does not overwrite an existing file. A failed move is only logged and the exit
    // goes on.
    if (!QFile::rename(services_.preferencesPath, backup))
      log(QStringLiteral("preferences could not be set aside: ") + backup, models::LogLevel::warning);
  }
  // Set before the wait, so postStart(), runPostStartOnce() and onRootFirstFrame() all stop when
  // control returns to them.
  quitting_ = true;
  // No save first: the store cannot be written, and the save's failure would keep the application running.
  if (services_.exitApp) co_await services_.exitApp(false);
}

void PostStart::finishStart() {
  // Reached from postStart(), the init watch and retryCoreInit(); the first to arrive does the
  // work and the others return here.
  if (finished_) return;
  finished_ = true;
  // Closed before setState(true) below, so that this change does not come back through initWatch_.
  initWatch_.close();
  coreWatch_.close();
  if (!container_.read(state::initProvider)) container_.notifier(state::initProvider)->setState(true);
  if (services_.refreshBatteryOptimizationState) services_.refreshBatteryOptimizationState();
  runStartupTasksOnce();
}

void PostStart::awaitLaterCoreStart() {
  if (finished_) return;
  // Whoever initialises the core from now on (the reconnect, the connect button) lets the start finish.
  initWatch_ = container_.listen<bool>(state::initProvider, [this](const bool&, const bool& now) {
    if (!now) return;
    // The zero delay takes finishStart() out of the notification, since it closes the very watch
    // that is being called. This timer is not in deferredTimers_, so its callback has to test
    // alive.
    clock().startTimer(std::chrono::milliseconds(0), [this, alive = alive_] {
      if (*alive) finishStart();
    });
  });
  coreWatch_ = container_.listen<models::CoreStatus>(
      state::coreStatusProvider, [this](const models::CoreStatus&, const models::CoreStatus& now) {
        // A connected core still has to be initialised, hence the retry instead of finishStart()
        // directly.
        if (now != models::CoreStatus::connected) return;
        clock().startTimer(std::chrono::milliseconds(0), [this, alive = alive_] {
          if (*alive) retryCoreInit();
        });
      });
}

QCoro::Task<void> PostStart::retryCoreInit() {
  // retrying_ keeps another connected status that arrives during the wait from queueing a second
  // initialisation.
  if (finished_ || retrying_ || !services_.initCoreQueued) co_return;
  auto alive = alive_;
  retrying_ = true;
  try {
    co_await services_.initCoreQueued();
  } catch (...) {
    if (*alive) {
      // Cleared so that the next connected status can try again; coreWatch_ stays open until
      // finishStart() closes it.
      retrying_ = false;
      log(QStringLiteral("core init after start failed: ") + failureText(std::current_exception()),
          models::LogLevel::warning);
    }
    co_return;
  }
  if (!*alive) co_return;
  retrying_ = false;
  finishStart();
}

void PostStart::runStartupTasksOnce() {
  if (!startupTasksStarted_) {
    startupTasksStarted_ = true;
    // The task is dropped and runs on by itself; the coroutine catches its own failures, so none
    // is lost with the handle.
    coldStartSubscriptionSync();
  }
  runDeferredStartTasks();
}

QCoro::Task<account::PanelState> PostStart::loadColdStartPanelState() {
  account::ColdStartPanel& panel = services_.panel ? *services_.panel : account::coldStartPanel();
  ++coldStartAttempts_;
  // The first attempt uses the session as it is; from the second on it is invalidated, so a retry
  // does not depend on the state that may have failed.
  if (coldStartAttempts_ > 1) panel.invalidateSession();
  account::PanelState state = co_await panel.ensurePanelSection(account::PanelAccountData::subscription);
  co_return state;
}

QCoro::Task<void> PostStart::coldStartSubscriptionSync() {
  auto alive = alive_;
  std::exception_ptr failure;
  try {
    auto attempt = [this] { return loadColdStartPanelState(); };
    // Only the panel load is retried; a failure of syncPanelSubscription goes straight to the
    // catch below. attempt is a local of this frame and so outlives the wait.
    account::PanelState state = co_await state::retryWithDelays(attempt, &clock());
    if (!*alive) co_return;
    // An unconfigured panel is a normal end, with a log line but no notice.
    if (!state.configured) {
      if (!unconfiguredLogged_) {
        unconfiguredLogged_ = true;
        log(QStringLiteral("Cold-start subscription sync skipped: the account panel is not configured"));
      }
      co_return;
    }
    if (services_.syncPanelSubscription) {
      auto sync = services_.syncPanelSubscription(std::move(state));
      co_await std::move(sync);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !*alive) co_return;
  log(QStringLiteral("Cold-start subscription sync failed: ") + failureText(failure), models::LogLevel::warning);
  if (services_.showNotice) services_.showNotice(tr().subscriptionUpdateFailed());
}

void PostStart::runDeferredStartTasks() {
  // The id is known only once startTimer() has returned, so the callback shares this cell and
  // reads the id when it fires, to take itself off the pending list.
  auto id = std::make_shared<state::Clock::TimerId>(0);
  *id = clock().startTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kDeferredDelay), [this, id] {
    std::erase(deferredTimers_, *id);
    runDeferredStartTasksNow();
  });
  deferredTimers_.push_back(*id);
}

QCoro::Task<void> PostStart::runDeferredStartTasksNow() {
  auto alive = alive_;
  if (!*alive) co_return;
  try {
    if (services_.autoUpdateDueProfiles) co_await services_.autoUpdateDueProfiles();
  } catch (...) {
    if (*alive)
      log(QStringLiteral("Deferred profile update failed: ") + failureText(std::current_exception()),
          models::LogLevel::warning);
  }
  // A failed profile update has been logged by now and does not hold back the update check.
  if (!*alive) co_return;
  // Read now and not when the timer was armed, so a change made during the delay counts.
  if (!container_.read(state::appSettingProvider).autoCheckUpdate) co_return;
  try {
    if (services_.checkForUpdate) co_await services_.checkForUpdate();
  } catch (...) {
    if (*alive)
      log(QStringLiteral("Deferred application update check failed: ") + failureText(std::current_exception()),
          models::LogLevel::warning);
  }
}

}  // namespace tarvolen::shell
