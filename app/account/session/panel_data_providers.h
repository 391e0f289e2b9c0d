// The account data the settings and store screens list: active sign-ins, the statistics check, orders and
// payment methods. Signed out they hold their
// signed-out value without a request; signed in they ask the current client, and are made again when the
// session's signed-in flag or the client changes. A failed request is asked again by the container's default
// retry (a PanelApiError is no programming fault).
#pragma once

#include <vector>

#include "app/account/api/store_records.h"
#include "app/account/panel_records.h"
#include "app/state/container/future_provider.h"

namespace tarvolen::account {

extern const state::FutureProvider<std::vector<LoginDevice>> loginDevicesProvider;
extern const state::FutureProvider<PanelStats> panelStatsProvider;
// The store: the orders list and the payment methods.
extern const state::FutureProvider<std::vector<PanelOrder>> panelOrdersProvider;
extern const state::FutureProvider<std::vector<PaymentMethod>> paymentMethodsProvider;

}  // namespace tarvolen::account
