// The account panel as the start-up's subscription sync reads it: a fresh session on demand and one section
// loaded. Until the panel session is served the panel is unconfigured (no API host ships) and gives an empty state.
#pragma once

#include <QCoro/QCoroTask>

#include "app/account/panel_records.h"

namespace tarvolen::account {

class ColdStartPanel {
 public:
  virtual ~ColdStartPanel() = default;
  // The next read builds the panel session afresh (restoring the stored sign-in).
  virtual void invalidateSession() = 0;
  // Loads `section` when it is not loaded yet and gives the panel state; throws the section's stored error.
  virtual QCoro::Task<PanelState> ensurePanelSection(PanelAccountData section) = 0;
};

// No API base URL: the state is unconfigured and no request is made.
class UnconfiguredPanel final : public ColdStartPanel {
 public:
  void invalidateSession() override {}
  QCoro::Task<PanelState> ensurePanelSection(PanelAccountData) override;
};

// The application's panel (the unconfigured one until the panel session sets its own); never null.
ColdStartPanel& coldStartPanel();
// Null goes back to the unconfigured panel. Not owned.
void setColdStartPanel(ColdStartPanel* panel);

}  // namespace tarvolen::account
