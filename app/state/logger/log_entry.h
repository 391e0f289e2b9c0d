// A log line as the log view keeps it, and its level.
#pragma once

#include <QString>

namespace tarvolen {

enum class LogLevel { debug, info, warning, error, silent };

struct Log {
  LogLevel logLevel = LogLevel::info;
  QString payload;
  QString dateTime;
  friend bool operator==(const Log&, const Log&) = default;
};

}  // namespace tarvolen
