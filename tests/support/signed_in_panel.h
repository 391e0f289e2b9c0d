// For the tests of what the account shell holds: once the panel session's own build has settled (no panel is
// configured there), a signed-in session with an active plan takes its place, so that the shell's gate lets the
// navigation in.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "app/account/session/panel_session.h"
#include "app/state/container/container.h"

namespace tarvolen::testing {

inline account::PanelState signedInPanelWithPlan() {
  account::PanelState s;
  s.configured = true;
  s.authenticated = true;
  account::PanelSubscription subscription;
  subscription.enabled = true;
  subscription.transferEnable = 1000;
  s.subscription = subscription;
  return s;
}

// False when the session's build did not settle within 20 s.
inline bool seedSignedInPanel(state::ProviderContainer& c) {
  QElapsedTimer t;
  t.start();
  while (c.read(account::panelSessionProvider).isLoading()) {
    if (t.elapsed() > 20000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  c.notifier(account::panelSessionProvider)->setValue(signedInPanelWithPlan());
  return true;
}

}  // namespace tarvolen::testing
