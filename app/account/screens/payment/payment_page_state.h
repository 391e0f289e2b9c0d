// Paying one pending order: the methods with their fees, the payment started with the chosen one, the payment
// address in the service-center page, then a few checks of the order's status once that page has closed. Work
// that ends after the page was closed changes nothing on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include "app/account/api/store_records.h"
#include "app/state/container/container.h"

namespace tarvolen::state {
class Clock;
}

namespace tarvolen::account {

// No fee below 1 cent (the fixed part neither); else the fixed part plus the percentage rounded half away from 0.
std::int64_t paymentFeeFor(const PaymentMethod& method, std::int64_t amount);
// "Payment fee: ¥1.00 + 2.50% (¥3.50)"; "Payment fee: ¥0.00" without a fee part.
QString paymentFeeLine(const PaymentMethod& method, std::int64_t amount, const QString& symbol);
// What the method's icon draws: a data URI, an http(s) address, or a path resolved against `baseUrl`; "" else.
QString resolvePaymentIconUrl(const QString& iconText, const QString& baseUrl);

// Up to four status checks 750 ms apart on `clock`; a completed or cancelled answer ends them at once. A failed
// check ends the wait with its failure.
QCoro::Task<PanelOrderStatus> waitForOrderCompletion(state::ProviderContainer& container, std::string tradeNo,
                                                     state::Clock& clock);

class PaymentPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString orderNumber READ orderNumber CONSTANT)
  Q_PROPERTY(QString planName READ planName CONSTANT)
  Q_PROPERTY(double fullAmount READ fullAmount CONSTANT)
  Q_PROPERTY(double amountDue READ amountDue CONSTANT)
  // "loading", "failed", "empty" or "list".
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  // {id, name, icon, feeLine, totalText, starting, enabled} per method, in the panel's order.
  Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  struct Hooks {
    std::function<void(QString)> notice;  // default: the application's notice overlay
    // The service-center page over the payment; completes when the user has closed it.
    std::function<QCoro::Task<void>(QString url, QString baseUrl, QString title)> openServiceCenter;
    std::function<void(QUrl)> openExternally;  // default: openLinkExternally
  };

  PaymentPageState(state::ProviderContainer& container, PanelOrder order, OrderPriceQuote quote, std::string planName,
                   Hooks hooks = {}, QObject* parent = nullptr);
  ~PaymentPageState() override;

  QString orderNumber() const { return QString::fromStdString(order_.tradeNo); }
  QString planName() const { return QString::fromStdString(planName_); }
  double fullAmount() const { return static_cast<double>(quote_.fullAmount); }
  double amountDue() const { return static_cast<double>(order_.totalAmount); }
  QString body() const;
  QString errorText() const;
  QVariantList methods() const;
  bool busy() const { return startingMethodId_.has_value(); }
  const std::optional<std::int64_t>& startingMethodId() const { return startingMethodId_; }
  bool shown() const { return *shown_; }
  // The status checks' clock (the application's by default).
  void setClock(state::Clock& clock) { clock_ = &clock; }

  Q_INVOKABLE void pay(double methodId);
  Q_INVOKABLE void retry();
  QCoro::Task<void> payWithMethod(PaymentMethod method);
  void markClosed();

 signals:
  void changed();
  void closeRequested();

 private:
  QCoro::Task<void> runPayment(PaymentMethod method);
  QVariantList methodRows() const;
  void postChanged();

  state::ProviderContainer& container_;
  PanelOrder order_;
  OrderPriceQuote quote_;
  std::string planName_;
  Hooks hooks_;
  std::optional<std::int64_t> startingMethodId_;
  state::Clock* clock_;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
  bool changePosted_ = false;
};

// Pushes the payment page of `order` on `navigator` (the root navigator when none); completes when it has left.
QCoro::Task<void> openPaymentPage(PanelOrder order, OrderPriceQuote quote, std::string planName,
                                  QQuickItem* navigator = nullptr);

}  // namespace tarvolen::account
