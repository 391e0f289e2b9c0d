/*
 * Runs the application's exit as coroutines around one shared Run. exitApp either creates the Run
 * and starts runExit or joins the Run already there, and every caller then waits on its signal.
 * runExit does the optional save and can still call the exit off; after that runExitSequence tears
 * the services down in a fixed order. Each awaited service call is raced against a limit through a
 * one-shot, so a step that never answers delays the exit without holding it up for good.
 */
#include "app/state/providers/system_action_notifier.h"

#include <exception>
#include <optional>
#include <variant>

#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/one_shot.h"

namespace tarvolen::state {

namespace {

// The task's outcome into `shot`; the task keeps running after a waiter gave up on it.
template <class T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::shared_ptr<OneShot<T>> shot) {
  // The callers drop the Task this returns, so an exception leaving it would reach nobody; it goes
  // into the shot, where the waiter meets it.
  try {
    T value = co_await std::move(task);
    shot->complete(std::move(value));
  } catch (...) {
    shot->fail(std::current_exception());
  }
}

QCoro::Task<void> settleVoid(QCoro::Task<void> task, std::shared_ptr<Signal> shot) {
  try {
    co_await std::move(task);
    shot->complete({});
  } catch (...) {
    shot->fail(std::current_exception());
  }
}

// The task's value, or none when `limit` passed first; its failure is thrown.
template <class T>
QCoro::Task<std::optional<T>> within(Clock& clock, std::chrono::milliseconds limit, QCoro::Task<T> task) {
  // QCoro tasks start at once and outlive their dropped handle, so the work goes on after the
  // limit has passed. The shot is shared because settle may still complete it once this function
  // has returned.
  auto shot = OneShot<T>::make();
  settle(std::move(task), shot);
  auto wait = shot->waitWithin(clock, limit);
  std::optional<T> value = co_await wait;
  co_return value;
}

QCoro::Task<bool> withinVoid(Clock& clock, std::chrono::milliseconds limit, QCoro::Task<void> task) {
  auto shot = Signal::make();
  settleVoid(std::move(task), shot);
  auto wait = shot->waitWithin(clock, limit);
  std::optional<std::monostate> done = co_await wait;
  // A void task has no result to hand back: a present monostate means it finished, an absent one
  // that the limit passed.
  co_return done.has_value();
}

QString failureText(std::exception_ptr failure) {
  try {
    // Rethrowing is the only way to look inside an exception_ptr, and it needs a non-null one.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace

struct SystemActionNotifier::Run {
  std::shared_ptr<Signal> done = Signal::make();
};

Clock& SystemActionNotifier::clock() const { return exit_.clock ? *exit_.clock : appClock(); }

void SystemActionNotifier::log(const QString& line, models::LogLevel level) const {
  if (exit_.log) exit_.log(line, level);
  else AppLogger::instance().logAppMessage(line, level);
}

QCoro::Task<void> SystemActionNotifier::exitApp(bool prepare) {
  // The local copy keeps the Run alive across the wait even if a failed save resets running_.
  // running_ is set before runExit starts, since that may finish without suspending and clear it
  // again; the other order would leave a finished Run for later calls to join. A joining caller's
  // `prepare` has no effect.
  std::shared_ptr<Run> run = running_;
  if (!run) {
    run = std::make_shared<Run>();
    running_ = run;
    runExit(run, prepare);
  }
  auto wait = run->done->wait();
  co_await wait;
}

QCoro::Task<void> SystemActionNotifier::runExit(std::shared_ptr<Run> run, bool prepare) {
  if (prepare && exit_.saveConfigNow) {
    std::optional<ExitServices::Save> saved;
    std::exception_ptr failure;
    try {
      saved = co_await within(clock(), kSaveLimit, exit_.saveConfigNow());
    } catch (...) {
      failure = std::current_exception();
    }
    // Three outcomes call the exit off: an exception, which is passed on to the waiters, no value
    // after the limit, and storageFailure. The last two complete the signal normally, so a return
    // from exitApp does not prove that the exit took place. running_ is cleared before the waiters
    // are woken, so one of them can begin a new exit.
    if (failure || !saved || *saved != ExitServices::Save::saved) {
      // The application keeps running as it was; the next exit starts afresh.
      if (running_ == run) running_.reset();
      if (failure) {
        run->done->fail(failure);
        co_return;
      }
      if (!saved) {
        // The text spells out the limit, so it has to change together with kSaveLimit.
        log(QStringLiteral("exit cancelled: the settings were not saved within 8 s"), models::LogLevel::warning);
        if (exit_.showSaveFailedNotice) exit_.showSaveFailedNotice();
      }
      run->done->complete({});
      co_return;
    }
  }
  // From here running_ stays set, even when the teardown throws, so later calls join this Run
  // instead of repeating the steps.
  std::exception_ptr escaped;
  try {
    co_await runExitSequence();
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) run->done->fail(escaped);
  else run->done->complete({});
}

QCoro::Task<void> SystemActionNotifier::runExitSequence() {
  // An exception that no step swallows, such as one from cancelPendingPreferencesSave, skips the
  // remaining steps but is held until destroyMainWindow has been called. The time-limited waits
  // add up to at most 1 + 8 + 8 = 17 s, after up to 8 s for the save.
  std::exception_ptr escaped;
  try {
    if (exit_.cancelPendingPreferencesSave) exit_.cancelPendingPreferencesSave();
    if (exit_.hideMainWindow) {
      try {
        (void)co_await withinVoid(clock(), kHideLimit, exit_.hideMainWindow());
      } catch (...) {
      }
    }
    // The proxy stop and the tray's removal together, within one limit.
    std::shared_ptr<OneShot<bool>> proxy;
    // The stop is only started here; its outcome is parked in `proxy` and awaited after the tray
    // is gone, so the two overlap.
    if (exit_.stopSystemProxy) {
      proxy = OneShot<bool>::make();
      settle(exit_.stopSystemProxy(), proxy);
    }
    if (exit_.destroyTray) {
      try {
        exit_.destroyTray();
      } catch (...) {
      }
    }
    if (proxy) {
      std::optional<bool> stopped;
      QString why;
      try {
        auto wait = proxy->waitWithin(clock(), kReleaseLimit);
        stopped = co_await wait;
        if (!stopped) why = QStringLiteral("no answer within 8 s");
        else if (!*stopped) why = QStringLiteral("refused");
      } catch (...) {
        why = failureText(std::current_exception());
      }
      // The backup of the user's own setting stays: the next start puts it back.
      if (!why.isEmpty()) log(QStringLiteral("StopProxy at exit failed: ") + why, models::LogLevel::warning);
    }
    if (exit_.shutdownCore) {
      std::optional<bool> down;
      try {
        down = co_await within(clock(), kCoreLimit, exit_.shutdownCore());
      } catch (...) {
        // An exception counts as an answer, which keeps the warning below for a passed limit
        // alone.
        down = false;
      }
      if (!down) log(QStringLiteral("core shutdown at exit: no answer within 8 s"), models::LogLevel::warning);
    }
    log(QStringLiteral("exit"));
  } catch (...) {
    escaped = std::current_exception();
  }
  if (exit_.destroyMainWindow) exit_.destroyMainWindow();
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace tarvolen::state
