// The store's records: orders, payment methods, the payment start's answer, the price quote of an order and the
// gift-card answers. Amounts are integer cents of the panel's currency.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QDateTime>
#include <boost/json/object.hpp>

namespace tarvolen::account {

enum class PanelOrderStatus { pending, processing, cancelled, completed, unknown };
// 0..3 as the panel numbers them; anything else unknown.
PanelOrderStatus panelOrderStatusOf(std::int64_t number);
const char* panelOrderStatusName(PanelOrderStatus status);

struct PanelOrder {
  std::string tradeNo;
  std::string planName;
  std::int64_t totalAmount = 0;
  std::int64_t handlingAmount = 0;
  PanelOrderStatus status = PanelOrderStatus::unknown;
  std::optional<QDateTime> createdAt;
  friend bool operator==(const PanelOrder&, const PanelOrder&) = default;
};

struct PaymentMethod {
  std::int64_t id = 0;  // sent as "method"
  std::string name;
  std::string icon;  // a URL or a data URI
  std::int64_t handlingFeeFixed = 0;
  double handlingFeePercent = 0.0;
  friend bool operator==(const PaymentMethod&, const PaymentMethod&) = default;
};

enum class PanelCheckoutType { url, stripe, qrCode, free, unknown };
const char* panelCheckoutTypeName(PanelCheckoutType type);

struct CheckoutResult {
  PanelCheckoutType kind = PanelCheckoutType::unknown;
  std::string paymentUrl;  // only for url
  std::string data;        // the answer's "data" as text, whatever the kind
  friend bool operator==(const CheckoutResult&, const CheckoutResult&) = default;
};
inline const CheckoutResult kFreeCheckout{PanelCheckoutType::free, "", ""};

// An order's price before payment: 0 <= discount <= fullAmount, 0 <= balanceUsed, payable >= 0 and
// discount + balanceUsed + payable == fullAmount.
struct OrderPriceQuote {
  std::int64_t fullAmount = 0;
  std::int64_t payable = 0;
  std::int64_t discount = 0;
  std::int64_t balanceUsed = 0;
  friend bool operator==(const OrderPriceQuote&, const OrderPriceQuote&) = default;
};

struct GiftCardCheck {
  std::string code;
  std::string name;
  std::string description;
  bool canRedeem = false;
  std::string reason;
  boost::json::object rewardPreview;
  friend bool operator==(const GiftCardCheck&, const GiftCardCheck&) = default;
};

struct GiftCardRedeemResult {
  std::string message;
  friend bool operator==(const GiftCardRedeemResult&, const GiftCardRedeemResult&) = default;
};

}  // namespace tarvolen::account
