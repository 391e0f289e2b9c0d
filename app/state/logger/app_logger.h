// The one logger of the application: every line is marked "[APP] ", redacted, printed and, once log capture is
// on, kept in the log list.
#pragma once

#include <functional>

#include <QString>

#include "app/state/logger/log_entry.h"
#include "app/state/utils/bounded_list.h"

namespace tarvolen::state {

class Clock;

class AppLogger {
 public:
  static constexpr QStringView kPrefix = u"[APP] ";

  // `clock` gives the entries' time (the application clock when none).
  explicit AppLogger(const Clock* clock = nullptr);
  static AppLogger& instance();

  // Prints the redacted line and, while capture is on, hands its entry to the log list. Never fails.
  void logAppMessage(const QString& message, LogLevel level = LogLevel::info);

  // Where printed lines go (default: the Qt debug output).
  void setConsole(std::function<void(const QString&)> console);
  // The log list: `captureOn` tells whether lines are kept yet, `append` is the list's append operation
  // (appendLogEntry of the log list's owner).
  void attachLogList(std::function<bool()> captureOn, std::function<void(const Log&)> append);

 private:
  const Clock* clock_;
  std::function<void(const QString&)> console_;
  std::function<bool()> captureOn_;
  std::function<void(const Log&)> append_;
};

// The next state of the log list when `entry` is appended: a new list with the same maximum length, the entry's
// payload redacted once more, the oldest entries beyond the maximum dropped.
BoundedList<Log> withLogEntry(const BoundedList<Log>& list, Log entry);

}  // namespace tarvolen::state
