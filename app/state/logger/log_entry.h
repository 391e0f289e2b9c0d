// A log line as the log view keeps it.
#pragma once

#include <QString>

#include "app/models/enums.h"

namespace tarvolen::state {

using models::LogLevel;

struct Log {
  LogLevel logLevel = LogLevel::info;
  QString payload;
  QString dateTime;
  friend bool operator==(const Log&, const Log&) = default;
};

}  // namespace tarvolen::state
