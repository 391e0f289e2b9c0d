#include "app/state/providers/core_access.h"

namespace tarvolen::state {

namespace {
core_link::CoreApi*& chosenCore() {
  static core_link::CoreApi* core = nullptr;
  return core;
}
}  // namespace

core_link::CoreApi* stateCoreApi() { return chosenCore(); }
void setStateCoreApi(core_link::CoreApi* core) { chosenCore() = core; }

}  // namespace tarvolen::state
