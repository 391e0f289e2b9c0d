/*
 * Keeps one pointer, not owned, that wins over the global container while set; otherwise the
 * global one is asked on each call.
 */
#include "app/state/qml/state_scope.h"

#include "app/state/global/global_app_state.h"

namespace tarvolen::state::qml {
namespace {
ProviderContainer* chosen = nullptr;
}

ProviderContainer* stateContainer() { return chosen ? chosen : GlobalAppState::instance().container(); }
void setStateContainer(ProviderContainer* container) { chosen = container; }

}  // namespace tarvolen::state::qml
