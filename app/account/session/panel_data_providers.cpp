#include "app/account/session/panel_data_providers.h"

#include "app/account/api/panel_api_provider.h"
#include "app/account/api/panel_endpoints.h"
#include "app/account/api/store_endpoints.h"
#include "app/account/session/panel_session.h"

namespace tarvolen::account {

namespace {

// The session's sign-in flag, none while it has no value yet.
std::optional<bool> authenticatedOf(const state::AsyncValue<PanelState>& v) {
  if (const PanelState* s = v.valueOrNull()) return s->authenticated;
  return std::nullopt;
}

// Watches the session's sign-in flag and the client (before any wait, while the Ref is valid); then waits for the
// session's first value when it has none yet.
struct PanelDataInputs {
  std::optional<bool> signedIn;
  std::shared_ptr<PanelSessionNotifier> session;
  PanelApiClientPtr client;
};

PanelDataInputs watchInputs(state::Ref& ref) {
  PanelDataInputs in;
  in.signedIn = ref.watch(panelSessionProvider.select(authenticatedOf));
  in.client = ref.watch(panelApiProvider);
  if (!in.signedIn) in.session = ref.notifier(panelSessionProvider);
  return in;
}

QCoro::Task<bool> signedIn(PanelDataInputs& in) {
  if (in.signedIn) co_return *in.signedIn;
  PanelState s = co_await in.session->future();
  co_return s.authenticated;
}

// The current client; none until the start-up has handed over the application's HTTP client.
PanelApiClientPtr requireClient(const PanelDataInputs& in) {
  if (!in.client)
    throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                        PanelApiFailureType::notConfigured);
  return in.client;
}

}  // namespace

const state::FutureProvider<std::vector<LoginDevice>> loginDevicesProvider(
    "loginDevicesProvider", state::Lifetime::kept, [](state::Ref& ref) -> QCoro::Task<std::vector<LoginDevice>> {
      PanelDataInputs in = watchInputs(ref);
      if (!co_await signedIn(in)) co_return std::vector<LoginDevice>{};
      co_return co_await fetchLoginDevices(requireClient(in));
    },
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<PanelStats> panelStatsProvider(
    "panelStatsProvider", state::Lifetime::kept, [](state::Ref& ref) -> QCoro::Task<PanelStats> {
      PanelDataInputs in = watchInputs(ref);
      if (!co_await signedIn(in)) co_return PanelStats{};
      co_return co_await fetchPanelStats(requireClient(in));
    },
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<std::vector<PanelOrder>> panelOrdersProvider(
    "panelOrdersProvider", state::Lifetime::kept, [](state::Ref& ref) -> QCoro::Task<std::vector<PanelOrder>> {
      PanelDataInputs in = watchInputs(ref);
      if (!co_await signedIn(in)) co_return std::vector<PanelOrder>{};
      co_return co_await fetchOrders(requireClient(in));
    },
    state::ChangeRule::byValue, state::defaultRetry);

const state::FutureProvider<std::vector<PaymentMethod>> paymentMethodsProvider(
    "paymentMethodsProvider", state::Lifetime::kept, [](state::Ref& ref) -> QCoro::Task<std::vector<PaymentMethod>> {
      PanelDataInputs in = watchInputs(ref);
      if (!co_await signedIn(in)) co_return std::vector<PaymentMethod>{};
      co_return co_await fetchPaymentMethods(requireClient(in));
    },
    state::ChangeRule::byValue, state::defaultRetry);

}  // namespace tarvolen::account
