/*
 * Connects the account session to profile import and checkout. Each action takes the session
 * notifier or the service configuration from the provider container when it runs, waits for the
 * section or plan it needs, and passes the result to the profile actions, the shared subscription
 * sync or the installed checkout opener. The sync after sign-in turns its failures into a log line
 * and a notice, while the import and checkout paths let them reach the caller. The cold-start
 * adapter gives the start-up sync the same session through two calls: drop it, then wait for a
 * section.
 */
#include "app/account/session/panel_sync.h"

#include "app/account/api/panel_endpoints.h"
#include "app/account/api/panel_error.h"
#include "app/account/panel_ops.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/l10n/app_localizations.h"
#include "app/profiles/subscription_headers.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"

namespace tarvolen::account {

namespace {

// The failure's text with every URL cut to its scheme, host and port.
QString syncFailureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromStdString(profiles::stripUrlSecrets(x.what()));
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace

// Order matters to readers of the list: the base URL comes first, then the hosts in configured
// order. Empty entries and exact repeats are skipped, so base A with hosts A, B gives A, B.
std::vector<std::string> subscriptionHostCandidates(const ServiceConfig& config) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& h) {
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  };
  add(config.apiBaseUrl);
  for (const auto& h : config.apiHosts) add(h);
  return out;
}

// An empty `showNotice` is replaced here because calling an empty std::function throws. `sync_` is
// built from the finished `showNotice_`, which relies on that member being declared before it. The
// container and the actions are held by reference and must outlive this object and its running
// coroutines.
PanelSync::PanelSync(state::ProviderContainer& container, profiles::ProfileActions& actions,
                     std::function<void(QString)> showNotice)
    : container_(container),
      actions_(actions),
      showNotice_(showNotice ? std::move(showNotice)
                             : std::function<void(QString)>(
                                   [](QString t) { state::GlobalAppState::instance().showNotice(t); })),
      sync_(actions, showNotice_) {}

const state::NotifierProvider<state::DefaultNotifier<PostAuthSync>> postAuthSyncProvider(
    "postAuthSyncProvider", state::Lifetime::kept, state::ChangeRule::byValue);

// The section wait and the sync share one try block, so a failed load is reported the same way as
// a failed sync. The log gets the stripped error text, the user just the general message.
QCoro::Task<void> PanelSync::syncSubscriptionAfterLogin() {
  try {
    auto session = container_.notifier(panelSessionProvider);
    PanelState state = co_await session->ensurePanelSection(PanelAccountData::subscription);
    co_await syncPanelSubscription(std::move(state), "authentication");
  } catch (...) {
    state::AppLogger::instance().logAppMessage(
        QStringLiteral("Post-authentication subscription sync failed: ") + syncFailureText(std::current_exception()),
        models::LogLevel::warning);
    showNotice_(l10n::currentAppLocalizations().subscriptionUpdateFailed());
  }
}

// Narrows the session state to the three values the sync needs; without a loaded subscription the
// URL stays nullopt.
QCoro::Task<void> PanelSync::syncPanelSubscription(PanelState state, std::string source) {
  const ServiceConfig config = container_.read(serviceConfigProvider);
  profiles::PanelSyncState panel{state.configured, state.authenticated, std::nullopt};
  if (state.subscription) panel.subscribeUrl = state.subscription->subscribeUrl;
  co_await sync_.syncPanelSubscription(std::move(panel), std::move(source), subscriptionHostCandidates(config),
                                       config.appName);
}

// A URL that is blank after trimming ends the call without an import or an error. The page changes
// only when the import yields a profile.
QCoro::Task<void> PanelSync::importPanelSubscriptionUrl(std::string url, bool markUpdating, bool showProfiles) {
  url = QString::fromStdString(url).trimmed().toStdString();
  if (url.empty()) co_return;
  const ServiceConfig config = container_.read(serviceConfigProvider);
  auto imported = actions_.importSubscriptionProfile(subscriptionHostCandidates(config), config.appName,
                                                     markUpdating, url, false);
  std::optional<models::Profile> profile = co_await std::move(imported);
  if (showProfiles && profile)
    container_.notifier(state::currentPageLabelProvider)->setState(models::PageLabel::profiles);
}

// Tries the offer already in the state first and asks the panel only when there is none. A failed
// plan request is thrown and does not count as "no plan", so `onNoPlan` is not called for it.
QCoro::Task<void> PanelSync::openRenewCheckout(PanelState state, std::function<void()> onNoPlan) {
  const CheckoutOpener open = checkoutOpener();
  const auto noPlan = [&onNoPlan] {
    if (onNoPlan) onNoPlan();
  };
  if (!open) {
    noPlan();
    co_return;
  }
  if (std::optional<PanelPlan> offer = currentPlanOffer(state)) {
    co_await open(std::move(*offer), std::nullopt);
    co_return;
  }
  // Ids below 1 count as absent, so a subscription plan with id 0 and a user planId of 7 requests
  // plan 7.
  std::optional<std::int64_t> id;
  if (state.subscription && state.subscription->plan && state.subscription->plan->id >= 1)
    id = state.subscription->plan->id;
  else if (state.user && state.user->planId && *state.user->planId >= 1)
    id = state.user->planId;
  if (!id) {
    noPlan();
    co_return;
  }
  auto session = container_.notifier(panelSessionProvider);
  PanelPlan plan = co_await fetchPlanById(*session, *id);
  // The fetched plan may carry prices that cannot be bought; they are removed before the checkout
  // sees it, and a plan left with none is treated as no plan.
  plan.prices = purchasablePrices(plan);
  if (plan.prices.empty()) {
    noPlan();
    co_return;
  }
  co_await open(std::move(plan), std::nullopt);
}

// Works on a copy of the subscription's plan, narrowed to the chosen price, which is also passed
// as the opener's second argument; the renewal path passes nullopt there.
QCoro::Task<void> PanelSync::openPlanCheckout(PanelState state, PlanPrice price) {
  const CheckoutOpener open = checkoutOpener();
  if (!open || !state.subscription || !state.subscription->plan) co_return;
  PanelPlan plan = *state.subscription->plan;
  plan.prices = {price};
  co_await open(std::move(plan), price);
}

// Turns off both defaults of the import: no updating mark and no switch to the profiles page.
QCoro::Task<void> PanelSync::importPanelSubscription(std::string url) {
  co_await importPanelSubscriptionUrl(std::move(url), false, false);
}

QCoro::Task<void> PanelSync::refreshPanelSections() {
  auto session = container_.notifier(panelSessionProvider);
  co_await session->refreshPanelSections();
}

void SessionColdStartPanel::invalidateSession() {
  container_.invalidate(hasPanelSessionProvider);
  container_.invalidate(panelSessionProvider);
}

// Looks the notifier up on each call instead of keeping one, so a call after `invalidateSession`
// does not work on a notifier held from before.
QCoro::Task<PanelState> SessionColdStartPanel::ensurePanelSection(PanelAccountData section) {
  auto session = container_.notifier(panelSessionProvider);
  PanelState state = co_await session->ensurePanelSection(section);
  co_return state;
}

}  // namespace tarvolen::account
