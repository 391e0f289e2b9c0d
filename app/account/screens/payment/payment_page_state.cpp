/*
 * Lists the payment methods for one order with their fees, and carries a chosen method through
 * checkout. The checkout either completes the order at once or yields an address, which is opened
 * in the application, handed to the system or refused according to its kind. The order's status is
 * then polled for a short while, the account sections and the orders list are refreshed, and a
 * completed order asks the page to close. A shared flag tells the running coroutines that the page
 * has closed, and they test it after suspensions before touching the page again.
 */
#include "app/account/screens/payment/payment_page_state.h"

#include <cmath>

#include <QPointer>
#include <QUrl>

#include "app/account/api/panel_api_provider.h"
#include "app/account/api/panel_error.h"
#include "app/account/api/store_endpoints.h"
#include "app/account/panel_providers.h"
#include "app/account/screens/checkout/checkout_state.h"
#include "app/account/session/panel_data_providers.h"
#include "app/account/shell/panel_link_policy.h"
#include "app/account/shell/service_center_state.h"
#include "app/account/session/panel_session.h"
#include "app/account/views/store_views.h"
#include "app/l10n/app_localizations.h"
#include "app/state/container/guarded.h"
#include "app/state/global/global_app_state.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/clock.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::account {

namespace {

// Pauses fall only between checks, so four checks wait three times, 2250 ms in all besides the
// time of the calls themselves.
constexpr auto kCheckPause = std::chrono::milliseconds(750);
constexpr int kChecks = 4;
constexpr const char* kServiceCenterPage = "qrc:/qt/qml/Tarvolen/Account/Shell/ServiceCenterPage.qml";

// Takes the message of a standard exception, and a fixed text for anything else that was thrown.
QString paymentFailureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}

QString decimals(double v) { return QString::number(v, 'f', 2); }

// The web address is preferred, and the API address stands in when it is empty. Relative icon
// paths are resolved against the result.
QString baseAddress(const ServiceConfig& config) {
  return QString::fromStdString(config.webBaseUrl.empty() ? config.apiBaseUrl : config.webBaseUrl);
}

QCoro::Task<void> pushServiceCenter(QString url, QString baseUrl, QString title) {
  const QVariantMap properties{{QStringLiteral("url"), url}, {QStringLiteral("baseUrl"), baseUrl},
                               {QStringLiteral("title"), title}};
  const QVariantMap route{{QStringLiteral("content"), QUrl(QString::fromLatin1(kServiceCenterPage))},
                          {QStringLiteral("contentProperties"), properties},
                          {QStringLiteral("mobileRoute"), false}};
  co_await ui_kit::openRoute(ui_kit::uiKitView(QStringLiteral("PageRoute")), route);
}

}  // namespace

// The fixed part plus a percentage of the amount, rounded to a whole unit. For an amount of 1999,
// a fixed fee of 30 and 2.5 percent, 49.975 rounds to 50 and the fee is 80. An amount below 1
// carries no fee, not even the fixed part.
std::int64_t paymentFeeFor(const PaymentMethod& method, std::int64_t amount) {
  if (amount < 1) return 0;
  return method.handlingFeeFixed +
         static_cast<std::int64_t>(std::llround(static_cast<double>(amount) * method.handlingFeePercent / 100.0));
}

// Shows the rates first and the resulting fee in brackets. A fixed 30 with 2.5 percent on 1999
// gives the formatted 30, then " + 2.50%", then the formatted 80 in brackets. A method with
// neither rate shows a plain zero without brackets.
QString paymentFeeLine(const PaymentMethod& method, std::int64_t amount, const QString& symbol) {
  QStringList parts;
  if (method.handlingFeeFixed > 0) parts << formatMoney(method.handlingFeeFixed, symbol);
  if (method.handlingFeePercent > 0) parts << decimals(method.handlingFeePercent) + QLatin1Char('%');
  const QString fee = parts.isEmpty() ? formatMoney(0, symbol)
                                      : parts.join(QStringLiteral(" + ")) + QStringLiteral(" (") +
                                            formatMoney(paymentFeeFor(method, amount), symbol) + QLatin1Char(')');
  return l10n::AppLocalizations().paymentFee() + QStringLiteral(": ") + fee;
}

// Returns an empty string for an icon that cannot be used: blank or invalid text, a scheme other
// than data, http or https, or a relative path without an absolute base. With a base path of
// /app/, the icon icons/a.png resolves to /app/icons/a.png.
QString resolvePaymentIconUrl(const QString& iconText, const QString& baseUrl) {
  const QString text = iconText.trimmed();
  if (text.isEmpty()) return {};
  if (text.startsWith(QLatin1String("data:"))) return text;
  const QUrl icon(text, QUrl::StrictMode);
  if (!icon.isValid()) return {};
  if (!icon.scheme().isEmpty()) {
    const QString scheme = icon.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ? text : QString();
  }
  const QUrl base(baseUrl, QUrl::StrictMode);
  if (!base.isValid() || base.scheme().isEmpty()) return {};
  return base.resolved(icon).toString();
}

// Stops early only on completed or cancelled, the two final states. Otherwise it returns what the
// last check reported, so the caller must expect pending or unknown too. A failing check ends the
// wait with its exception.
QCoro::Task<PanelOrderStatus> waitForOrderCompletion(state::ProviderContainer& container, std::string tradeNo,
                                                     state::Clock& clock) {
  PanelOrderStatus status = PanelOrderStatus::unknown;
  for (int i = 0; i < kChecks; ++i) {
    // Fetched anew for each check, since the configured client can change or vanish during a
    // pause.
    PanelApiClientPtr client = container.read(panelApiProvider);
    if (!client)
      throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                          PanelApiFailureType::notConfigured);
    status = co_await checkOrderStatus(client, tradeNo);
    if (status == PanelOrderStatus::completed || status == PanelOrderStatus::cancelled) co_return status;
    if (i + 1 < kChecks) co_await clock.sleep(kCheckPause);
  }
  co_return status;
}

PaymentPageState::PaymentPageState(state::ProviderContainer& container, PanelOrder order, OrderPriceQuote quote,
                                   std::string planName, Hooks hooks, QObject* parent)
    : QObject(parent),
      container_(container),
      order_(std::move(order)),
      quote_(quote),
      planName_(std::move(planName)),
      hooks_(std::move(hooks)),
      clock_(&state::appClock()) {
  if (!hooks_.notice) hooks_.notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  if (!hooks_.openServiceCenter) hooks_.openServiceCenter = pushServiceCenter;
  // Must follow the notice default above: the lambda copies the hook as it is now, and would
  // otherwise capture an empty one.
  if (!hooks_.openExternally)
    hooks_.openExternally = [notice = hooks_.notice](QUrl u) { openLinkExternally(u, notice); };
  subscriptions_.push_back(container_.listen<state::AsyncValue<std::vector<PaymentMethod>>>(
      paymentMethodsProvider, [this](const auto&, const auto&) { postChanged(); }));
  subscriptions_.push_back(
      container_.listen<ServiceConfig>(serviceConfigProvider, [this](const auto&, const auto&) { postChanged(); }));
}

// A change heard while QML evaluates a binding over this page (a getter's read can remake the provider) is told
// from the event loop, once: told at once, it re-entered that binding.
void PaymentPageState::postChanged() { state::postOnce(this, changePosted_, [this] { emit changed(); }); }

// Coroutines hold their own copy of the flag's pointer, so they can still read it after the page
// is gone.
PaymentPageState::~PaymentPageState() { *shown_ = false; }

// Stops a running payment at its next check, without waiting for the deferred deletion of the
// page.
void PaymentPageState::markClosed() { *shown_ = false; }

QString PaymentPageState::body() const {
  return state::guarded("PaymentPage.body", [&] {
    const auto methods = container_.read(paymentMethodsProvider);
    if (const auto* list = methods.valueOrNull(); list && !methods.hasError())
      return list->empty() ? QStringLiteral("empty") : QStringLiteral("list");
    return methods.hasError() ? QStringLiteral("failed") : QStringLiteral("loading");
  }, QStringLiteral("loading"));
}

QString PaymentPageState::errorText() const {
  return state::guarded("PaymentPage.errorText", [&] {
    const auto methods = container_.read(paymentMethodsProvider);
    return methods.hasError() ? QString::fromStdString(methods.errorText()) : QString();
  });
}

QVariantList PaymentPageState::methods() const {
  return state::guarded("PaymentPage.methods", [&] { return methodRows(); });
}

// Totals add each method's own fee to the order: 1999 with a fee of 80 shows as 2079. While one
// method is starting, its row alone is marked so, but every row is disabled.
QVariantList PaymentPageState::methodRows() const {
  QVariantList out;
  const auto methods = container_.read(paymentMethodsProvider);
  const auto* list = methods.valueOrNull();
  if (!list || methods.hasError()) return out;
  const ServiceConfig& config = container_.read(serviceConfigProvider);
  const QString symbol = QString::fromStdString(config.currencySymbol);
  const QString base = baseAddress(config);
  for (const auto& m : *list)
    out << QVariantMap{
        {QStringLiteral("id"), static_cast<double>(m.id)},
        {QStringLiteral("name"), QString::fromStdString(m.name)},
        {QStringLiteral("icon"), resolvePaymentIconUrl(QString::fromStdString(m.icon), base)},
        {QStringLiteral("feeLine"), paymentFeeLine(m, order_.totalAmount, symbol)},
        {QStringLiteral("totalText"), formatMoney(order_.totalAmount + paymentFeeFor(m, order_.totalAmount), symbol)},
        {QStringLiteral("starting"), startingMethodId_ == m.id},
        {QStringLiteral("enabled"), !startingMethodId_.has_value()}};
  return out;
}

void PaymentPageState::retry() {
  state::guardedVoid("PaymentPage.retry", [&] { container_.invalidate(paymentMethodsProvider); });
}

// The rows hand out ids as doubles, the number type of QML, so the comparison converts each id the
// same way. An id that is no longer listed starts nothing.
void PaymentPageState::pay(double methodId) {
  state::guardedVoid("PaymentPage.pay", [&] {
    const auto methods = container_.read(paymentMethodsProvider);
    const auto* list = methods.valueOrNull();
    if (!list) return;
    for (const auto& m : *list)
      if (static_cast<double>(m.id) == methodId) {
        auto running = payWithMethod(m);
        (void)running;
        return;
      }
  });
}

QCoro::Task<void> PaymentPageState::payWithMethod(PaymentMethod method) {
  // One payment at a time: a second tap is ignored until the running one has ended and cleared the
  // id.
  if (startingMethodId_) co_return;
  const auto shown = shown_;
  startingMethodId_ = method.id;
  emit changed();
  try {
    co_await runPayment(std::move(method));
  } catch (...) {
    hooks_.notice(paymentFailureText(std::current_exception()));
  }
  if (!*shown) co_return;
  startingMethodId_.reset();
  emit changed();
}

// Needs the flag, notice, container and trade number as locals, because the page can be destroyed
// during an await. Exceptions are left to payWithMethod, which shows them as a notice.
QCoro::Task<void> PaymentPageState::runPayment(PaymentMethod method) {
  const auto shown = shown_;
  const auto notice = hooks_.notice;
  state::ProviderContainer& container = container_;
  const std::string tradeNo = order_.tradeNo;
  const CheckoutResult result = co_await checkoutPanelOrder(container, method.id, tradeNo);
  if (!*shown) co_return;
  // Nothing is left to pay, so there is no address to open and no status to poll.
  if (result.kind == PanelCheckoutType::free) {
    notice(l10n::AppLocalizations().paymentCompleted());
    co_await container.notifier(panelSessionProvider)->refreshPanelSections();
    container.invalidate(panelOrdersProvider);
    if (*shown) emit closeRequested();
    co_return;
  }
  const std::string& target = result.paymentUrl.empty() ? result.data : result.paymentUrl;
  const QString address = QString::fromStdString(target);
  // Only a web address opens in the page; a payment app's link goes to the system; anything else (a code for a
  // QR reader, javascript:, file:) is never opened.
  const PanelLinkDecision where = classifyPanelLink(PanelLinkPolicy{}, address);
  if (where.action == XboardPortalDisposition::openExternally && uriOrigin(*where.uri)) {
    // Copied because the page may be destroyed while the awaited service page is open.
    auto open = hooks_.openServiceCenter;
    const QString base = QString::fromStdString(container.read(serviceConfigProvider).apiBaseUrl);
    co_await open(address, base, l10n::AppLocalizations().payment());
  } else if (where.action == XboardPortalDisposition::openExternally) {
    hooks_.openExternally(*where.uri);
  } else {
    notice(l10n::AppLocalizations().paymentContinueInPanel());
  }
  if (!*shown) co_return;
  const PanelOrderStatus status = co_await waitForOrderCompletion(container, tradeNo, *clock_);
  if (!*shown) co_return;
  // Runs whatever the status is, since a payment may have changed the account without being
  // confirmed within the checks. Only a completed order closes the page; otherwise it stays open
  // for another try.
  co_await container.notifier(panelSessionProvider)->refreshPanelSections();
  container.invalidate(panelOrdersProvider);
  if (!*shown) co_return;
  if (status == PanelOrderStatus::completed) {
    notice(l10n::AppLocalizations().paymentCompleted());
    emit closeRequested();
  }
}

QCoro::Task<void> openPaymentPage(PanelOrder order, OrderPriceQuote quote, std::string planName, QQuickItem* navigator) {
  state::ProviderContainer* container = state::qml::stateContainer();
  if (!container) co_return;
  // The page has no parent, so this function owns it and deletes it once the route has ended. The
  // guarded pointer turns null if something else destroys the object first.
  QPointer<PaymentPageState> page = new PaymentPageState(*container, std::move(order), quote, std::move(planName));
  QVariantMap props{{QStringLiteral("payment"), QVariant::fromValue<QObject*>(page.data())}};
  QVariantMap p{{QStringLiteral("content"), QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Store/PaymentPage.qml"))},
                {QStringLiteral("contentProperties"), props}};
  co_await ui_kit::openRoute(ui_kit::uiKitView(QStringLiteral("PageRoute")), std::move(p), navigator);
  if (page) {
    page->markClosed();
    page->deleteLater();
  }
}

}  // namespace tarvolen::account
