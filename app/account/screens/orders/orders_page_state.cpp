/*
 * Presents the panel's orders as rows for QML and runs the two actions of a pending order,
 * cancelling and paying. Getters read the orders provider each time they are called, and its
 * changes reach QML through a posted changed() signal. An action from QML looks its order up by
 * trade number, then starts a coroutine whose dialog, notice and payment page come from hooks.
 * After a successful cancellation the provider is invalidated, so the new status arrives by a
 * reload and not by a local edit.
 */
#include "app/account/screens/orders/orders_page_state.h"

#include "app/account/api/panel_error.h"
#include "app/account/api/store_endpoints.h"
#include "app/account/panel_providers.h"
#include "app/account/screens/payment/payment_page_state.h"
#include "app/account/session/panel_data_providers.h"
#include "app/account/session/panel_session.h"
#include "app/account/views/store_views.h"
#include "app/l10n/app_localizations.h"
#include "app/state/container/async_notifier.h"
#include "app/state/container/guarded.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/time_text.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::account {

namespace {

// Rethrows the stored exception because that is the only way to reach its type. One not derived
// from std::exception falls out of the empty handler to the fixed text.
QString failureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}

}  // namespace

// There is no default label, so a compiler can warn when a new status is not handled. The unknown
// status leaves the switch for the fallback text.
QString orderStatusText(PanelOrderStatus status) {
  const l10n::AppLocalizations t;
  switch (status) {
    case PanelOrderStatus::pending: return t.orderPending();
    case PanelOrderStatus::processing: return t.orderProcessing();
    case PanelOrderStatus::cancelled: return t.orderCancelled();
    case PanelOrderStatus::completed: return t.orderCompleted();
    case PanelOrderStatus::unknown: break;
  }
  return t.unknown();
}

// Completed yields a literal colour while the others yield role names, so whoever draws the chip
// must accept both forms.
QString orderStatusColor(PanelOrderStatus status) {
  switch (status) {
    case PanelOrderStatus::pending: return QStringLiteral("tertiary");
    case PanelOrderStatus::processing: return QStringLiteral("primary");
    case PanelOrderStatus::cancelled: return QStringLiteral("error");
    case PanelOrderStatus::completed: return QStringLiteral("#4CAF50");
    case PanelOrderStatus::unknown: break;
  }
  return QStringLiteral("outline");
}

// The container is held by reference across the await and must outlive the call. Errors are thrown
// to the caller, which also keeps the invalidation below from running.
QCoro::Task<void> cancelPanelOrder(state::ProviderContainer& container, std::string tradeNo) {
  PanelApiClientPtr client = container.notifier(panelSessionProvider)->client();
  if (!client)
    throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                        PanelApiFailureType::notConfigured);
  co_await cancelOrder(client, std::move(tradeNo));
  container.invalidate(panelOrdersProvider);
}

OrdersPageState::OrdersPageState(state::ProviderContainer& container, Hooks hooks, QObject* parent)
    : QObject(parent), container_(container), hooks_(std::move(hooks)) {
  if (!hooks_.notice) hooks_.notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  if (!hooks_.confirmCancel)
    hooks_.confirmCancel = []() -> QCoro::Task<bool> {
      const l10n::AppLocalizations t;
      co_return co_await ui_kit::showConfirmDialog(t.cancelOrderConfirm(), t.cancelOrder());
    };
  if (!hooks_.pay)
    hooks_.pay = [](PanelOrder order) -> QCoro::Task<void> {
      const OrderPriceQuote quote{order.totalAmount, order.totalAmount, 0, 0};
      // Copied before the next line moves the order away.
      std::string name = order.planName;
      co_await openPaymentPage(std::move(order), quote, std::move(name));
    };
  subscriptions_.push_back(container_.listen<state::AsyncValue<std::vector<PanelOrder>>>(
      panelOrdersProvider, [this](const auto&, const auto&) { postChanged(); }));
  // The rows print amounts with the configured currency symbol, so a configuration change must
  // redraw them too.
  subscriptions_.push_back(
      container_.listen<ServiceConfig>(serviceConfigProvider, [this](const auto&, const auto&) { postChanged(); }));
}

OrdersPageState::~OrdersPageState() = default;

// Told from the event loop, once: a change heard while QML evaluates a binding over this page re-entered it.
void OrdersPageState::postChanged() { state::postOnce(this, changePosted_, [this] { emit changed(); }); }

// The error is tested before the value, so a failed reload shows as failed even if an older list
// is still held.
QString OrdersPageState::body() const {
  return state::guarded("OrdersPage.body", [&] {
    const auto orders = container_.read(panelOrdersProvider);
    if (orders.hasError()) return QStringLiteral("failed");
    const auto* list = orders.valueOrNull();
    if (!list) return QStringLiteral("loading");
    return list->empty() ? QStringLiteral("empty") : QStringLiteral("list");
  }, QStringLiteral("loading"));
}

QString OrdersPageState::errorText() const {
  return state::guarded("OrdersPage.errorText", [&] {
    const auto orders = container_.read(panelOrdersProvider);
    return orders.hasError() ? QString::fromStdString(orders.errorText()) : QString();
  });
}

QVariantList OrdersPageState::orders() const {
  return state::guarded("OrdersPage.orders", [&] { return orderRows(); });
}

// The amount is the order's total plus its handling amount: 1000 and 25 are formatted as 1025. An
// order without a plan name takes the purchase label as its title, and one without a creation time
// gets an empty date.
QVariantList OrdersPageState::orderRows() const {
  QVariantList out;
  const auto orders = container_.read(panelOrdersProvider);
  const auto* list = orders.valueOrNull();
  if (!list || orders.hasError()) return out;
  const QString symbol = QString::fromStdString(container_.read(serviceConfigProvider).currencySymbol);
  for (const auto& o : *list)
    out << QVariantMap{
        {QStringLiteral("tradeNo"), QString::fromStdString(o.tradeNo)},
        {QStringLiteral("title"),
         o.planName.empty() ? l10n::AppLocalizations().purchasePlan() : QString::fromStdString(o.planName)},
        {QStringLiteral("status"), orderStatusText(o.status)},
        {QStringLiteral("statusColor"), orderStatusColor(o.status)},
        {QStringLiteral("date"), o.createdAt ? state::dateTimeText(*o.createdAt).left(10) : QString()},
        {QStringLiteral("amount"), formatMoney(o.totalAmount + o.handlingAmount, symbol)},
        {QStringLiteral("pending"), o.status == PanelOrderStatus::pending}};
  return out;
}

// Returns a copy, which the coroutines can keep while the list is reloaded under them. A trade
// number no longer in the list gives nullopt, and the calling action then does nothing.
std::optional<PanelOrder> OrdersPageState::find(const QString& tradeNo) const {
  const auto orders = container_.read(panelOrdersProvider);
  if (const auto* list = orders.valueOrNull())
    for (const auto& o : *list)
      if (QString::fromStdString(o.tradeNo) == tradeNo) return o;
  return std::nullopt;
}

void OrdersPageState::retry() {
  state::guardedVoid("OrdersPage.retry", [&] { container_.invalidate(panelOrdersProvider); });
}

void OrdersPageState::refresh() {
  state::guardedVoid("OrdersPage.refresh", [&] {
    // A QCoro task starts at once and runs on after its handle is dropped, so QML is not kept
    // waiting.
    auto running = refreshOrders();
    (void)running;
  });
}

void OrdersPageState::cancel(const QString& tradeNo) {
  state::guardedVoid("OrdersPage.cancel", [&] {
    if (auto o = find(tradeNo)) {
      auto running = confirmAndCancelOrder(std::move(*o));
      (void)running;
    }
  });
}

void OrdersPageState::payNow(const QString& tradeNo) {
  state::guardedVoid("OrdersPage.payNow", [&] {
    if (auto o = find(tradeNo)) {
      auto running = openOrderPayment(std::move(*o));
      (void)running;
    }
  });
}

// Invalidates first, so that the value awaited afterwards is the new load and not the old list.
QCoro::Task<void> OrdersPageState::refreshOrders() {
  state::ProviderContainer& container = container_;
  container.invalidate(panelOrdersProvider);
  try {
    auto reload = state::settledValue<std::vector<PanelOrder>>(container, panelOrdersProvider);
    co_await std::move(reload);
  } catch (...) {
    // The error view shows it.
  }
}

QCoro::Task<void> OrdersPageState::confirmAndCancelOrder(PanelOrder order) {
  // Only a pending order offers the action.
  if (order.status != PanelOrderStatus::pending) co_return;
  // The notice hook is copied and the container bound before the first suspension: the page may be
  // destroyed while the dialog or the panel call is open, and nothing after that point touches its
  // members.
  const auto notice = hooks_.notice;
  state::ProviderContainer& container = container_;
  auto ask = hooks_.confirmCancel();
  if (!co_await std::move(ask)) co_return;
  try {
    co_await cancelPanelOrder(container, order.tradeNo);
    notice(l10n::AppLocalizations().orderCancelled());
  } catch (...) {
    notice(failureText(std::current_exception()));
  }
}

QCoro::Task<void> OrdersPageState::openOrderPayment(PanelOrder order) {
  if (order.status != PanelOrderStatus::pending) co_return;
  // The copy lives in the coroutine's frame, which keeps the function and its captures alive until
  // the payment ends, even if this page goes first.
  auto pay = hooks_.pay;
  co_await pay(std::move(order));
}

}  // namespace tarvolen::account
