// The options of the application's guarded runs (GlobalAppState::runWithErrorReport and guardedRun).
#pragma once

#include <exception>
#include <functional>
#include <optional>

#include <QString>
#include <QCoro/QCoroTask>

#include "app/models/enums.h"

namespace tarvolen::state {

struct ErrorReport {
  std::function<void()> before;
  std::function<void()> after;
  // True for a failure that needs no report.
  std::function<bool(const std::exception_ptr&)> errorFilter;
  bool rethrow = false;
  bool showAsNotice = true;
  std::optional<QString> title;
  // Where the action ran, written after the error in the log line.
  QString trace;
};

struct GuardedRunOptions {
  bool rethrow = false;
  std::function<bool(const std::exception_ptr&)> errorFilter;
  bool showAsNotice = false;
  std::optional<QString> title;
  QString trace;
};

// A filter that accepts every failure.
inline bool acceptEveryError(const std::exception_ptr&) { return true; }

}  // namespace tarvolen::state
