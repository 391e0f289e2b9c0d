/*
 * Backs the invitation page: codes and links, commission statistics and records, and moving
 * commission to the balance or withdrawing it. The data lives in container providers; bind()
 * listens to them and requests a rebuild through rebuildSoon_, while rebuild() picks the view and
 * emits changed() so that QML reads the getters again. Actions run as coroutines through hooks_,
 * and the default hooks renew the affected providers after success, so new data returns by the
 * same path. Two small objects serve the transfer dialog and the withdrawal sheet and turn the
 * input into the value handed back.
 */
#include "app/account/screens/invite/invite_state.h"

#include <QPointer>
#include <QVariantMap>

#include "app/account/api/panel_error.h"
#include "app/account/api/service_endpoints.h"
#include "app/account/panel_providers.h"
#include "app/account/screens/invite/invite_text.h"
#include "app/account/session/panel_data_providers.h"
#include "app/account/session/panel_session.h"
#include "app/account/views/store_views.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/run_failure.h"
#include "app/ui_kit/app_routes.h"
#include "platform/clipboard/clipboard.h"

namespace tarvolen::account {

namespace {

// Throws when there is no client; the page's coroutines catch it and show it as a notice.
PanelApiClientPtr sessionClient(state::ProviderContainer& container) {
  PanelApiClientPtr client = container.notifier(panelSessionProvider)->client();
  if (!client)
    throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                        PanelApiFailureType::notConfigured);
  return client;
}

// Without a container the amount is still formatted, only with an empty currency symbol.
QString money(state::ProviderContainer* c, std::int64_t cents) {
  const QString symbol = c ? QString::fromStdString(c->read(serviceConfigProvider).currencySymbol) : QString();
  return formatMoney(cents, symbol);
}

QCoro::Task<std::optional<std::int64_t>> showTransferDialog(std::int64_t balance) {
  // The dialog state has no parent and is deleted here after the dialog closes; the QPointer
  // covers its destruction during the wait.
  QPointer<TransferDialogState> dialog = new TransferDialogState(balance);
  QVariantMap props{{QStringLiteral("dialog"), QVariant::fromValue<QObject*>(dialog.data())}};
  const auto result = co_await ui_kit::showAppDialog(
      QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Help/CommissionTransferDialog.qml")), std::move(props));
  if (dialog) dialog->deleteLater();
  if (!result || !result->isValid()) co_return std::nullopt;
  bool ok = false;
  // toLongLong returns 0 for a value that is no number, so ok is what separates that case from a
  // real amount.
  const qlonglong cents = result->toLongLong(&ok);
  if (!ok) co_return std::nullopt;
  co_return static_cast<std::int64_t>(cents);
}

QCoro::Task<std::optional<WithdrawalRequest>> showWithdrawalSheet(WithdrawConfig config) {
  QPointer<WithdrawalSheetState> sheet = new WithdrawalSheetState(config);
  QVariantMap props{{QStringLiteral("sheet"), QVariant::fromValue<QObject*>(sheet.data())}};
  const auto result = co_await ui_kit::showBottomSheet(
      QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Help/CommissionWithdrawalSheet.qml")), std::move(props));
  if (sheet) sheet->deleteLater();
  if (!result) co_return std::nullopt;
  // The keys are those WithdrawalSheetState::submit writes. A value that is no map converts to an
  // empty one, so the account is empty and the request counts as cancelled.
  const QVariantMap m = result->toMap();
  WithdrawalRequest r{m.value(QStringLiteral("method")).toString(),
                      m.value(QStringLiteral("account")).toString().trimmed()};
  if (r.account.isEmpty()) co_return std::nullopt;
  co_return r;
}

}  // namespace

QCoro::Task<void> createPanelInviteCode(state::ProviderContainer& container) {
  co_await saveInviteCode(sessionClient(container));
  // Skipped when saving throws, so a failure keeps the cached overview.
  container.invalidate(inviteOverviewProvider);
}

QCoro::Task<void> submitCommissionWithdrawal(state::ProviderContainer& container, std::string account,
                                             std::string method) {
  co_await requestWithdrawal(sessionClient(container), std::move(account), std::move(method));
  // Only the ticket list is dropped here; the invite overview keeps its cached value.
  container.invalidate(supportTicketsProvider);
}

QCoro::Task<void> transferCommissionToBalance(state::ProviderContainer& container, std::int64_t cents) {
  auto session = container.notifier(panelSessionProvider);
  co_await requestCommissionTransfer(sessionClient(container), cents);
  // The transfer changes the account balance, which accountBalanceText reads from the session, so
  // the sections are reloaded too and not just the overview.
  co_await session->refreshPanelSections();
  container.invalidate(inviteOverviewProvider);
}

QCoro::Task<void> refreshInviteData(state::ProviderContainer& container) {
  // The section reload ends by invalidating every account data provider.
  auto session = container.notifier(panelSessionProvider);
  co_await session->refreshPanelSections();
}

void copyWithNotice(const QString& text, const std::function<void(QString)>& notice) {
  ::platform::clipboard::setText(text);
  notice(l10n::AppLocalizations().copySuccess());
}

InvitePageState::InvitePageState(QObject* parent) : QObject(parent), container_(state::qml::stateContainer()) {
  bind();
}

InvitePageState::InvitePageState(state::ProviderContainer& container, Hooks hooks, QObject* parent)
    : QObject(parent), container_(&container), hooks_(std::move(hooks)) {
  bind();
}

InvitePageState::~InvitePageState() { *alive_ = false; }

// Notice, dialog and sheet work without a container; the panel actions and listeners need one and
// are left out otherwise. The defaults capture the container pointer, not the page, so a running
// action survives the page but needs the container to outlive it.
void InvitePageState::bind() {
  if (!hooks_.notice) hooks_.notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  if (!hooks_.openTransferDialog) hooks_.openTransferDialog = showTransferDialog;
  if (!hooks_.openWithdrawalSheet) hooks_.openWithdrawalSheet = showWithdrawalSheet;
  if (!container_) return;
  state::ProviderContainer* c = container_;
  if (!hooks_.createCode) hooks_.createCode = [c] { return createPanelInviteCode(*c); };
  if (!hooks_.submitWithdrawal)
    hooks_.submitWithdrawal = [c](std::string account, std::string method) {
      return submitCommissionWithdrawal(*c, std::move(account), std::move(method));
    };
  if (!hooks_.transfer) hooks_.transfer = [c](std::int64_t cents) { return transferCommissionToBalance(*c, cents); };
  if (!hooks_.refresh) hooks_.refresh = [c] { return refreshInviteData(*c); };
  // The values passed to the listener are ignored, since rebuild() and the getters read the
  // providers themselves.
  const auto soon = [this](const auto&, const auto&) { rebuildSoon_.request(); };
  subscriptions_.push_back(container_->listen<state::AsyncValue<InviteOverview>>(inviteOverviewProvider, soon));
  subscriptions_.push_back(container_->listen<state::AsyncValue<WithdrawConfig>>(withdrawConfigProvider, soon));
  subscriptions_.push_back(container_->listen<state::AsyncValue<PanelState>>(panelSessionProvider, soon));
  subscriptions_.push_back(container_->listen<ServiceConfig>(serviceConfigProvider, soon));
  watchPage();
  // Sets the first view from what the providers hold now, without waiting for a change.
  rebuild();
}

void InvitePageState::watchPage() {
  if (!container_) return;
  // There is one provider per page number, so turning the page has to replace the listener;
  // otherwise changes of the old page would still be reported and those of the new one missed.
  pageSubscription_.reset();
  pageSubscription_.emplace(container_->listen<state::AsyncValue<CommissionPage>>(
      commissionPageProvider(pageNumber_), [this](const auto&, const auto&) { rebuildSoon_.request(); }));
}

void InvitePageState::rebuild() {
  if (!container_) return;
  const auto o = container_->read(inviteOverviewProvider);
  // Cleared first, so that an earlier error text does not stay when the view becomes content or
  // loading.
  errorText_.clear();
  // The value is tested before the error because a provider can hold both; testing the error first
  // would replace shown content after a failed reload.
  if (const InviteOverview* v = o.valueOrNull()) {
    // The last value stays while a reload runs, and over a failed reload.
    overview_ = *v;
    view_ = QStringLiteral("content");
  } else if (o.hasError()) {
    overview_.reset();
    view_ = QStringLiteral("failed");
    errorText_ = panelErrorText(o.error());
  } else {
    view_ = QStringLiteral("loading");
  }
  // Emitted even if the overview is the same: the listeners also fire for the session, the configs
  // and the records, whose getters read the container directly.
  emit changed();
}

QString InvitePageState::accountBalanceText() const {
  if (!container_) return QStringLiteral("—");
  const auto s = container_->read(panelSessionProvider);
  const PanelState* state = s.valueOrNull();
  // The dash stands for an unknown balance, which keeps it apart from a real balance of 0.
  if (!state || !state->user) return QStringLiteral("—");
  return money(container_, state->user->balance);
}

QString InvitePageState::commissionBalanceText() const { return money(container_, commissionBalance()); }

bool InvitePageState::withdrawEnabled() const {
  if (!container_) return false;
  // Kept in a local because config is a pointer obtained from it and is used in the call below.
  const auto w = container_->read(withdrawConfigProvider);
  const WithdrawConfig* config = w.valueOrNull();
  // A config that has no value yet goes in as false, false, 0, so canWithdraw decides that case
  // too.
  return canWithdraw(config != nullptr, config && config->withdrawEnabled, config ? config->minimumAmount : 0,
                     commissionBalance());
}

QString InvitePageState::minimumWithdrawalText() const {
  if (!container_) return {};
  const auto w = container_->read(withdrawConfigProvider);
  const WithdrawConfig* config = w.valueOrNull();
  // A minimum of 0 or less means there is no limit to mention, so the text is empty.
  if (!config || config->minimumAmount <= 0) return {};
  return l10n::AppLocalizations().minimumWithdrawal(money(container_, config->minimumAmount));
}

bool InvitePageState::withdrawConfigLoading() const {
  return container_ && container_->read(withdrawConfigProvider).isLoading();
}

bool InvitePageState::withdrawConfigFailed() const {
  if (!container_) return false;
  const auto w = container_->read(withdrawConfigProvider);
  // An error still held while a retry runs does not count as failed, so the failure gives way as
  // soon as loading starts.
  return w.hasError() && !w.isLoading();
}

QVariantList InvitePageState::statistics() const {
  if (!overview_) return {};
  const l10n::AppLocalizations m;
  // Positions in stat: 0 is the number of registered users, 1 the confirmed and 2 the pending
  // commission in cents, 3 the rate in percent. The tiles show them in the order 0, 3, 1, 2; a
  // rate of 10 reads "10%".
  const auto& s = overview_->stat;
  const auto tile = [](QString label, QString value, QString icon) {
    return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}, {QStringLiteral("icon"), icon}};
  };
  return {tile(m.registeredUsers(), QString::number(s[0]), QStringLiteral("👥")),
          tile(m.commissionRate(), QString::number(s[3]) + QStringLiteral("%"), QStringLiteral("%")),
          tile(m.confirmedCommission(), money(container_, s[1]), QStringLiteral("👛")),
          tile(m.pendingCommission(), money(container_, s[2]), QStringLiteral("⏳"))};
}

void InvitePageState::selectTab(int tab) {
  // Only tabs 0 and 1 exist; any other number leaves the selection as it is.
  if ((tab != 0 && tab != 1) || tab == selectedTab_) return;
  selectedTab_ = tab;
  emit changed();
}

QString InvitePageState::codesHeader() const {
  return l10n::AppLocalizations().inviteCodes() + QStringLiteral(" (") +
         QString::number(overview_ ? overview_->codes.size() : 0) + QStringLiteral(")");
}

QVariantList InvitePageState::codes() const {
  QVariantList out;
  if (!overview_) return out;
  for (const auto& c : overview_->codes)
    out << QVariantMap{{QStringLiteral("code"), QString::fromStdString(c.code)},
                       {QStringLiteral("timeText"), inviteCodeTimeText(c.createdAt)}};
  return out;
}

// Returns a copy, since the value read from the provider is a local here. It is empty while the
// page has no value, and then the record count reads 0, the list is empty and the pager is hidden.
std::optional<CommissionPage> InvitePageState::shownPage() const {
  if (!container_) return std::nullopt;
  const auto p = container_->read(commissionPageProvider(pageNumber_));
  if (const CommissionPage* page = p.valueOrNull()) return *page;
  return std::nullopt;
}

QString InvitePageState::recordsView() const {
  if (!container_) return QStringLiteral("loading");
  const auto p = container_->read(commissionPageProvider(pageNumber_));
  // A value wins over loading and error, so records stay visible during a reload; a retry without
  // a value goes back to "loading".
  if (p.hasValue()) return QStringLiteral("content");
  if (p.hasError() && !p.isLoading()) return QStringLiteral("failed");
  return QStringLiteral("loading");
}

QString InvitePageState::recordsHeader() const {
  const auto page = shownPage();
  return l10n::AppLocalizations().commissionDetails() + QStringLiteral(" (") +
         QString::number(page ? page->total : 0) + QStringLiteral(")");
}

QVariantList InvitePageState::records() const {
  QVariantList out;
  const auto page = shownPage();
  if (!page) return out;
  // Each record carries two amounts: the line shows the order's, the commission field what was
  // earned from it.
  for (const auto& r : page->items)
    out << QVariantMap{{QStringLiteral("tradeNo"), QString::fromStdString(r.tradeNo)},
                       {QStringLiteral("line"), commissionRecordLine(money(container_, r.orderAmount), r.createdAt)},
                       {QStringLiteral("commission"), money(container_, r.getAmount)}};
  return out;
}

namespace {
// Works from the numbers in the panel's answer, not from pageNumber_, so the pager describes the
// page actually shown.
CommissionPager pagerOf(const CommissionPage& p) {
  return commissionPager(p.total, static_cast<int>(p.current), static_cast<int>(p.pageSize),
                         static_cast<int>(p.items.size()));
}
}  // namespace

bool InvitePageState::pagerShown() const {
  const auto page = shownPage();
  return page && pagerOf(*page).shown;
}

QString InvitePageState::pageText() const {
  const auto page = shownPage();
  if (!page) return {};
  return l10n::AppLocalizations().pageIndicator(QString::number(page->current),
                                                QString::number(pagerOf(*page).pageCount));
}

bool InvitePageState::previousEnabled() const {
  const auto page = shownPage();
  return page && pagerOf(*page).hasPrevious;
}

bool InvitePageState::nextEnabled() const {
  const auto page = shownPage();
  return page && pagerOf(*page).hasNext;
}

QString InvitePageState::registerLink(const QString& code) const {
  return buildRegisterLink(container_ ? container_->read(serviceConfigProvider) : ServiceConfig{}, code);
}

void InvitePageState::copyLink(const QString& code) { copyWithNotice(registerLink(code), hooks_.notice); }

void InvitePageState::copyText(const QString& text) { copyWithNotice(text, hooks_.notice); }

void InvitePageState::setPage(int page) {
  // Raised to 1 before the comparison, so setPage(0) on page 1 changes nothing.
  if (page < 1) page = 1;
  if (page == pageNumber_) return;
  pageNumber_ = page;
  // Must follow the assignment, because watchPage() subscribes to the provider of pageNumber_.
  watchPage();
  emit changed();
}

void InvitePageState::previousPage() {
  const auto page = shownPage();
  // Repeats the button's condition for calls that arrive without it. The step starts from the
  // answered page: from page 3 it goes to 2, and with no page loaded nothing happens.
  if (!page || !pagerOf(*page).hasPrevious) return;
  setPage(static_cast<int>(page->current) - 1);
}

void InvitePageState::nextPage() {
  const auto page = shownPage();
  if (!page || !pagerOf(*page).hasNext) return;
  setPage(static_cast<int>(page->current) + 1);
}

void InvitePageState::retry() {
  // Only drops the cached value; the listener set in bind() brings the new state to the page.
  if (container_) container_->invalidate(inviteOverviewProvider);
}

void InvitePageState::retryWithdrawConfig() {
  if (container_) container_->invalidate(withdrawConfigProvider);
}

void InvitePageState::retryRecords() {
  if (container_) container_->invalidate(commissionPageProvider(pageNumber_));
}

void InvitePageState::createCode() {
  // The dropped task runs on by itself, and its failures end as a notice.
  auto running = handleCreateInviteCode();
  (void)running;
}

void InvitePageState::transfer() {
  if (!transferEnabled()) return;
  // Hands over the balance of this moment; the dialog keeps showing it even if the overview
  // changes while it is open.
  auto running = handleCommissionTransfer(commissionBalance());
  (void)running;
}

void InvitePageState::withdraw() {
  if (!container_ || !withdrawEnabled()) return;
  const auto w = container_->read(withdrawConfigProvider);
  // withdrawEnabled() read the config separately, so the value is tested again before it is
  // dereferenced.
  if (!w.valueOrNull()) return;
  auto running = handleWithdrawalRequest(*w.valueOrNull(), commissionBalance());
  (void)running;
}

void InvitePageState::hostRefresh() {
  // Keeps the current record page, whereas pullToRefresh goes back to the first.
  auto running = refreshInvitePage(false);
  (void)running;
}

void InvitePageState::pullToRefresh() {
  auto running = refreshInvitePage(true);
  (void)running;
}

QCoro::Task<void> InvitePageState::handleCreateInviteCode() {
  // The flag is set before the first wait, so a second click while a code is being created returns
  // here and no second code is made.
  if (creatingCode_ || !hooks_.createCode) co_return;
  // Hooks are copied and the page is held weakly because it may be destroyed while the panel
  // answers; the notice shows either way, but the flag is reset only on a living page.
  std::weak_ptr<bool> alive = alive_;
  const auto notice = hooks_.notice;
  const auto create = hooks_.createCode;
  creatingCode_ = true;
  emit changed();
  try {
    co_await create();
    notice(l10n::AppLocalizations().inviteCodeCreated());
  } catch (...) {
    notice(state::exceptionText(std::current_exception()));
  }
  if (alive.lock()) {
    creatingCode_ = false;
    emit changed();
  }
}

QCoro::Task<void> InvitePageState::handleWithdrawalRequest(WithdrawConfig config, std::int64_t balance) {
  const auto notice = hooks_.notice;
  // With a minimum of 10000 and a balance of 5000 the notice names the minimum; with no minimum
  // and a balance of 0 it returns silently, since there is no amount to name.
  if (!config.withdrawEnabled || balance < 1 || balance < config.minimumAmount) {
    if (config.minimumAmount > 0)
      notice(l10n::AppLocalizations().minimumWithdrawal(money(container_, config.minimumAmount)));
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  const auto open = hooks_.openWithdrawalSheet;
  const auto submit = hooks_.submitWithdrawal;
  const std::optional<WithdrawalRequest> request = co_await open(std::move(config));
  // A page that went away while the sheet was open drops the request, so nothing is sent to the
  // panel.
  if (!request || !alive.lock() || !submit) co_return;
  try {
    co_await submit(request->account.toStdString(), request->method.toStdString());
    // Success is told only while the page exists; a failure is told in any case.
    if (alive.lock()) notice(l10n::AppLocalizations().withdrawalSubmitted());
  } catch (...) {
    notice(state::exceptionText(std::current_exception()));
  }
}

QCoro::Task<void> InvitePageState::handleCommissionTransfer(std::int64_t balance) {
  // The hooks are copied up front and no member is used after the first wait, so this needs no
  // check of alive_ and a confirmed transfer is carried through without the page.
  const auto notice = hooks_.notice;
  const auto open = hooks_.openTransferDialog;
  const auto transfer = hooks_.transfer;
  const std::optional<std::int64_t> cents = co_await open(balance);
  if (!cents || !transfer) co_return;
  try {
    co_await transfer(*cents);
    notice(l10n::AppLocalizations().commissionTransferred());
  } catch (...) {
    notice(state::exceptionText(std::current_exception()));
  }
}

QCoro::Task<void> InvitePageState::refreshInvitePage(bool resetPage) {
  // Done before the reload, so the first page is already the watched one when the new data
  // arrives.
  if (resetPage) setPage(1);
  const auto notice = hooks_.notice;
  const auto refresh = hooks_.refresh;
  if (!refresh) co_return;
  try {
    co_await refresh();
  } catch (...) {
    notice(state::exceptionText(std::current_exception()));
  }
}

TransferDialogState::TransferDialogState(std::int64_t balance, QObject* parent) : QObject(parent) {
  const l10n::AppLocalizations m;
  balanceLine_ = m.availableCommission() + QStringLiteral(": ") + money(state::qml::stateContainer(), balance);
}

QVariant TransferDialogState::confirm(const QString& text) const {
  const auto cents = parseTransferAmount(text);
  // Text that parseTransferAmount rejects gives an invalid QVariant, which showTransferDialog
  // treats as no transfer.
  if (!cents) return {};
  // Stored as qlonglong because showTransferDialog reads it back with toLongLong.
  return QVariant::fromValue<qlonglong>(*cents);
}

WithdrawalSheetState::WithdrawalSheetState(const WithdrawConfig& config, QObject* parent) : QObject(parent) {
  for (const auto& m : config.methods) methods_ << QString::fromStdString(m);
  // The first method is preselected; a config without methods leaves the selection empty.
  if (!methods_.isEmpty()) selected_ = methods_.front();
}

void WithdrawalSheetState::setSelectedMethod(const QString& method) {
  // Only a method the config offers can be selected, so submit() never sends an unknown one.
  if (method == selected_ || !methods_.contains(method)) return;
  selected_ = method;
  emit changed();
}

QVariant WithdrawalSheetState::submit(const QString& account) const {
  const QString trimmed = account.trimmed();
  // A blank account gives an invalid QVariant instead of a map, so the result can be told from a
  // request.
  if (trimmed.isEmpty()) return {};
  return QVariantMap{{QStringLiteral("method"), selected_}, {QStringLiteral("account"), trimmed}};
}

}  // namespace tarvolen::account
