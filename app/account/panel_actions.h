// What the dashboard's plan actions ask of the panel: the checkouts, the subscription import and the reload of the
// sections. The panel client installs its implementation; without one the renewal falls back to the plans page
// and a sync fails. The checkouts open through the store's checkout opener.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "app/account/panel_records.h"

namespace tarvolen::account {

class PanelAccountActions {
 public:
  virtual ~PanelAccountActions() = default;
  // The checkout of the current plan's offer or of the plan the subscription or user names; else `onNoPlan`.
  virtual QCoro::Task<void> openRenewCheckout(PanelState state, std::function<void()> onNoPlan) = 0;
  // The checkout of the subscription's plan holding only `price`, preselected.
  virtual QCoro::Task<void> openPlanCheckout(PanelState state, PlanPrice price) = 0;
  virtual QCoro::Task<void> importPanelSubscription(std::string url) = 0;
  // The import a confirmed deep link of the service center runs (both flags on there).
  virtual QCoro::Task<void> importPanelSubscriptionUrl(std::string url, bool markUpdating, bool showProfiles) = 0;
  virtual QCoro::Task<void> refreshPanelSections() = 0;
};

// The installed actions, or none. Not owned.
PanelAccountActions* panelAccountActions();
void setPanelAccountActions(PanelAccountActions* actions);

// Opens the checkout page of `plan` (whose prices are exactly what it may offer) with `preselected`, and completes
// when the page has left. The store pages install it; empty until then.
using CheckoutOpener = std::function<QCoro::Task<void>(PanelPlan plan, std::optional<PlanPrice> preselected)>;
const CheckoutOpener& checkoutOpener();
void setCheckoutOpener(CheckoutOpener opener);

}  // namespace tarvolen::account
