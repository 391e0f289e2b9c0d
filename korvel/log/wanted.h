// Whether a log line would reach anyone, for lines that cost more to build than the work they report.
#pragma once

#include "korvel/log/log.h"

namespace korvel::log {

// The line is printed at the current level, or someone is subscribed to the events.
bool Wanted(LogLevel level);

}  // namespace korvel::log
