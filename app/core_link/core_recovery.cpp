/*
 * Brings the core back after a crash and holds the start operations that restarts use. A crash
 * first records what was running, resets the connection state and stops the remains of the core
 * within a limit; only then does a chain of up to four restart attempts run. The chain ends at the
 * first success, at a failure that is not retryable, or once the restart is no longer wanted. The
 * crash coroutines may outlive their owner, so after an await they test a weak reference to alive_
 * before touching members.
 */
#include "app/core_link/core_recovery.h"

#include "app/core_link/core_failure.h"
#include "app/core_link/core_log.h"
#include "app/state/utils/one_shot.h"
#include "app/l10n/app_localizations.h"
#include "app/state/logger/redaction.h"

namespace tarvolen::corelink {

using models::CoreStatus;
using models::LogLevel;

CoreStartActions::CoreStartActions(CoreStartTargets& targets, StartCore startCore)
    : targets_(targets), startCore_(std::move(startCore)) {}

QCoro::Task<void> CoreStartActions::startCoreProcess(bool requirePrivileged) {
  targets_.setCoreStatus(CoreStatus::connecting);
  QString result;
  try {
    result = co_await startCore_(requirePrivileged);
  } catch (const CoreFailure&) {
    targets_.setCoreStatus(CoreStatus::disconnected);
    throw;
  }
  // An error text is not thrown: the method returns normally with the status disconnected, which
  // startCoreChecked turns into a CoreUserError.
  if (!result.isEmpty()) {
    targets_.setCoreStatus(CoreStatus::disconnected);
    co_return;
  }
  // The new core has no set-up yet, whatever the configuration.
  targets_.clearLastSetupDigest();
  targets_.setListenerStarted(false);
  targets_.setCoreStatus(CoreStatus::connected);
}

QCoro::Task<void> CoreStartActions::startCoreChecked(bool requirePrivileged) {
  std::exception_ptr failure;
  try {
    co_await startCoreProcess(requirePrivileged);
  } catch (...) {
    failure = std::current_exception();
  }
  const QString unavailable = l10n::AppLocalizations().windowsCoreRestartUnavailable();
  if (failure) {
    // startCoreProcess sets disconnected itself only for a CoreFailure or an error text; other
    // exceptions get it here.
    targets_.setCoreStatus(CoreStatus::disconnected);
    try {
      std::rethrow_exception(failure);
    } catch (const CoreFailure&) {
      throw;
    } catch (const CoreUserError&) {
      throw;
    } catch (...) {
      throw CoreUserError(unavailable);
    }
  }
  if (targets_.coreStatus() != CoreStatus::connected) throw CoreUserError(unavailable);
}

CoreManagerState::CoreManagerState(CoreManagerHost& host, state::Clock& clock)
    : host_(host), clock_(clock), reconnect_([this](CoreAutoReconnect::IsCurrent isCurrent) {
        return runAttempts(std::move(isCurrent));
      }) {}

CoreManagerState::~CoreManagerState() {
  *alive_ = false;
  reconnect_.dispose();
}

void CoreManagerState::onIsStartChanged(bool isStart) {
  if (!isStart) reconnect_.cancel();
}

bool CoreManagerState::stillWanted() const {
  if (!host_.mounted() || host_.exitBegun() || !host_.initialised()) return false;
  // A core that was running without a connection is restarted whatever the switch says; otherwise
  // the switch must still be on.
  if (!wasStarted_) return true;
  return host_.isStart();
}

void CoreManagerState::onExhausted() {
  if (!host_.mounted()) return;
  logCore(QStringLiteral("Core auto-reconnect exhausted"), LogLevel::warning);
  host_.showNotice(l10n::AppLocalizations().connectionFailed());
}

QCoro::Task<void> CoreManagerState::runAttempts(CoreAutoReconnect::IsCurrent isCurrent) {
  std::weak_ptr<bool> alive = alive_;
  constexpr int kAttempts = static_cast<int>(kReconnectDelays.size()) + 1;
  for (int n = 1; n <= kAttempts; ++n) {
    if (n > 1) {
      // Attempt 1 skips this; attempt 2 takes index 0 (1 s) and attempt 4 index 2 (4 s).
      co_await clock_.sleep(kReconnectDelays[static_cast<std::size_t>(n - 2)]);
      if (alive.expired()) co_return;
    }
    if (!isCurrent()) co_return;
    std::exception_ptr failure;
    try {
      co_await host_.restartCore(wasStarted_, isCurrent);
    } catch (...) {
      failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    if (!failure) co_return;
    // A chain cancelled during the restart shows no notice; it leaves at the next isCurrent()
    // check or with the last round.
    if ((!isRetryableFailure(failure) || n == kAttempts) && isCurrent()) {
      onExhausted();
      co_return;
    }
  }
}

QCoro::Task<void> CoreManagerState::recoverFromCoreCrash(QString reason) {
  if (host_.exitBegun() || recovering_) co_return;
  std::weak_ptr<bool> alive = alive_;
  recovering_ = true;
  struct Reset {
    std::weak_ptr<bool> alive;
    bool* flag;
    ~Reset() {
      // The flag stays set through the whole chain awaited below, so a second crash event returns
      // at once. It is a member of the owner, hence the test before writing to it.
      if (!alive.expired()) *flag = false;
    }
  } reset{alive, &recovering_};

  // Read before the reset below, so that the choice to recover rests on the state at the crash.
  const bool wasConnected = host_.coreStatus() == CoreStatus::connected;
  wasStarted_ = host_.isStart();
  const bool busy = host_.pendingCoreActions() > 0;
  const QString reasonText = state::redactLogText(reason);
  logCore(QStringLiteral("Core crashed: ") + (reasonText.isEmpty() ? QStringLiteral("unknown reason") : reasonText),
          LogLevel::error);
  resetConnectionStateAfterCrash(host_);
  const bool shouldRecover = wasConnected && host_.initialised() && !busy;
  if (!shouldRecover && host_.inForeground() && !reasonText.isEmpty()) host_.showNoticeIn(reasonText);

  // The remains of the core, within a limit; a failure only goes to the log.
  auto cleanup = state::OneShot<std::monostate>::make();
  std::shared_ptr<QString> cleanupError = std::make_shared<QString>();
  [](CoreManagerHost& host, std::shared_ptr<state::Signal> done, std::shared_ptr<QString> error) -> QCoro::Task<void> {
    // No captures: the parameters live in the coroutine's frame, which may run on after the wait
    // below times out, when the lambda itself is long gone.
    try {
      co_await host.stopCore();
    } catch (...) {
      *error = errorText(std::current_exception());
    }
    done->complete({});
  }(host_, cleanup, cleanupError);
  auto cleaned = co_await cleanup->waitWithin(clock_, kCrashCleanupLimit);
  if (alive.expired()) co_return;
  if (!cleaned) logCore(QStringLiteral("Core crash cleanup failed: timed out after 5 s"), LogLevel::warning);
  else if (!cleanupError->isEmpty())
    logCore(QStringLiteral("Core crash cleanup failed: ") + *cleanupError, LogLevel::warning);

  if (!shouldRecover) co_return;
  auto chain = reconnect_.startAttempts([this, alive] { return !alive.expired() && stillWanted(); });
  co_await chain->wait();
}

}  // namespace tarvolen::corelink
