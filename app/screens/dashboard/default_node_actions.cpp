/*
 * Supplies the dashboard's node actions, preferring an instance set elsewhere and otherwise
 * building a shared one on demand. The built one reaches the core through ClientNodeCalls, which
 * forwards each call to the core client.
 */
#include "app/screens/dashboard/default_node_actions.h"

#include <memory>

#include "app/core_link/core_client.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/node_actions.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::screens::dashboard {

namespace {

class ClientNodeCalls final : public state::NodeCoreCalls {
 public:
  QCoro::Task<std::string> changeProxy(std::string groupName, std::string proxyName) override {
    // Awaiting here, instead of returning the client's task, keeps both name strings alive in this
    // coroutine's frame until the call ends.
    co_return co_await corelink::CoreClient::instance().changeProxy(groupName, proxyName);
  }
  QCoro::Task<bool> closeConnections() override { return corelink::CoreClient::instance().closeConnections(); }
  QCoro::Task<bool> resetConnections() override { return corelink::CoreClient::instance().resetCoreConnections(); }
  QCoro::Task<models::Delay> asyncTestDelay(std::string proxyName, std::string testUrl,
                                            std::optional<models::ChainProxyProps> chain) override {
    return corelink::CoreClient::instance().asyncTestDelay(std::move(proxyName), std::move(testUrl),
                                                           std::move(chain));
  }
};

}  // namespace

state::NodeActions* defaultNodeActions() {
  // Checked on every call, so an instance set later takes over from the one made here.
  if (auto* set = state::NodeActions::instance()) return set;
  // Declared before made, which is given a reference to it, so that it is destroyed afterwards.
  static std::unique_ptr<ClientNodeCalls> calls;
  static std::unique_ptr<state::NodeActions> made;
  if (!made) {
    auto* container = state::qml::stateContainer();
    // Nothing is stored in this case, so a later call tries again once the container exists.
    if (!container) return nullptr;
    calls = std::make_unique<ClientNodeCalls>();
    made = std::make_unique<state::NodeActions>(*container, state::KeyedDebouncer::instance(), *calls,
                                                state::appClock(), [](const QString& text) {
                                                  state::GlobalAppState::instance().showNotice(text);
                                                });
  }
  return made.get();
}

}  // namespace tarvolen::screens::dashboard
