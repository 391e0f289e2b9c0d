// The one logger of the application: every line is marked "[APP] ", redacted, printed and, once log capture is
// on, kept in the log list. It may be called from any thread: the work runs on its owner's thread (the
// application's main thread), where the console and the log list live.
#pragma once

#include <functional>

#include <QString>

#include "app/state/logger/log_entry.h"
#include "app/models/bounded_list.h"

class QObject;

namespace tarvolen::state {

class Clock;

class AppLogger {
 public:
  static constexpr QStringView kPrefix = u"[APP] ";

  // `clock` gives the entries' time (the application clock when none). The owner is the application's main thread
  // when the application object exists, else the creating thread.
  explicit AppLogger(const Clock* clock = nullptr);
  ~AppLogger();
  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;
  static AppLogger& instance();

  // Prints the redacted line and, while capture is on, hands its entry to the log list. Never fails. On the
  // owner's thread this happens before it returns; from another thread it is handed to the owner's event loop, so
  // that lines from one thread keep their order.
  void logAppMessage(const QString& message, LogLevel level = LogLevel::info);

  // Owner's thread only. Where printed lines go (default: the Qt debug output).
  void setConsole(std::function<void(const QString&)> console);
  // Owner's thread only. The log list: `captureOn` tells whether lines are kept yet, `append` is the list's append
  // operation (appendLogEntry of the log list's owner).
  void attachLogList(std::function<bool()> captureOn, std::function<void(const Log&)> append);

 private:
  void logHere(const QString& message, LogLevel level);

  const Clock* clock_;
  QObject* owner_;  // lives on the owner's thread; lines from elsewhere are posted to it
  std::function<void(const QString&)> console_;
  std::function<bool()> captureOn_;
  std::function<void(const Log&)> append_;
};

// The next state of the log list when `entry` is appended: a new list with the same maximum length, the entry's
// payload redacted once more, the oldest entries beyond the maximum dropped.
models::BoundedList<Log> withLogEntry(const models::BoundedList<Log>& list, Log entry);

}  // namespace tarvolen::state
