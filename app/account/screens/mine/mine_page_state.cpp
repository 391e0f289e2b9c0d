/*
 * Backs the account page: a plan card, tiles leading to further pages, and the commands behind the
 * buttons. The panel session and the service config feed it; a change in either asks for a
 * rebuild, which picks one view, copies the session's state and derives card and tiles from that
 * copy. Commands check the last copy before they act, then start coroutines nobody waits for.
 * These take the hooks and pointers they need after a wait into locals first, because the page may
 * be gone by then.
 */
#include "app/account/screens/mine/mine_page_state.h"

#include <algorithm>
#include <limits>

#include <QColor>
#include <QPointer>

#include "app/account/api/panel_error.h"
#include "app/account/panel_actions.h"
#include "app/account/panel_ops.h"
#include "app/account/panel_providers.h"
#include "app/account/screens/giftcards/gift_card_state.h"
#include "app/account/screens/invite/invite_state.h"
#include "app/account/screens/knowledge/knowledge_state.h"
#include "app/account/screens/notices/notices_page_state.h"
#include "app/account/screens/orders/orders_page_state.h"
#include "app/account/screens/tickets/support_tickets_state.h"
#include "app/account/screens/traffic/traffic_details_state.h"
#include "app/account/screens/settings/account_settings_state.h"
#include "app/account/session/panel_session.h"
#include "app/account/views/account_links.h"
#include "app/account/views/store_views.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/messages.h"
#include "app/state/global/global_app_state.h"
#include "app/state/utils/run_failure.h"
#include "app/state/providers/app_state.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::account {

namespace {

// Stands for a value that has not been loaded, as against "no plan" or "not activated", which are
// known answers.
QString dash() { return QStringLiteral("—"); }

// Upload plus download, held at the largest 64-bit value when the sum overflows. A wrapped sum
// would turn negative and show as nonsense on the card.
std::int64_t usedBytes(const PanelSubscription& s) {
  std::int64_t used = 0;
  if (__builtin_add_overflow(s.upload, s.download, &used)) used = std::numeric_limits<std::int64_t>::max();
  return used;
}

// These keys go out with the tiles and come back through activateTile, which finds the entry by
// them. They must therefore stay distinct and are not translated, unlike the labels.
const char* actionKey(QuickAccessAction a) {
  switch (a) {
    case QuickAccessAction::purchasePlan: return "purchasePlan";
    case QuickAccessAction::orders: return "orders";
    case QuickAccessAction::trafficDetails: return "trafficDetails";
    case QuickAccessAction::supportTickets: return "supportTickets";
    case QuickAccessAction::notices: return "notices";
    case QuickAccessAction::usageDocs: return "usageDocs";
    case QuickAccessAction::inviteAndCommission: return "inviteAndCommission";
    case QuickAccessAction::giftCards: return "giftCards";
    case QuickAccessAction::officialWebsite: return "officialWebsite";
    case QuickAccessAction::joinGroup: return "joinGroup";
    case QuickAccessAction::accountSettings: return "accountSettings";
  }
  return "";
}

// The visible text for a tile, kept apart from its key so that a change of wording or language
// cannot affect which action a tap finds.
QString actionLabel(QuickAccessAction a) {
  const l10n::AppLocalizations m;
  switch (a) {
    case QuickAccessAction::purchasePlan: return m.purchasePlan();
    case QuickAccessAction::orders: return m.orders();
    case QuickAccessAction::trafficDetails: return m.trafficDetails();
    case QuickAccessAction::supportTickets: return m.supportTickets();
    case QuickAccessAction::notices: return m.notices();
    case QuickAccessAction::usageDocs: return m.usageDocs();
    case QuickAccessAction::inviteAndCommission: return m.inviteAndCommission();
    case QuickAccessAction::giftCards: return m.giftCards();
    case QuickAccessAction::officialWebsite: return m.officialWebsite();
    case QuickAccessAction::joinGroup: return m.joinGroup();
    case QuickAccessAction::accountSettings: return m.accountSettings();
  }
  return {};
}

}  // namespace

// Label and value are chosen by the same flag and must stay paired: an expiry label goes with a
// date or "never expires", a status label with a dash or "not activated".
QString AccountPlanCardFields::statusLabel() const {
  const l10n::AppLocalizations m;
  return hasActiveSubscription ? m.expiresOn() : m.status();
}

QString AccountPlanCardFields::statusValue() const {
  const l10n::AppLocalizations m;
  // Readiness comes first, since an unloaded subscription also looks inactive and would otherwise
  // be reported as "not activated".
  if (!subscriptionReady) return dash();
  // An active subscription without a date is one that never expires, not one whose date is
  // unknown.
  if (hasActiveSubscription) return expiresAt ? dateText(*expiresAt) : m.neverExpires();
  return m.notActivated();
}

QString AccountPlanCardFields::primaryText() const {
  const l10n::AppLocalizations m;
  return hasActiveSubscription ? m.renewSubscription() : m.purchasePlanNow();
}

// The red passed in is only a candidate colour; what counts is whether the function returns a
// colour for this ratio.
bool AccountPlanCardFields::usageWarning() const { return usageWarningColor(QColor(Qt::red), usedRatio).has_value(); }

// Builds the card from whatever part of the state has arrived. User and subscription are tested
// separately, so one can show real values while the other still shows dashes.
AccountPlanCardFields accountPlanCard(const PanelState& state, const ServiceConfig& config) {
  const l10n::AppLocalizations m;
  const QString symbol = QString::fromStdString(config.currencySymbol);
  AccountPlanCardFields f;
  const auto& user = state.user;
  const auto& sub = state.subscription;
  f.subscriptionReady = isPanelSectionReady(state, PanelAccountData::subscription);
  f.title = user ? QString::fromStdString(user->email) : dash();
  // Three cases: the plan's name, "no plan" once the subscription section is ready, and a dash
  // while that is still open.
  if (sub && sub->plan) f.planBadge = QString::fromStdString(sub->plan->name);
  else f.planBadge = f.subscriptionReady ? m.noPlanTitle() : dash();
  // The subscription's own date wins over the user's. With neither, expiresAt stays empty, which
  // statusValue shows as "never expires" if the subscription is active.
  if (sub && sub->expiredAt) f.expiresAt = sub->expiredAt;
  else if (user && user->expiredAt) f.expiresAt = user->expiredAt;
  f.balanceText = user ? formatMoney(user->balance, symbol) : dash();
  f.commissionText = user ? formatMoney(user->commissionBalance, symbol) : dash();
  f.usedText = sub ? formatBytesSpaced(usedBytes(*sub)) : dash();
  f.totalText = sub ? formatBytesSpaced(sub->transferEnable) : dash();
  f.usedRatio = sub ? usedTrafficRatio(*sub) : 0;
  // Being enabled is not enough: there must be a plan or a positive traffic allowance. Enabled
  // with no plan and an allowance of 1 byte counts as active; a disabled subscription with a plan
  // does not.
  f.hasActiveSubscription = sub && sub->enabled && (sub->plan.has_value() || sub->transferEnable > 0);
  f.trafficExhausted = isTrafficExhausted(state);
  // The main button works as soon as the subscription section is ready, with or without an active
  // subscription; only its text and meaning differ.
  f.hasPrimaryAction = f.subscriptionReady;
  f.resetOffer = trafficResetOffer(state);
  return f;
}

// Just the two tiles that open an outside address can be inactive, namely when the config gives no
// address. The others lead to pages of the app.
bool QuickAccessEntry::hasAction() const {
  if (action == QuickAccessAction::officialWebsite || action == QuickAccessAction::joinGroup) return !url.isEmpty();
  return true;
}

// The order of the add calls is the order on screen. Tiles tied to a panel feature are left out
// when it is off, while the website and group tiles stay in the list even without an address and
// are merely inactive.
std::vector<QuickAccessEntry> quickAccessEntries(const PanelState& state, const ServiceConfig& config) {
  using A = QuickAccessAction;
  const PanelFeatures& f = state.features;
  // The API address steps in when no web address is set. If both are empty, the website tile gets
  // an empty url and hasAction turns false.
  const std::string& website = config.webBaseUrl.empty() ? config.apiBaseUrl : config.webBaseUrl;
  std::vector<QuickAccessEntry> out;
  const auto add = [&](A a, const char* icon, QString url = {}) {
    out.push_back({a, QString::fromLatin1(actionKey(a)), QString::fromUtf8(icon), std::move(url)});
  };
  add(A::purchasePlan, "🛍");
  add(A::orders, "🧾");
  if (f.trafficDetailsEnabled) add(A::trafficDetails, "◔");
  if (f.ticketsEnabled) add(A::supportTickets, "🎧");
  if (f.noticesEnabled) add(A::notices, "📣");
  add(A::usageDocs, "📖");
  add(A::inviteAndCommission, "👥");
  if (f.giftCardsEnabled) add(A::giftCards, "🎁");
  add(A::officialWebsite, "🌐", QString::fromStdString(website));
  add(A::joinGroup, "✈", QString::fromStdString(config.customerServiceUrl));
  add(A::accountSettings, "⚙");
  return out;
}

int quickAccessColumns(double width) { return width >= 600 ? 2 : 1; }

// Shares out the width left after the 8 unit gaps between columns. A width of 600 gives two
// columns of (600 - 8) / 2 = 296; 599 gives one column of 599 with no gap.
double quickAccessTileWidth(double width) {
  const int c = quickAccessColumns(width);
  return (width - 8.0 * (c - 1)) / c;
}

// The order of the tests decides the view. An error wins even if a value is present, and a missing
// value means loading. A value that is being reloaded keeps the overview but hides the refresh
// button, so a second refresh is not offered meanwhile.
MineView mineViewOf(const state::AsyncValue<PanelState>& session) {
  const PanelState* s = session.valueOrNull();
  if (session.hasError()) return {QStringLiteral("failed"), false};
  if (!s) return {QStringLiteral("loading"), false};
  if (!s->configured || !s->authenticated) return {QStringLiteral("signIn"), false};
  return {QStringLiteral("overview"), !session.isLoading()};
}

// The container may be null on this path, so bind stops early and the methods that use it test it
// first.
MinePageState::MinePageState(QObject* parent) : QObject(parent), container_(state::qml::stateContainer()) { bind(); }

MinePageState::MinePageState(state::ProviderContainer& container, Hooks hooks, QObject* parent)
    : QObject(parent), container_(&container), hooks_(std::move(hooks)) {
  bind();
}

MinePageState::~MinePageState() { *alive_ = false; }

// Fills in only the hooks the caller left empty, then listens and builds the first view. Hooks
// come before the null check, so they are callable even without a container.
void MinePageState::bind() {
  if (!hooks_.notice) hooks_.notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  if (!hooks_.openLink) hooks_.openLink = [](QString url) { return openExternalLink(std::move(url)); };
  if (!hooks_.pushPage) {
    // The container is captured instead of the page, because an opened page can outlast this
    // object.
    state::ProviderContainer* container = container_;
    // The action and state are parameters by value, so they live in the coroutine's frame. The
    // captured container lives in the function object held by hooks_, which may be destroyed
    // during the wait; it is therefore read only before the co_await, and afterwards just the
    // local page pointer is used.
    hooks_.pushPage = [container](QuickAccessAction action, PanelState state) -> QCoro::Task<void> {
      if (!container) co_return;
      const l10n::AppLocalizations m;
      if (action == QuickAccessAction::orders) {
        // The state object has no parent, so this branch owns it and frees it once the route ends.
        // QPointer turns null if something else deletes it first, which prevents a second
        // deletion. The branches below follow the same pattern.
        QPointer<OrdersPageState> page = new OrdersPageState(*container);
        QVariantMap props{{QStringLiteral("orders"), QVariant::fromValue<QObject*>(page.data())}};
        co_await pushAccountPage(m.orders(), QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Store/OrdersPage.qml"),
                                 std::move(props));
        if (page) page->deleteLater();
      } else if (action == QuickAccessAction::giftCards) {
        QPointer<GiftCardPageState> page = new GiftCardPageState(*container, {});
        QVariantMap props{{QStringLiteral("giftCards"), QVariant::fromValue<QObject*>(page.data())}};
        co_await pushAccountPage(m.giftCards(), QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Help/GiftCardPage.qml"),
                                 std::move(props));
        if (page) page->deleteLater();
      } else if (action == QuickAccessAction::usageDocs) {
        // Empty hooks leave the knowledge page on the defaults named in ArticleLinkHooks.
        QPointer<KnowledgeBasePageState> page = new KnowledgeBasePageState(*container, {});
        QVariantMap props{{QStringLiteral("knowledge"), QVariant::fromValue<QObject*>(page.data())}};
        co_await pushAccountPage(m.knowledgeBase(),
                                 QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Help/KnowledgeBasePage.qml"),
                                 std::move(props));
        if (page) page->deleteLater();
      } else if (action == QuickAccessAction::inviteAndCommission) {
        QPointer<InvitePageState> page = new InvitePageState(*container, {});
        QVariantMap props{{QStringLiteral("invite"), QVariant::fromValue<QObject*>(page.data())}};
        co_await pushAccountPage(m.inviteAndCommission(),
                                 QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Help/InvitePage.qml"), std::move(props));
        if (page) page->deleteLater();
      } else if (action == QuickAccessAction::notices) {
        QPointer<NoticesPageState> page = new NoticesPageState(*container);
        QVariantMap props{{QStringLiteral("notices"), QVariant::fromValue<QObject*>(page.data())}};
        co_await pushAccountPage(m.notices(), QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Support/NoticesPage.qml"),
                                 std::move(props));
        if (page) page->deleteLater();
      } else if (action == QuickAccessAction::supportTickets) {
        QPointer<SupportTicketsPageState> page = new SupportTicketsPageState(*container);
        QVariantMap props{{QStringLiteral("tickets"), QVariant::fromValue<QObject*>(page.data())}};
        co_await pushAccountPage(m.supportTickets(),
                                 QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Support/SupportTicketsPage.qml"),
                                 std::move(props));
        if (page) page->deleteLater();
      } else if (action == QuickAccessAction::trafficDetails) {
        QPointer<TrafficDetailsState> page = new TrafficDetailsState(*container);
        QVariantMap props{{QStringLiteral("traffic"), QVariant::fromValue<QObject*>(page.data())}};
        co_await pushAccountPage(m.trafficDetails(),
                                 QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Support/TrafficDetailsPage.qml"),
                                 std::move(props));
        if (page) page->deleteLater();
      } else if (action == QuickAccessAction::accountSettings) {
        // The only branch that uses the passed state: the settings page starts from the state as
        // it was at the tap, while the other pages are given just the container.
        QPointer<AccountSettingsState> page = new AccountSettingsState(*container, std::move(state));
        QVariantMap props{{QStringLiteral("settings"), QVariant::fromValue<QObject*>(page.data())}};
        co_await pushAccountPage(m.accountSettings(),
                                 QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Mine/AccountSettingsPage.qml"),
                                 std::move(props));
        if (page) page->deleteLater();
      }
    };
  }
  if (!container_) return;
  // The listeners ignore the values they are handed and only ask for a rebuild, which reads both
  // providers afresh. Session and config are thus taken together, whichever one changed.
  subscriptions_.push_back(container_->listen<state::AsyncValue<PanelState>>(
      panelSessionProvider, [this](const auto&, const auto&) { rebuildSoon_.request(); }));
  subscriptions_.push_back(container_->listen<ServiceConfig>(
      serviceConfigProvider, [this](const auto&, const auto&) { rebuildSoon_.request(); }));
  // The first build is direct, not queued, so the properties are filled when the constructor
  // returns.
  rebuild();
}

// Clears everything before it fills anything, so no card, tile or state of an earlier sign-in
// survives into another view. The single signal at the end keeps listeners from reading a
// half-built page.
void MinePageState::rebuild() {
  if (!container_) return;
  const auto session = container_->read(panelSessionProvider);
  const PanelState* s = session.valueOrNull();
  errorText_.clear();
  refreshShown_ = false;
  state_.reset();
  fields_.reset();
  entries_.clear();
  card_.clear();
  tiles_.clear();
  const MineView v = mineViewOf(session);
  view_ = v.view;
  refreshShown_ = v.refreshShown;
  if (view_ == u"failed") errorText_ = panelErrorText(session.error());
  if (view_ == u"overview") {
    // The pointer is not null here, since mineViewOf gives "overview" only after testing for a
    // value. The copy is what activateTile, openRenewal and openTrafficReset work from later, when
    // the local session is gone.
    state_ = *s;
    const ServiceConfig config = container_->read(serviceConfigProvider);
    fields_ = accountPlanCard(*s, config);
    const AccountPlanCardFields& f = *fields_;
    // primaryEnabled and hasReset carry the same conditions that primaryAction and resetTraffic
    // test, so a button and its command agree. Change them together.
    card_ = QVariantMap{{QStringLiteral("title"), f.title},
                        {QStringLiteral("planBadge"), f.planBadge},
                        {QStringLiteral("statusLabel"), f.statusLabel()},
                        {QStringLiteral("statusValue"), f.statusValue()},
                        {QStringLiteral("balanceText"), f.balanceText},
                        {QStringLiteral("commissionText"), f.commissionText},
                        {QStringLiteral("usageText"), f.usedText + QStringLiteral(" / ") + f.totalText},
                        {QStringLiteral("usedRatio"), f.usedRatio},
                        {QStringLiteral("usageWarning"), f.usageWarning()},
                        {QStringLiteral("showsInfoBox"), f.showsInfoBox()},
                        {QStringLiteral("showsUsage"), f.showsUsage()},
                        {QStringLiteral("showsPrompt"), f.showsPrompt()},
                        {QStringLiteral("showsPrimaryButton"), f.showsPrimaryButton()},
                        {QStringLiteral("primaryEnabled"), f.hasPrimaryAction},
                        {QStringLiteral("primaryText"), f.primaryText()},
                        {QStringLiteral("primaryRenews"), f.hasActiveSubscription},
                        {QStringLiteral("showsResetButton"), f.showsResetButton()},
                        {QStringLiteral("hasReset"), f.resetOffer.has_value()}};
    // entries_ keeps the action and address of each tile; the maps in tiles_ carry only what is
    // shown plus the key that leads back.
    entries_ = quickAccessEntries(*s, config);
    for (const auto& e : entries_)
      tiles_ << QVariantMap{{QStringLiteral("key"), e.key},
                            {QStringLiteral("label"), actionLabel(e.action)},
                            {QStringLiteral("icon"), e.icon},
                            {QStringLiteral("active"), e.hasAction()}};
  }
  emit changed();
}

// Switches the app's current page label instead of pushing a route, so the plans page does not
// open on top of this one.
void MinePageState::showPlansPage() {
  if (container_) container_->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::plans);
}

void MinePageState::refresh() {
  // A QCoro task starts at once and runs on after its Task object is dropped. Naming the result
  // and casting it to void only marks that nobody waits for it; the same holds for the other
  // commands.
  auto running = refreshSections();
  (void)running;
}

// Invalidates the session provider as a whole, whereas refresh asks the existing session to reload
// its sections.
void MinePageState::retry() {
  if (container_) container_->invalidate(panelSessionProvider);
}

void MinePageState::primaryAction() {
  // fields_ is empty outside the overview, so a tap that arrives after the view has changed does
  // nothing.
  if (!fields_ || !fields_->hasPrimaryAction) return;
  auto running = openRenewal();
  (void)running;
}

void MinePageState::resetTraffic() {
  // The offer may have gone with the latest rebuild, so it is tested again at the tap.
  if (!fields_ || !fields_->resetOffer) return;
  auto running = openTrafficReset();
  (void)running;
}

void MinePageState::activateTile(const QString& key) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.key == key; });
  // Covers a key whose tile has since disappeared, a tile without an address, and a page that no
  // longer has a state; the last test also makes *state_ valid below.
  if (it == entries_.end() || !it->hasAction() || !state_) return;
  using A = QuickAccessAction;
  switch (it->action) {
    case A::purchasePlan: showPlansPage(); return;
    case A::officialWebsite:
    case A::joinGroup: {
      auto running = hooks_.openLink(it->url);
      (void)running;
      return;
    }
    // These actions must match the branches in the default pushPage, which opens nothing for an
    // action it does not know.
    case A::orders:
    case A::giftCards:
    case A::usageDocs:
    case A::inviteAndCommission:
    case A::trafficDetails:
    case A::supportTickets:
    case A::notices:
    case A::accountSettings: {
      // The hook takes the state by value, so a rebuild that resets state_ while the page is open
      // does not reach it.
      auto running = hooks_.pushPage(it->action, *state_);
      (void)running;
      return;
    }
  }
}

void MinePageState::signOut() {
  auto running = endSession();
  (void)running;
}

QCoro::Task<void> MinePageState::refreshSections() {
  if (!container_) co_return;
  // Copied before the wait: the catch block may run after this object is destroyed and must not
  // reach for hooks_.
  const auto notice = hooks_.notice;
  auto session = container_->notifier(panelSessionProvider);
  try {
    co_await session->refreshPanelSections();
  } catch (...) {
    notice(state::exceptionText(std::current_exception()));
  }
}

// Leads to the renewal checkout, or to the plans page where that is not possible. Failures are
// shown as a notice, unlike those of the traffic reset.
QCoro::Task<void> MinePageState::openRenewal() {
  if (!container_ || !state_) co_return;
  state::ProviderContainer* container = container_;
  const auto notice = hooks_.notice;
  // Captures the container rather than this, as the checkout may call it after the page has gone.
  std::function<void()> onNoPlan = [container] {
    container->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::plans);
  };
  PanelAccountActions* actions = panelAccountActions();
  // Without registered actions there is no checkout to open, so the user is sent to the plans page
  // instead of seeing no response.
  if (!actions) {
    onNoPlan();
    co_return;
  }
  try {
    co_await actions->openRenewCheckout(*state_, std::move(onNoPlan));
  } catch (...) {
    notice(state::exceptionText(std::current_exception()));
  }
}

QCoro::Task<void> MinePageState::openTrafficReset() {
  if (!state_) co_return;
  // Derived again from state_, by the same function that filled the card's resetOffer, and kept as
  // a local copy through the checkout.
  const std::optional<PlanPrice> offer = trafficResetOffer(*state_);
  PanelAccountActions* actions = panelAccountActions();
  if (!offer || !actions) co_return;
  try {
    co_await actions->openPlanCheckout(*state_, *offer);
  } catch (...) {
    // The reset's failures are not shown by this page.
  }
}

// Needs only the container, not a loaded state, so it can also be called outside the overview.
QCoro::Task<void> MinePageState::endSession() {
  if (!container_) co_return;
  auto session = container_->notifier(panelSessionProvider);
  try {
    co_await session->endPanelSession();
  } catch (...) {
    // Signed out all the same: the session publishes its signed-out state even then.
  }
}

// Wraps a page in two layers: the route gets the common frame as its content, and the frame gets
// the title, the real page's address and that page's properties. pushPage deletes the page's state
// object when this task ends, so it must not end while the page is still in use.
QCoro::Task<void> pushAccountPage(QString title, QString page, QVariantMap properties) {
  QVariantMap frame{{QStringLiteral("title"), title},
                    {QStringLiteral("page"), page},
                    {QStringLiteral("pageProperties"), properties}};
  const QUrl content(QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Mine/AccountPageFrame.qml"));
  QVariantMap p{{QStringLiteral("content"), content},
                {QStringLiteral("contentProperties"), frame}};
  co_await ui_kit::openRoute(ui_kit::uiKitView(QStringLiteral("PageRoute")), std::move(p));
}

}  // namespace tarvolen::account
