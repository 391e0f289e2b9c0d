// The kernel's apply as the core host calls it: the control servers first, then the executor.
#pragma once

#include "korvel/config/config.h"

namespace korvel::hub {

// The REST control servers re-created from the controller and TLS blocks (the dashboard directory set when the
// configuration names one), then the executor's apply (force on).
void ApplyConfig(const config::ConfigPtr& cfg);

}  // namespace korvel::hub
