/*
 * Offers the account's login devices and statistics as asynchronous values. A provider watches the
 * session first and the client second, and sends its request only when both are there, so signing
 * in or out, or a new client, makes it load again.
 */
#include "app/account/api/panel_data_providers.h"

#include "app/account/api/panel_api_provider.h"
#include "app/account/api/panel_endpoints.h"
#include "app/account/panel_providers.h"

namespace tarvolen::account {

namespace {

bool signedIn(state::Ref& ref) {
  const std::optional<PanelState> session = ref.watch(panelSessionProvider);
  return session && session->authenticated;
}

// The current client; none until the start-up has handed over the application's HTTP client.
PanelApiClientPtr currentClient(state::Ref& ref) {
  auto client = ref.watch(panelApiProvider);
  // A throw instead of a null result lets the provider fail with a kind that panelErrorText can
  // translate.
  if (!client)
    throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                        PanelApiFailureType::notConfigured);
  return client;
}

}  // namespace

const state::FutureProvider<std::vector<LoginDevice>> loginDevicesProvider(
    "loginDevicesProvider", state::Lifetime::kept, [](state::Ref& ref) -> QCoro::Task<std::vector<LoginDevice>> {
      // This test comes before the client is asked for, so a signed-out user gets an empty list
      // even with no client.
      if (!signedIn(ref)) co_return std::vector<LoginDevice>{};
      auto client = currentClient(ref);
      co_return co_await fetchLoginDevices(std::move(client));
    },
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<PanelStats> panelStatsProvider(
    "panelStatsProvider", state::Lifetime::kept, [](state::Ref& ref) -> QCoro::Task<PanelStats> {
      if (!signedIn(ref)) co_return PanelStats{};
      auto client = currentClient(ref);
      co_return co_await fetchPanelStats(std::move(client));
    },
    state::ChangeRule::byValue, state::defaultRetry);

}  // namespace tarvolen::account
