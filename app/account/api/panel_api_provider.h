// The panel client as a provider: a new client for every change of the service configuration (the previous one
// is dropped with its preferred host, auth value and probe). The client talks through the application's one HTTP
// client, which the start-up hands over in `panelNetworkProvider`; without it there is no client.
#pragma once

#include <memory>

#include "app/account/api/panel_api_client.h"
#include "app/state/container/container.h"
#include "app/state/providers/simple_notifiers.h"

namespace tarvolen::account {

struct PanelNetwork {
  QNetworkAccessManager* http = nullptr;  // not owned
  state::Clock* clock = nullptr;          // the application clock when none
  state::AppLogger* logger = nullptr;     // the application logger when none
  friend bool operator==(const PanelNetwork&, const PanelNetwork&) = default;
};

extern const state::NotifierProvider<state::DefaultNotifier<PanelNetwork>> panelNetworkProvider;
extern const state::Provider<std::shared_ptr<PanelApiClient>> panelApiProvider;

}  // namespace tarvolen::account
