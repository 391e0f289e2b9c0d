#include "app/account/panel_actions.h"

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

}  // namespace tarvolen::account
