// The core the state's actions call: none until the start-up (or a test) hands one in.
#pragma once

#include "app/state/providers/core_api.h"

namespace tarvolen::state {

// Null while none is set.
CoreApi* stateCoreApi();
void setStateCoreApi(CoreApi* core);

}  // namespace tarvolen::state
