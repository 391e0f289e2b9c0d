/*
 * Drives the purchase of one plan, from a chosen price to a settled or payable order, as
 * coroutines over the session's panel client. The functions that take a container each make one
 * panel call; CheckoutPageState strings them together as quote, create, read back, then settle or
 * pay. Its getters format the selected price and the quote for QML, which reads them again on
 * changed(). Running coroutines share the flag shown_ with the page object and test it after a
 * wait before they touch a member. openCheckout owns the page object for as long as its route is
 * open.
 */
#include "app/account/screens/checkout/checkout_state.h"

#include <QPointer>

#include "app/account/api/panel_error.h"
#include "app/account/api/store_endpoints.h"
#include "app/account/panel_actions.h"
#include "app/account/panel_providers.h"
#include "app/account/screens/payment/payment_page_state.h"
#include "app/account/screens/plans/plan_offers.h"
#include "app/account/session/panel_data_providers.h"
#include "app/account/session/panel_session.h"
#include "app/account/views/store_views.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/messages.h"
#include "app/state/global/global_app_state.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::account {

namespace {

// Throws instead of returning null, so callers can pass the result straight to an endpoint. Inside
// a coroutine the exception surfaces at the caller's co_await and ends as a notice on the page.
PanelApiClientPtr sessionClient(state::ProviderContainer& container) {
  PanelApiClientPtr client = container.notifier(panelSessionProvider)->client();
  if (!client)
    throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                        PanelApiFailureType::notConfigured);
  return client;
}

// Rethrows the stored exception to learn its type: a std::exception gives its what() read as
// UTF-8, anything else the fixed text.
QString errorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}

std::string trimmed(const QString& s) { return s.trimmed().toStdString(); }

}  // namespace

std::optional<OrderPriceQuote> quoteWithoutDiscount(const std::optional<PlanPrice>& price) {
  if (!price) return std::nullopt;
  return OrderPriceQuote{price->amount, price->amount, 0, 0};
}

QCoro::Task<OrderPriceQuote> quotePanelOrder(state::ProviderContainer& container, std::string couponCode,
                                             std::string period, std::int64_t planId, std::int64_t fullAmount) {
  co_return co_await quoteOrderPrice(sessionClient(container), std::move(couponCode), std::move(period), planId,
                                     fullAmount);
}

QCoro::Task<std::string> createPanelOrder(state::ProviderContainer& container, std::string couponCode,
                                          std::string period, std::int64_t planId) {
  std::string tradeNo = co_await createOrder(sessionClient(container), std::move(couponCode), std::move(period), planId);
  // Reached only after createOrder returned; a failed creation throws past it and the cached
  // orders list stays valid.
  container.invalidate(panelOrdersProvider);
  co_return tradeNo;
}

QCoro::Task<PanelOrder> fetchPanelOrder(state::ProviderContainer& container, std::string tradeNo) {
  co_return co_await fetchOrderDetail(sessionClient(container), std::move(tradeNo));
}

QCoro::Task<CheckoutResult> checkoutPanelOrder(state::ProviderContainer& container, std::int64_t methodId,
                                               std::string tradeNo) {
  co_return co_await checkoutOrder(sessionClient(container), methodId, std::move(tradeNo));
}

CheckoutPageState::CheckoutPageState(state::ProviderContainer& container, PanelPlan plan,
                                     std::optional<PlanPrice> preselected, Hooks hooks, QObject* parent)
    : QObject(parent), container_(container), plan_(std::move(plan)), hooks_(std::move(hooks)) {
  // Empty hooks are filled here, so the coroutines may call both without a check, and a caller can
  // replace one and keep the other.
  if (!hooks_.notice)
    hooks_.notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  if (!hooks_.openPayment)
    hooks_.openPayment = [](PanelOrder order, OrderPriceQuote quote, std::string planName) -> QCoro::Task<void> {
      co_await openPaymentPage(std::move(order), quote, std::move(planName));
    };
  // Read once: the page keeps this symbol even if the service config changes while it is open.
  symbol_ = QString::fromStdString(container_.read(serviceConfigProvider).currencySymbol);
  // The preselected price wins, then the plan's first one. A plan without prices leaves nothing
  // selected: canBuy is false and the amounts read "--".
  selected_ = preselected ? preselected : plan_.prices.empty() ? std::nullopt : std::optional(plan_.prices.front());
  quote_ = quoteWithoutDiscount(selected_);
}

// The coroutines hold their own shared_ptr to the flag, so it outlives the object and still reads
// false for them.
CheckoutPageState::~CheckoutPageState() { *shown_ = false; }

void CheckoutPageState::markClosed() { *shown_ = false; }

QString CheckoutPageState::money(std::int64_t cents) const { return formatMoney(cents, symbol_); }

QString CheckoutPageState::planDetails() const { return planSummaryLine(plan_); }

QVariantList CheckoutPageState::periods() const {
  QVariantList out;
  for (const auto& p : plan_.prices)
    out << QVariantMap{{QStringLiteral("title"), planPeriodName(p.period)},
                       {QStringLiteral("subtitle"), money(p.amount)},
                       {QStringLiteral("selected"), selected_ && *selected_ == p}};
  return out;
}

QString CheckoutPageState::periodText() const {
  return selected_ ? planPeriodName(selected_->period) : QStringLiteral("--");
}
QString CheckoutPageState::originalText() const { return quote_ ? money(quote_->fullAmount) : QStringLiteral("--"); }
// An empty string hides the row. A discount of 500 gives "-" followed by the formatted 500 cents.
QString CheckoutPageState::discountText() const {
  return quote_ && quote_->discount > 0 ? QStringLiteral("-") + money(quote_->discount) : QString();
}
QString CheckoutPageState::balanceText() const {
  return quote_ && quote_->balanceUsed > 0 ? QStringLiteral("-") + money(quote_->balanceUsed) : QString();
}
QString CheckoutPageState::dueText() const { return quote_ ? money(quote_->payable) : QStringLiteral("--"); }

void CheckoutPageState::selectPeriod(int index) {
  // The index refers to periods(), which keeps the order of plan_.prices; anything outside that
  // range is ignored.
  if (index < 0 || index >= static_cast<int>(plan_.prices.size())) return;
  selected_ = plan_.prices[static_cast<std::size_t>(index)];
  // The earlier quote belonged to another price, so a verified coupon has to be priced again for
  // the new period.
  quote_ = quoteWithoutDiscount(selected_);
  emit changed();
}

void CheckoutPageState::setCoupon(const QString& text) {
  if (purchasing_ || text == coupon_) return;
  coupon_ = text;
  quote_ = quoteWithoutDiscount(selected_);
  emit changed();
}

void CheckoutPageState::verify() {
  // QCoro starts the task at the call and lets it run on when the Task object is dropped. Nobody
  // awaits it, so the coroutine reports its own failures as a notice.
  auto running = verifyCoupon();
  (void)running;
}

void CheckoutPageState::buy() {
  auto running = purchaseSelectedPeriod();
  (void)running;
}

QCoro::Task<std::optional<OrderPriceQuote>> CheckoutPageState::requestOrderQuote(std::optional<PlanPrice> price) {
  if (!price) co_return std::nullopt;
  // The members are read before the first wait and only the local q is used after it, so the
  // answer may arrive when the page is gone.
  auto q = co_await quotePanelOrder(container_, trimmed(coupon_), price->period, plan_.id, price->amount);
  co_return q;
}

QCoro::Task<void> CheckoutPageState::verifyCoupon() {
  if (verifying_ || purchasing_) co_return;
  // The flag and the notice are copied into the coroutine because the page may be destroyed during
  // the wait; members may be used again only once *shown has proved true.
  const auto shown = shown_;
  const auto notice = hooks_.notice;
  verifying_ = true;
  emit changed();
  try {
    std::optional<OrderPriceQuote> q = co_await requestOrderQuote(selected_);
    if (q && *shown) quote_ = q;
  } catch (...) {
    notice(errorText(std::current_exception()));
  }
  if (!*shown) co_return;
  verifying_ = false;
  emit changed();
}

QCoro::Task<void> CheckoutPageState::purchaseSelectedPeriod() {
  if (!selected_ || purchasing_) co_return;
  // Price, coupon and plan are copied before the first wait, so the order is created for exactly
  // what was quoted, even if another period is selected meanwhile.
  const PlanPrice price = *selected_;
  const auto shown = shown_;
  const auto notice = hooks_.notice;
  state::ProviderContainer& container = container_;
  const std::string coupon = trimmed(coupon_);
  const PanelPlan plan = plan_;
  purchasing_ = true;
  emit changed();
  try {
    // Asks for a fresh quote because quote_ may be just the local, undiscounted one.
    std::optional<OrderPriceQuote> q = co_await requestOrderQuote(price);
    if (q) {
      if (*shown) {
        quote_ = q;
        emit changed();
      }
      const std::string tradeNo = co_await createPanelOrder(container, coupon, price.period, plan.id);
      std::optional<PanelOrder> order;
      // A separate try keeps a failed read-back from the outer catch, which would report the whole
      // purchase as failed.
      try {
        order = co_await fetchPanelOrder(container, tradeNo);
      } catch (...) {
        // The order exists; what the panel could not give back is built from the quote.
      }
      if (!order) order = PanelOrder{tradeNo, plan.name, q->payable, 0, PanelOrderStatus::pending, std::nullopt};
      if (*shown) {
        // Amounts are whole cents: a total of 0 is settled as free, a total of 1 already goes to
        // payment.
        if (order->totalAmount < 1) co_await completeFreeOrder(tradeNo, *order, *q);
        else co_await openPaymentStep(*order, *q);
      }
    }
  } catch (...) {
    notice(errorText(std::current_exception()));
  }
  // purchasing_ is dropped only after the settlement or the payment step has ended, so buy() stays
  // locked through all of it.
  if (!*shown) co_return;
  purchasing_ = false;
  emit changed();
}

QCoro::Task<void> CheckoutPageState::completeFreeOrder(std::string tradeNo, PanelOrder order, OrderPriceQuote quote) {
  const auto shown = shown_;
  const auto notice = hooks_.notice;
  state::ProviderContainer& container = container_;
  const CheckoutResult result = co_await checkoutPanelOrder(container, 0, tradeNo);
  if (!*shown) co_return;
  // "Free" may rest on the locally built order: the panel's answer decides, and anything but free is paid.
  if (result.kind != PanelCheckoutType::free) {
    co_await openPaymentStep(std::move(order), quote);
    co_return;
  }
  notice(l10n::AppLocalizations().paymentCompleted());
  // Uses the local reference because the page may close during the reload; only the final close()
  // needs the page, and the flag guards it.
  co_await container.notifier(panelSessionProvider)->refreshPanelSections();
  container.invalidate(panelOrdersProvider);
  if (*shown) close();
}

QCoro::Task<void> CheckoutPageState::openPaymentStep(PanelOrder order, OrderPriceQuote quote) {
  // Hook and plan name are copied before close(), which may lead to the page's destruction before
  // the payment step starts.
  auto openPayment = hooks_.openPayment;
  std::string planName = plan_.name;
  // The payment step takes the checkout's place: the checkout leaves as it starts.
  close();
  co_await openPayment(std::move(order), quote, std::move(planName));
}

void CheckoutPageState::close() {
  // Only asks for closing. The flag itself falls in markClosed() or the destructor, once the route
  // has really ended.
  if (!*shown_) return;
  emit closeRequested();
}

QCoro::Task<void> openCheckout(PanelPlan plan, std::optional<PlanPrice> preselected, QQuickItem* navigator) {
  state::ProviderContainer* container = state::qml::stateContainer();
  if (!container) co_return;
  // The page has no parent, so this coroutine must delete it. The QPointer turns null if something
  // else destroys it while the route is open.
  QPointer<CheckoutPageState> page = new CheckoutPageState(*container, std::move(plan), std::move(preselected));
  QVariantMap props{{QStringLiteral("checkout"), QVariant::fromValue<QObject*>(page.data())}};
  QVariantMap p{{QStringLiteral("content"), QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Store/CheckoutPage.qml"))},
                {QStringLiteral("contentProperties"), props}};
  co_await ui_kit::openRoute(ui_kit::uiKitView(QStringLiteral("PageRoute")), std::move(p), navigator);
  if (page) {
    // Comes before deleteLater because deletion waits for the event loop, and a coroutine resumed
    // in between must already find the page closed.
    page->markClosed();
    page->deleteLater();
  }
}

void installCheckoutOpener() {
  setCheckoutOpener([](PanelPlan plan, std::optional<PlanPrice> preselected) {
    return openCheckout(std::move(plan), std::move(preselected));
  });
}

}  // namespace tarvolen::account
