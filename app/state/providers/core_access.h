// The core the state's actions call: none until the start-up (or a test) hands one in.
#pragma once

#include "app/core_link/core_api.h"

namespace tarvolen::state {

// Null while none is set.
core_link::CoreApi* stateCoreApi();
void setStateCoreApi(core_link::CoreApi* core);

}  // namespace tarvolen::state
