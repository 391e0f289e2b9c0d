// The kernel's apply as the core host calls it: the control servers first, then the executor.
#pragma once

#include "korvel/config/config.h"

namespace korvel::hub {

// The REST control servers are not served yet: each address the configuration sets, and a dashboard
// directory, is logged as an error and left alone. Then the executor's apply (force on).
void ApplyConfig(const config::ConfigPtr& cfg);

}  // namespace korvel::hub
