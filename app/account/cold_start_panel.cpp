/*
 * Resolves the panel from one shared pointer on each call, so a reference fetched before
 * setColdStartPanel still names the panel of that time.
 */
#include "app/account/cold_start_panel.h"

namespace tarvolen::account {

namespace {
ColdStartPanel*& chosen() {
  static ColdStartPanel* panel = nullptr;
  return panel;
}
}  // namespace

QCoro::Task<PanelState> UnconfiguredPanel::ensurePanelSection(PanelAccountData) { co_return PanelState{}; }

ColdStartPanel& coldStartPanel() {
  static UnconfiguredPanel unconfigured;
  return chosen() ? *chosen() : unconfigured;
}

void setColdStartPanel(ColdStartPanel* panel) { chosen() = panel; }

}  // namespace tarvolen::account
