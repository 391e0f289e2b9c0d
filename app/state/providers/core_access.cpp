#include "app/state/providers/core_access.h"

namespace tarvolen::state {

namespace {
corelink::CoreApi*& chosenCore() {
  static corelink::CoreApi* core = nullptr;
  return core;
}
}  // namespace

corelink::CoreApi* stateCoreApi() { return chosenCore(); }
void setStateCoreApi(corelink::CoreApi* core) { chosenCore() = core; }

}  // namespace tarvolen::state
