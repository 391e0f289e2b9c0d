/*
 * Holds the installed panel actions and the checkout opener, and runs the renewal as a coroutine
 * that looks the actions up when it starts.
 */
#include "app/account/panel_actions.h"

#include <exception>

#include "app/account/panel_ops.h"

namespace tarvolen::account {

namespace {
PanelAccountActions* installed = nullptr;
CheckoutOpener& opener() {
  static CheckoutOpener o;
  return o;
}
}

PanelAccountActions* panelAccountActions() { return installed; }
void setPanelAccountActions(PanelAccountActions* actions) { installed = actions; }

const CheckoutOpener& checkoutOpener() { return opener(); }
void setCheckoutOpener(CheckoutOpener o) { opener() = std::move(o); }

QCoro::Task<void> PlanRenewal::renewCurrentPlan(std::optional<PanelState> state, std::function<void()> onNoPlan,
                                                std::function<void()> changed, std::function<void(QString)> notice) {
  if (renewing_ || !state || !state->subscription) co_return;
  if (!isPanelSectionReady(*state, PanelAccountData::subscription)) co_return;
  // The coroutine keeps its own share of the flag, so it can still be read after co_await when the
  // PlanRenewal is gone.
  const std::shared_ptr<bool> alive = alive_;
  // Set before the first suspension, so a second call during an open checkout returns at the first
  // check.
  renewing_ = true;
  if (changed) changed();
  try {
    PanelAccountActions* actions = panelAccountActions();
    if (actions) co_await actions->openRenewCheckout(std::move(*state), onNoPlan);
    else if (onNoPlan) onNoPlan();
  } catch (const std::exception& e) {
    if (notice) notice(QString::fromUtf8(e.what()));
  } catch (...) {
    if (notice) notice(QStringLiteral("unknown error"));
  }
  if (!*alive) co_return;
  renewing_ = false;
  if (changed) changed();
}

}  // namespace tarvolen::account
