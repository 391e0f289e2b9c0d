// The panel session: whether the panel is configured and a user signed in, the guest configuration, the offered
// features and the three separately loaded sections (user, subscription, plans). Its notifier signs in and out,
// loads the sections, keeps the auth value in the session store and a display copy of the subscription in the
// snapshot store. Results of work that started under an older generation (a rebuild, sign-in, sign-out or
// recovery since) are dropped without a log line.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "app/account/api/panel_api_client.h"
#include "app/account/api/panel_endpoints.h"
#include "app/account/panel_records.h"
#include "app/account/session/session_store.h"
#include "app/account/session/snapshot_store.h"
#include "app/state/container/async_notifier.h"
#include "app/state/container/future_provider.h"

namespace tarvolen::account {

// "user", "subscription", "plans".
const char* panelSectionName(PanelAccountData section);
PanelFeatures panelFeaturesFor(const PanelFeatures& base, const ServiceConfig& config);
inline constexpr PanelFeatures allPanelFeatures{true, true, true, true};
PanelState signedInPanelState(const GuestConfig& guest, const ServiceConfig& config);
// Status 401, or the codes "unauthorized" and "token_expired".
bool isSessionExpiredError(const std::exception_ptr& error);

// No retry after SessionRestoreError; the container's default otherwise.
std::optional<std::chrono::milliseconds> panelSessionRetry(int retries, std::exception_ptr error);

class PanelSessionNotifier : public state::AsyncNotifier<PanelState> {
 public:
  QCoro::Task<PanelState> buildAsync(state::Ref& ref) override;

  QCoro::Task<void> signInToPanel(std::string email, std::string password);
  QCoro::Task<void> signUpToPanel(std::string email, std::string password, std::string emailCode,
                                  std::string inviteCode);
  // Never fails; joins a load of the section in flight.
  QCoro::Task<void> refreshPanelSection(PanelAccountData section);
  QCoro::Task<void> refreshPanelSections();
  // The state once the section has loaded; fails with the section's stored error.
  QCoro::Task<PanelState> ensurePanelSection(PanelAccountData section);
  QCoro::Task<void> endPanelSession();
  QCoro::Task<void> signOutOfPanel();
  // The account settings' changes: the panel call, then the reload it needs; a failed call reloads nothing.
  QCoro::Task<void> updateAccountReminders(bool remindExpire, bool remindTraffic);
  // The new subscription URL.
  QCoro::Task<std::string> resetPanelSubscriptionUrl();
  QCoro::Task<void> changeAccountPassword(std::string newPassword, std::string oldPassword);
  // Support tickets: the panel call, then the ticket list (and the ticket) made again; a failed call reloads
  // nothing.
  QCoro::Task<void> createPanelTicket(std::int64_t level, std::string message, std::string subject);
  QCoro::Task<void> replyPanelTicket(std::int64_t id, std::string message);
  QCoro::Task<void> closePanelTicket(std::int64_t id);
  // After a failed restore: the signed-out state, the stored value left in storage but forgotten for this run.
  QCoro::Task<void> recoverPanelSession();
  void invalidatePanelData();
  void loadMarkedSections();

  const std::optional<std::string>& accountKey() const { return accountKey_; }
  const PanelApiClientPtr& client() const { return client_; }

 private:
  bool isPanelSessionCurrent(std::uint64_t g) const { return isLive() && g == generation_ && authValue_; }
  bool isGeneration(std::uint64_t g) const { return isLive() && g == generation_; }
  PanelApiClientPtr requireClient() const;
  void publish(PanelState next) { setValue(std::move(next)); }
  PanelState signedOutState(bool configured, GuestConfig guest) const;
  void resumeRestoredSession(std::uint64_t g);
  static QCoro::Task<void> refreshGuestConfig(std::shared_ptr<PanelSessionNotifier> self, std::uint64_t g);
  static QCoro::Task<void> loadPanelSection(std::shared_ptr<PanelSessionNotifier> self, PanelAccountData section,
                                            std::uint64_t g, std::shared_ptr<state::Signal> done);
  QCoro::Task<void> completePanelAuthentication(std::string auth, GuestConfig guest);
  QCoro::Task<void> applySignedInSession(std::string auth, std::uint64_t g);
  void scheduleSnapshotWrite(PanelSubscription subscription, std::uint64_t g);
  void scheduleSnapshotClear(std::string key);
  void restoreSubscriptionSnapshot(std::string key, std::uint64_t g);
  void runSnapshotOperation(std::string name, std::function<QCoro::Task<void>()> action);
  std::shared_ptr<PanelSessionNotifier> me() { return self<PanelSessionNotifier>(this); }

  std::uint64_t generation_ = 0;
  std::optional<std::string> authValue_;
  std::optional<std::string> accountKey_;
  bool guestConfigLoaded_ = false;
  std::map<PanelAccountData, std::shared_ptr<state::Signal>> inFlight_;
  std::map<PanelAccountData, std::exception_ptr> sectionFailures_;
  std::shared_ptr<state::Signal> snapshotTail_;
  ServiceConfig config_;
  PanelApiClientPtr client_;
  std::shared_ptr<PanelSessionStore> store_;
  std::optional<SubscriptionSnapshotStore> snapshots_;
};

extern const state::AsyncNotifierProvider<PanelSessionNotifier> panelSessionProvider;

// The plan of `id` read through the notifier's client; fails with the request's error ("Xboard returned an empty
// plan", a missing client).
QCoro::Task<PanelPlan> fetchPlanById(PanelSessionNotifier& notifier, std::int64_t id);

// The recovery dialog's "Retry": both session providers made again; completes when both have a value (a failure
// of either is thrown).
QCoro::Task<void> retryPanelSession(state::ProviderContainer& container);
// The auth gate's retry for any other session failure: `refreshServiceConfig` (the forced remote refresh), then
// both session providers made again.
QCoro::Task<void> reloadServiceConfigAndSession(state::ProviderContainer& container,
                                                std::function<QCoro::Task<void>()> refreshServiceConfig);
// A non-empty auth value is stored for a configured panel.
extern const state::FutureProvider<bool> hasPanelSessionProvider;

}  // namespace tarvolen::account
