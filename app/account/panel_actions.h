// What the dashboard's plan actions ask of the panel: the checkouts, the subscription import and the reload of the
// sections. The panel client installs its implementation; without one the renewal falls back to the plans page
// and a sync fails. The checkouts open through the store's checkout opener.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QString>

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

// The dashboard's renewal with its busy flag: one at a time, only with a loaded subscription section; the
// installed actions' renewal checkout (`onNoPlan` without them), a failure ending as `notice` of its text. `changed`
// is told each time `renewing` changes, never after the renewal is gone.
class PlanRenewal {
 public:
  PlanRenewal() = default;
  ~PlanRenewal() { *alive_ = false; }
  PlanRenewal(const PlanRenewal&) = delete;
  PlanRenewal& operator=(const PlanRenewal&) = delete;

  bool renewing() const { return renewing_; }
  // Completes when the checkout it opened has closed, or at once when it does nothing. Never fails.
  QCoro::Task<void> renewCurrentPlan(std::optional<PanelState> state, std::function<void()> onNoPlan,
                                     std::function<void()> changed, std::function<void(QString)> notice);

 private:
  bool renewing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::account
