// The account's orders on the panel: one row per order with its status and amount, and for a pending one Cancel
// (asked first) and Pay now.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "app/account/api/store_records.h"
#include "app/state/container/container.h"

namespace tarvolen::account {

// The status chip's text and colour role ("tertiary", "primary", "error", "#4CAF50", "outline").
QString orderStatusText(PanelOrderStatus status);
QString orderStatusColor(PanelOrderStatus status);
// The session's cancellation: the panel call, then the orders list reloads. A failure reloads nothing.
QCoro::Task<void> cancelPanelOrder(state::ProviderContainer& container, std::string tradeNo);

class OrdersPageState : public QObject {
  Q_OBJECT
  // "loading", "failed", "empty" or "list".
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  // {tradeNo, title, status, statusColor, date, amount, pending} per order, in the panel's order.
  Q_PROPERTY(QVariantList orders READ orders NOTIFY changed)

 public:
  struct Hooks {
    std::function<void(QString)> notice;                  // default: the application's notice overlay
    std::function<QCoro::Task<bool>()> confirmCancel;      // default: the "Cancel order" dialog
    std::function<QCoro::Task<void>(PanelOrder order)> pay;  // default: the payment page over the root navigator
  };

  OrdersPageState(state::ProviderContainer& container, Hooks hooks = {}, QObject* parent = nullptr);
  ~OrdersPageState() override;

  QString body() const;
  QString errorText() const;
  QVariantList orders() const;

  Q_INVOKABLE void retry();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void cancel(const QString& tradeNo);
  Q_INVOKABLE void payNow(const QString& tradeNo);
  QCoro::Task<void> refreshOrders();
  QCoro::Task<void> confirmAndCancelOrder(PanelOrder order);
  QCoro::Task<void> openOrderPayment(PanelOrder order);

 signals:
  void changed();

 private:
  std::optional<PanelOrder> find(const QString& tradeNo) const;
  QVariantList orderRows() const;
  void postChanged();

  state::ProviderContainer& container_;
  Hooks hooks_;
  std::vector<state::Subscription> subscriptions_;
  bool changePosted_ = false;
};

}  // namespace tarvolen::account
