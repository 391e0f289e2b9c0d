// The checkout of one plan: the period, the coupon, the price breakdown with the account's discount and balance,
// and Buy now, which prices the order again, creates it on the panel and reads it back. A free order is settled at
// once with method 0; any other goes on to the payment step. Work that ends after the page was closed changes
// nothing on it (its notices still show).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariantList>

#include "app/account/api/store_records.h"
#include "app/account/panel_records.h"
#include "app/state/container/container.h"

namespace tarvolen::account {

// The undiscounted quote of a price; none for none.
std::optional<OrderPriceQuote> quoteWithoutDiscount(const std::optional<PlanPrice>& price);

// The session's store steps, each on the session's current client.
QCoro::Task<OrderPriceQuote> quotePanelOrder(state::ProviderContainer& container, std::string couponCode,
                                             std::string period, std::int64_t planId, std::int64_t fullAmount);
// Invalidates the orders list once the order exists.
QCoro::Task<std::string> createPanelOrder(state::ProviderContainer& container, std::string couponCode,
                                          std::string period, std::int64_t planId);
QCoro::Task<PanelOrder> fetchPanelOrder(state::ProviderContainer& container, std::string tradeNo);
QCoro::Task<CheckoutResult> checkoutPanelOrder(state::ProviderContainer& container, std::int64_t methodId,
                                               std::string tradeNo);

class CheckoutPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString planName READ planName CONSTANT)
  Q_PROPERTY(QString planDetails READ planDetails CONSTANT)
  // {title, subtitle, selected} per price of the plan.
  Q_PROPERTY(QVariantList periods READ periods NOTIFY changed)
  Q_PROPERTY(QString coupon READ coupon WRITE setCoupon NOTIFY changed)
  Q_PROPERTY(bool verifying READ verifying NOTIFY changed)
  Q_PROPERTY(bool purchasing READ purchasing NOTIFY changed)
  Q_PROPERTY(bool canVerify READ canVerify NOTIFY changed)
  Q_PROPERTY(bool canBuy READ canBuy NOTIFY changed)
  Q_PROPERTY(QString periodText READ periodText NOTIFY changed)
  Q_PROPERTY(QString originalText READ originalText NOTIFY changed)
  Q_PROPERTY(QString discountText READ discountText NOTIFY changed)
  Q_PROPERTY(QString balanceText READ balanceText NOTIFY changed)
  Q_PROPERTY(QString dueText READ dueText NOTIFY changed)

 public:
  struct Hooks {
    std::function<void(QString)> notice;  // default: the application's notice overlay
    // A payable order after it was created and read back; the checkout page has left when it starts. Default:
    // the payment page.
    std::function<QCoro::Task<void>(PanelOrder, OrderPriceQuote, std::string planName)> openPayment;
  };

  CheckoutPageState(state::ProviderContainer& container, PanelPlan plan, std::optional<PlanPrice> preselected,
                    Hooks hooks = {}, QObject* parent = nullptr);
  ~CheckoutPageState() override;

  QString planName() const { return QString::fromStdString(plan_.name); }
  QString planDetails() const;
  QVariantList periods() const;
  const QString& coupon() const { return coupon_; }
  // Every edit drops a coupon result shown so far. Locked while Buy now runs.
  void setCoupon(const QString& text);
  bool verifying() const { return verifying_; }
  bool purchasing() const { return purchasing_; }
  bool canVerify() const { return !verifying_ && !purchasing_; }
  bool canBuy() const { return selected_.has_value() && !purchasing_; }
  QString periodText() const;
  QString originalText() const;
  // "" when the row is not shown.
  QString discountText() const;
  QString balanceText() const;
  QString dueText() const;
  const std::optional<PlanPrice>& selectedPrice() const { return selected_; }
  const std::optional<OrderPriceQuote>& quote() const { return quote_; }
  bool shown() const { return *shown_; }

  Q_INVOKABLE void selectPeriod(int index);
  Q_INVOKABLE void verify();
  Q_INVOKABLE void buy();
  QCoro::Task<void> verifyCoupon();
  QCoro::Task<void> purchaseSelectedPeriod();
  // The page has left its navigator: nothing changes it any more.
  void markClosed();

 signals:
  void changed();
  // The page asks its route to close.
  void closeRequested();

 private:
  QCoro::Task<std::optional<OrderPriceQuote>> requestOrderQuote(std::optional<PlanPrice> price);
  QCoro::Task<void> completeFreeOrder(std::string tradeNo, PanelOrder order, OrderPriceQuote quote);
  QCoro::Task<void> openPaymentStep(PanelOrder order, OrderPriceQuote quote);
  void close();
  QString money(std::int64_t cents) const;

  state::ProviderContainer& container_;
  PanelPlan plan_;
  Hooks hooks_;
  std::optional<PlanPrice> selected_;
  std::optional<OrderPriceQuote> quote_;
  QString coupon_;
  bool verifying_ = false;
  bool purchasing_ = false;
  QString symbol_;
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
};

// Pushes the checkout page of `plan` (exactly the periods it may offer) with `preselected` on `navigator` (the
// root navigator when none) and completes when the page has left it.
QCoro::Task<void> openCheckout(PanelPlan plan, std::optional<PlanPrice> preselected, QQuickItem* navigator = nullptr);
// The dashboard's renewal and reset checkouts open through openCheckout from now on.
void installCheckoutOpener();

}  // namespace tarvolen::account
