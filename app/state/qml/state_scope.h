// The container the module's QML types bind in: the global one, or the one a test sets.
#pragma once

namespace tarvolen::state {
class ProviderContainer;
}

namespace tarvolen::state::qml {

// Null before the global container is made (and no test container is set).
ProviderContainer* stateContainer();
// Null goes back to the global container. Objects already bound keep their container.
void setStateContainer(ProviderContainer* container);

}  // namespace tarvolen::state::qml
