// The node actions the dashboard's views use when none is set: the state's container, the application's debouncer
// and clock, the core client, notices through the application state.
#pragma once

namespace tarvolen::state {
class NodeActions;
}

namespace tarvolen::screens::dashboard {

// NodeActions::instance() when set, else one made on first use over the global container (null before it exists).
state::NodeActions* defaultNodeActions();

}  // namespace tarvolen::screens::dashboard
