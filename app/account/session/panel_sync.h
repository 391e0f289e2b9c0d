// The panel subscription as the current profile: the automatic sync after a sign-in and at cold start (one run
// at a time, imports remembered per URL), the service-center and node-update import (always downloads), and the
// dashboard's account actions over the session.
#pragma once

#include <functional>
#include <string>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/account/cold_start_panel.h"
#include "app/account/panel_actions.h"
#include "app/account/panel_records.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/state/container/container.h"
#include "app/state/providers/simple_notifiers.h"

namespace tarvolen::state {
class ProviderContainer;
}

namespace tarvolen::account {

// apiBaseUrl, then every entry of the configuration's hosts.
std::vector<std::string> subscriptionHostCandidates(const ServiceConfig& config);

class PanelSync final : public PanelAccountActions {
 public:
  // `showNotice` defaults to the application's notice overlay.
  PanelSync(state::ProviderContainer& container, profiles::ProfileActions& actions,
            std::function<void(QString)> showNotice = {});

  // Waits for the subscription section and syncs it ("authentication"); never fails.
  QCoro::Task<void> syncSubscriptionAfterLogin();
  // When `state` is configured, signed in and has a subscription URL: the automatic sync of it, shared with a
  // run in progress. Never fails.
  QCoro::Task<void> syncPanelSubscription(PanelState state, std::string source);
  // The subscription import without memoisation; fails when the import fails.
  QCoro::Task<void> importPanelSubscriptionUrl(std::string url, bool markUpdating = true,
                                               bool showProfiles = true) override;

  // PanelAccountActions
  // The subscription's plan with its purchasable prices, else the plan the subscription or the user names read
  // from the panel; `onNoPlan` when there is none to offer (or no checkout opener is installed). Fails with the
  // plan request's error.
  QCoro::Task<void> openRenewCheckout(PanelState state, std::function<void()> onNoPlan) override;
  // The subscription's plan holding only `price`; nothing without a plan.
  QCoro::Task<void> openPlanCheckout(PanelState state, PlanPrice price) override;
  QCoro::Task<void> importPanelSubscription(std::string url) override;
  QCoro::Task<void> refreshPanelSections() override;

 private:
  state::ProviderContainer& container_;
  profiles::ProfileActions& actions_;
  std::function<void(QString)> showNotice_;
  profiles::PanelSubscriptionSync sync_;
};

// The start-up's subscription sync reads the panel through the session: a rebuilt session on demand, then the
// section once it has loaded.
class SessionColdStartPanel final : public ColdStartPanel {
 public:
  explicit SessionColdStartPanel(state::ProviderContainer& container) : container_(container) {}
  void invalidateSession() override;
  QCoro::Task<PanelState> ensurePanelSection(PanelAccountData section) override;

 private:
  state::ProviderContainer& container_;
};

// The post-sign-in sync as the sign-in page calls it (without waiting); empty until the run's PanelSync is
// installed. Every assignment counts as a change.
struct PostAuthSync {
  std::function<void()> run;
  friend bool operator==(const PostAuthSync&, const PostAuthSync&) { return false; }
};
extern const state::NotifierProvider<state::DefaultNotifier<PostAuthSync>> postAuthSyncProvider;

}  // namespace tarvolen::account
