// A log line as the log view keeps it: the model's Log record.
#pragma once

#include "app/models/core_data.h"
#include "app/models/enums.h"

namespace tarvolen::state {

using models::Log;
using models::LogLevel;

}  // namespace tarvolen::state
