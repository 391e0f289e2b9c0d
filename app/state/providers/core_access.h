// The core the state's actions call: none until the start-up (or a test) hands one in.
#pragma once

#include "app/core_link/core_api.h"

namespace tarvolen::state {

// Null while none is set.
corelink::CoreApi* stateCoreApi();
void setStateCoreApi(corelink::CoreApi* core);

}  // namespace tarvolen::state
