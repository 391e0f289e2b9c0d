/*
 * Feeds the dashboard page from the panel session and the core status, and runs its restart, sync
 * and renew actions. Listeners request a queued rebuild(), which takes a snapshot of panel, core
 * status and time; the getters derive their texts from that snapshot on each call. An action sets
 * its busy flag, emits changed(), awaits the work, shows a notice and then clears the flag.
 * Because the page may be destroyed during an await, each of these coroutines holds a copy of
 * alive_ and checks it before touching the page again.
 */
#include "app/screens/dashboard/dashboard_page_state.h"

#include <QCoreApplication>

#include "app/account/panel_actions.h"
#include "app/account/panel_ops.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/core_link/actions/core_action_notifier.h"
#include "app/core_link/core_failure.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/messages.h"
#include "app/screens/dashboard/plan_summary.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/clock.h"

namespace tarvolen::screens::dashboard {

using account::PanelAccountData;
using models::CoreStatus;

DashboardPageState::DashboardPageState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
  clock_ = &state::appClock();
  bind();
}

DashboardPageState::DashboardPageState(state::ProviderContainer& container, state::Clock& clock, Restart restart,
                                       QObject* parent)
    : QObject(parent), container_(&container), clock_(&clock), restart_(std::move(restart)) {
  bind();
}

// The flag outlives the page in the coroutines that copied it, which is how they learn that their
// this pointer is gone.
DashboardPageState::~DashboardPageState() { *alive_ = false; }

void DashboardPageState::bind() {
  // Without a container only the built-in service name and the current time are filled in. The
  // return has to come before rebuild(), which dereferences container_.
  if (!container_) {
    displayName_ = QString::fromStdString(account::defaultServiceConfig().appName);
    now_ = clock_->now();
    return;
  }
  auto& c = *container_;
  auto again = [this](const auto&, const auto&) { rebuildSoon_.request(); };
  subscriptions_.push_back(c.listen<CoreStatus>(state::coreStatusProvider, again));
  subscriptions_.push_back(c.listen<state::AsyncValue<account::PanelState>>(account::panelSessionProvider, again));
  subscriptions_.push_back(c.listen<account::ServiceConfig>(account::serviceConfigProvider, again));
  subscriptions_.push_back(c.listen<state::AsyncValue<bool>>(account::hasPanelSessionProvider, again));
  rebuild();
}

void DashboardPageState::rebuild() {
  auto& c = *container_;
  coreStatus_ = static_cast<int>(c.read(state::coreStatusProvider));
  panel_ = c.read(account::panelSessionProvider).value();
  displayName_ = QString::fromStdString(c.read(account::serviceConfigProvider).appName);
  const auto stored = c.read(account::hasPanelSessionProvider);
  // A stored-session answer that has no value yet counts as false, the same as a stored false.
  hasStoredSession_ = stored.valueOrNull() && *stored.valueOrNull();
  // The time is taken once per rebuild, so the expiry, countdown and urgency getters agree with
  // each other. They stay at this moment until the next rebuild or refresh().
  now_ = clock_->now();
  emit changed();
}

void DashboardPageState::setCompact(bool on) {
  // Setting the same value emits nothing, so repeated writes from a QML width binding cause no
  // needless updates.
  if (compact_ == on) return;
  compact_ = on;
  emit changed();
}

QString DashboardPageState::version() const { return QCoreApplication::applicationVersion(); }

QString DashboardPageState::chipStatusText() const {
  const l10n::AppLocalizations m;
  // A restart covers the core's own status in the text, whatever the core reports meanwhile.
  // chipStatusKind() ignores restarting_, so the colour keeps following the core.
  if (restarting_) return m.coreRestarting();
  switch (static_cast<CoreStatus>(coreStatus_)) {
    case CoreStatus::connecting: return m.connecting();
    case CoreStatus::connected: return m.connected();
    default: return m.disconnected();
  }
}

QString DashboardPageState::chipStatusKind() const {
  switch (static_cast<CoreStatus>(coreStatus_)) {
    case CoreStatus::connecting: return QStringLiteral("connecting");
    case CoreStatus::connected: return QStringLiteral("connected");
    default: return QStringLiteral("error");
  }
}

bool DashboardPageState::attention() const {
  return restarting_ || static_cast<CoreStatus>(coreStatus_) != CoreStatus::connected;
}

QString DashboardPageState::chipTooltip() const {
  const QString sep = QStringLiteral(" · ");
  QString head;
  // The compact header puts name and version into the tooltip: with name "App" and version 1.2 it
  // starts "App v1.2 · " before the status. The wide layout starts with the status.
  if (compact_) head = displayName_ + QStringLiteral(" v") + version() + sep;
  return head + chipStatusText() + sep + l10n::AppLocalizations().restartCoreTooltip();
}

QString DashboardPageState::syncLabel() const {
  const l10n::AppLocalizations m;
  return compact_ ? m.sync() : m.syncPlanInfo();
}

QString DashboardPageState::syncTooltip() const {
  const l10n::AppLocalizations m;
  return syncing_ ? m.syncingPlanAndNodes() : m.syncPlanAndNodesTooltip();
}

// Guards the code that dereferences panel_->subscription: a panel, a subscription in it and a
// ready section are all required. syncSubscriptionNow() relies on this check.
bool DashboardPageState::subscriptionReady() const {
  return panel_ && panel_->subscription && account::isPanelSectionReady(*panel_, PanelAccountData::subscription);
}

bool DashboardPageState::syncEnabled() const { return !syncing_ && subscriptionReady(); }

bool DashboardPageState::showNoPlanCard() const { return dashboard::showsNoPlanCard(panel_); }

QString DashboardPageState::sectionStatusText() const {
  // Empty covers two cases, no panel at all and a ready section; showing a row only makes sense
  // for what lies between.
  if (!panel_ || account::isPanelSectionReady(*panel_, PanelAccountData::subscription)) return {};
  const l10n::AppLocalizations m;
  const QString name = m.subscriptionData();
  if (panel_->loadingSections.contains(PanelAccountData::subscription)) return m.panelSectionLoading(name);
  return m.panelSectionFailed(name);
}

bool DashboardPageState::sectionFailed() const {
  // A section that is loading again does not count as failed, even if an earlier error is still
  // recorded.
  return panel_ && !panel_->loadingSections.contains(PanelAccountData::subscription) &&
         panel_->sectionErrors.contains(PanelAccountData::subscription);
}

// The panel's own answer decides once there is one; until then the stored session does, so the
// renew button can already show the right label.
bool DashboardPageState::signedIn() const { return panel_ ? panel_->authenticated : hasStoredSession_; }

QString DashboardPageState::renewLabel() const {
  const l10n::AppLocalizations m;
  return signedIn() ? m.renewSubscription() : m.signIn();
}

bool DashboardPageState::renewEnabled() const { return !renewal_.renewing() && subscriptionReady(); }

bool DashboardPageState::trafficExhausted() const { return panel_ && account::isTrafficExhausted(*panel_); }

bool DashboardPageState::hasResetOffer() const {
  return panel_ && account::isPanelSectionReady(*panel_, PanelAccountData::subscription) &&
         trafficResetOffer(*panel_).has_value();
}

namespace {
// Passes a null subscription when there is no panel. Every getter below recomputes the whole
// summary and picks one field, so nothing has to be kept in step with panel_ or now_.
PlanSummary summaryOf(const std::optional<account::PanelState>& panel, const QDateTime& now) {
  return planSummary(panel ? shownSubscription(*panel) : nullptr, now);
}
}  // namespace

QString DashboardPageState::expiresText() const { return summaryOf(panel_, now_).expiresText; }
QString DashboardPageState::usedText() const { return summaryOf(panel_, now_).usedText; }
double DashboardPageState::usageRatio() const { return summaryOf(panel_, now_).ratio; }
bool DashboardPageState::usageWarning() const { return summaryOf(panel_, now_).warning; }
QString DashboardPageState::percentText() const { return summaryOf(panel_, now_).percentText; }
QString DashboardPageState::countdownText() const { return summaryOf(panel_, now_).countdownText; }
bool DashboardPageState::countdownUrgent() const { return summaryOf(panel_, now_).countdownUrgent; }

void DashboardPageState::restart() {
  // The dropped task handle does not stop the coroutine, which reports its own outcome; sync() and
  // renew() work the same way.
  auto running = restartCoreWithNotice();
  (void)running;
}

void DashboardPageState::sync() {
  auto running = syncSubscriptionNow();
  (void)running;
}

void DashboardPageState::renew() {
  auto running = renewCurrentPlan();
  (void)running;
}

void DashboardPageState::showPlansPage() {
  if (container_) container_->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::plans);
}

QCoro::Task<void> DashboardPageState::restartCoreWithNotice() {
  if (restarting_ || !container_) co_return;
  // This copy lives in the coroutine's frame and stays readable after the page is destroyed, which
  // alive_ itself would not.
  const auto alive = alive_;
  restarting_ = true;
  emit changed();
  std::exception_ptr failure;
  try {
    if (restart_) co_await restart_();
    else co_await container_->notifier(state::coreActionProvider)->restartCore();
  } catch (...) {
    // The exception is kept rather than rethrown, so success and failure share the path below. A
    // null failure means the restart succeeded.
    failure = std::current_exception();
  }
  // The notice goes out whether the page is still shown or not.
  state::GlobalAppState::instance().showNotice(corelink::coreRestartNotice(failure));
  // Must come before any member is touched, as the page may have gone while the restart was
  // awaited.
  if (!*alive) co_return;
  restarting_ = false;
  emit changed();
}

QCoro::Task<void> DashboardPageState::syncSubscriptionNow() {
  if (syncing_ || !subscriptionReady()) co_return;
  const auto alive = alive_;
  // A local copy of the address is needed because a rebuild during the awaits can replace panel_.
  // Trimming makes an address of blanks count as none.
  const std::string url = QString::fromStdString(panel_->subscription->subscribeUrl).trimmed().toStdString();
  // Without an address there is nothing to import, so the plans page opens instead. This happens
  // before syncing_ is set, so there is no flag to clear.
  if (url.empty()) {
    showPlansPage();
    co_return;
  }
  syncing_ = true;
  emit changed();
  const l10n::AppLocalizations m;
  QString notice;
  try {
    account::PanelAccountActions* actions = account::panelAccountActions();
    // Thrown inside the try so that a missing panel ends like a failed import: logged, with the
    // failure notice.
    if (!actions) throw std::runtime_error("the panel is not available");
    // Import comes first, then the refresh. If either throws, the rest is skipped and the success
    // notice is not set.
    co_await actions->importPanelSubscription(url);
    co_await actions->refreshPanelSections();
    notice = m.nodesUpdated();
  } catch (const std::exception& e) {
    state::AppLogger::instance().logAppMessage(
        QStringLiteral("Manual subscription sync failed: ") + QString::fromUtf8(e.what()), models::LogLevel::warning);
    notice = m.nodeUpdateFailed();
  }
  state::GlobalAppState::instance().showNotice(notice);
  // The notice is already out, since it needs no page; only the flag and the signal depend on the
  // page still existing.
  if (!*alive) co_return;
  syncing_ = false;
  emit changed();
}

// Hands the work to renewal_ with three callbacks. Those that touch the page check alive first, as
// they may be called after an await; the notice callback captures nothing and needs no check.
QCoro::Task<void> DashboardPageState::renewCurrentPlan() {
  const auto alive = alive_;
  std::function<void()> onNoPlan = [this, alive] {
    if (*alive) showPlansPage();
  };
  std::function<void()> changed = [this, alive] {
    // The qualified name is needed because the local callback changed hides the signal of the same
    // name.
    if (*alive) emit this->changed();
  };
  std::function<void(QString)> notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  co_await renewal_.renewCurrentPlan(panel_, std::move(onNoPlan), std::move(changed), std::move(notice));
}

void DashboardPageState::resetTraffic() {
  // These checks are what allow panel_ and the offer to be dereferenced below. No alive copy is
  // needed, since nothing of the page is used after the call starts.
  if (!panel_ || !hasResetOffer()) return;
  account::PanelAccountActions* actions = account::panelAccountActions();
  if (!actions) return;
  auto running = actions->openPlanCheckout(*panel_, *trafficResetOffer(*panel_));
  (void)running;
}

}  // namespace tarvolen::screens::dashboard
