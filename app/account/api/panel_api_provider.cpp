/*
 * Builds the panel client from two watched values, the service configuration and the network
 * parts, so a change in either one gives a new client and users of the provider must cope with
 * null until an HTTP client is set.
 */
#include "app/account/api/panel_api_provider.h"

#include "app/account/panel_providers.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"

namespace tarvolen::account {

const state::NotifierProvider<state::DefaultNotifier<PanelNetwork>> panelNetworkProvider("panelNetworkProvider",
                                                                                        state::Lifetime::kept);

const state::Provider<std::shared_ptr<PanelApiClient>> panelApiProvider(
    "panelApiProvider", state::Lifetime::kept, [](state::Ref& ref) -> std::shared_ptr<PanelApiClient> {
      const ServiceConfig config = ref.watch(serviceConfigProvider);
      const PanelNetwork net = ref.watch(panelNetworkProvider);
      if (!net.http) return nullptr;
      // The client keeps references to the clock and logger, so both must outlive any shared_ptr
      // copy of it.
      return std::make_shared<PanelApiClient>(config, *net.http, net.clock ? *net.clock : state::appClock(),
                                              net.logger ? *net.logger : state::AppLogger::instance());
    });

}  // namespace tarvolen::account
