#include "app/account/panel_actions.h"

namespace tarvolen::account {

namespace {
PanelAccountActions* installed = nullptr;
}

PanelAccountActions* panelAccountActions() { return installed; }
void setPanelAccountActions(PanelAccountActions* actions) { installed = actions; }

}  // namespace tarvolen::account
