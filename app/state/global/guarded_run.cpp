/*
 * Runs user actions as coroutines and turns their exceptions into a log line, a display and a
 * result. guardedRun only fills in an ErrorReport, with the loading cell's switches as before and
 * after, and leaves the run to runWithErrorReport. The cells are made on first use and write to
 * the loading target or the global container.
 */
#include "app/state/global/guarded_run.h"

#include "app/state/global/global_app_state.h"
#include "app/state/global/loading_cells.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/families.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/run_failure.h"

namespace tarvolen::state {

GlobalAppState::GlobalAppState() = default;
GlobalAppState::~GlobalAppState() = default;

LoadingCells& GlobalAppState::loadingCells() {
  if (!loadingCells_) {
    Clock& clock = loadingClock_ ? *loadingClock_ : appClock();
    loadingCells_ = std::make_unique<LoadingCells>(clock, [this](models::LoadingTag tag, bool on) {
      // Looked up at each switch, so cells made before the container begin to write once it
      // exists; the clock is fixed when they are made.
      ProviderContainer* target = loadingContainer_ ? loadingContainer_ : container_.get();
      if (target) target->notifier(loadingProvider(tag))->setState(on);
    });
  }
  return *loadingCells_;
}

void GlobalAppState::setLoadingTarget(ProviderContainer* container, Clock* clock) {
  // Drops the cells so that the next loadingCells() call makes them with the new clock.
  loadingCells_.reset();
  loadingContainer_ = container;
  loadingClock_ = clock;
}

QCoro::Task<bool> GlobalAppState::runWithErrorReport(std::function<QCoro::Task<void>()> action,
                                                     ErrorReport report) {
  std::exception_ptr failure;
  try {
    // Inside the try: a throw from before counts as the action's failure, and after still runs.
    if (report.before) report.before();
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (report.after) report.after();
    co_return true;
  }
  try {
    if (!report.errorFilter || !report.errorFilter(failure)) {
      const QString title = report.title.value_or(QStringLiteral("null"));
      AppLogger::instance().logAppMessage(
          title + QStringLiteral(" ===> ") + runFailureText(failure) + QStringLiteral(", ") + report.trace,
          models::LogLevel::warning);
      if (const auto& display = runFailureDisplay(); display.show) display.show(failure, report.showAsNotice, report.title);
    }
  } catch (...) {
    // A throw from the filter, the logging or the display leaves in place of the action's failure,
    // but only once after has run.
    if (report.after) report.after();
    throw;
  }
  if (report.after) report.after();
  if (report.rethrow) std::rethrow_exception(failure);
  co_return false;
}

QCoro::Task<bool> GlobalAppState::guardedRun(std::function<QCoro::Task<void>()> action,
                                             std::optional<models::LoadingTag> loadingTag,
                                             GuardedRunOptions options) {
  ErrorReport report;
  if (loadingTag) {
    const models::LoadingTag tag = *loadingTag;
    report.before = [this, tag] { loadingCells().beginLoading(tag); };
    report.after = [this, tag] { loadingCells().endLoading(tag); };
  }
  report.errorFilter = std::move(options.errorFilter);
  report.rethrow = options.rethrow;
  report.showAsNotice = options.showAsNotice;
  report.title = std::move(options.title);
  report.trace = std::move(options.trace);
  co_return co_await runWithErrorReport(std::move(action), std::move(report));
}

}  // namespace tarvolen::state
