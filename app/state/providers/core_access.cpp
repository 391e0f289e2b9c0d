/*
 * Holds a plain pointer to the core; its owner must keep the core alive while set.
 */
#include "app/state/providers/core_access.h"

namespace tarvolen::state {

namespace {
CoreApi*& chosenCore() {
  static CoreApi* core = nullptr;
  return core;
}
}  // namespace

CoreApi* stateCoreApi() { return chosenCore(); }
void setStateCoreApi(CoreApi* core) { chosenCore() = core; }

}  // namespace tarvolen::state
