/*
 * Reads orders, payment methods, checkout answers and gift cards from the panel's JSON, and works
 * out what an order will cost. The coroutines build a query or body, await sendPanelRequest and
 * pass the answer to a reader that needs no network. Pricing joins two sources: quoteOrderPrice
 * gets the coupon's discount and then the user record, and orderPriceQuote combines them in plain
 * integer arithmetic. Sums and products are formed in 128 bits and cut back to 64, so extreme
 * amounts end at the limit instead of wrapping.
 */
#include "app/account/api/store_endpoints.h"

#include <limits>

#include <QUrl>

#include "app/account/api/panel_api_client.h"
#include "app/account/api/panel_endpoints.h"
#include "app/account/api/panel_error.h"
#include "app/account/api/panel_json.h"

namespace tarvolen::account {

namespace {

using boost::json::object;
using boost::json::value;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::string text(const object& o, std::string_view key) { return textOf(entryOf(o, key)); }

// Compares in 128 bits before narrowing, so the final cast can't change the value.
std::int64_t saturated(__int128 n) {
  if (n > kMax) return kMax;
  if (n < kMin) return kMin;
  return static_cast<std::int64_t>(n);
}

// amount * percent / 100, rounded half away from zero; the product is exact in 128 bits.
std::int64_t percentOf(std::int64_t amount, std::int64_t percent) {
  // The cast must come before the multiplication; two 64-bit factors would otherwise overflow,
  // which is undefined for signed integers.
  const __int128 product = static_cast<__int128>(amount) * percent;
  __int128 q = product / 100;
  const __int128 r = product % 100;
  // The remainder has the sign of the product, so each sign needs its own test. 150 at 33 percent
  // is 4950: quotient 49, remainder 50, result 50. With -150 the same steps give -50.
  if (r >= 50) ++q;
  if (r <= -50) --q;
  return saturated(q);
}

// Needs lo <= hi; callers here pass 0 as lo and a value that is not negative as hi.
std::int64_t clamped(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

bool isUrlWithScheme(const std::string& t) {
  if (t.empty()) return false;
  const QUrl url(QString::fromStdString(t), QUrl::StrictMode);
  return url.isValid() && !url.scheme().isEmpty();
}

// Used as the query of the GET calls and as the body of the POST calls.
object tradeBody(const std::string& tradeNo) {
  object o;
  o.emplace("trade_no", tradeNo);
  return o;
}

}  // namespace

PanelOrderStatus panelOrderStatusOf(std::int64_t number) {
  switch (number) {
    case 0: return PanelOrderStatus::pending;
    case 1: return PanelOrderStatus::processing;
    case 2: return PanelOrderStatus::cancelled;
    case 3: return PanelOrderStatus::completed;
    // Numbers added by the panel later, and the -1 that callers pass for a missing status, end up
    // here.
    default: return PanelOrderStatus::unknown;
  }
}

const char* panelOrderStatusName(PanelOrderStatus status) {
  switch (status) {
    case PanelOrderStatus::pending: return "pending";
    case PanelOrderStatus::processing: return "processing";
    case PanelOrderStatus::cancelled: return "cancelled";
    case PanelOrderStatus::completed: return "completed";
    case PanelOrderStatus::unknown: break;
  }
  // Reached through the break and also for a value outside the enumeration. Without a default
  // label the compiler can warn when a new enumerator has no case.
  return "unknown";
}

const char* panelCheckoutTypeName(PanelCheckoutType type) {
  switch (type) {
    case PanelCheckoutType::url: return "url";
    case PanelCheckoutType::stripe: return "stripe";
    case PanelCheckoutType::qrCode: return "qrCode";
    case PanelCheckoutType::free: return "free";
    case PanelCheckoutType::unknown: break;
  }
  return "unknown";
}

PanelOrder orderFromJson(const object& o) {
  PanelOrder order;
  order.tradeNo = text(o, "trade_no");
  order.planName = text(asJsonObject(entryOf(o, "plan")), "name");
  order.totalAmount = coerceInt(entryOf(o, "total_amount"));
  order.handlingAmount = coerceInt(entryOf(o, "handling_amount"));
  // The fallback is -1 because 0 means pending; a record without a status must not look payable.
  order.status = panelOrderStatusOf(coerceInt(entryOf(o, "status"), -1));
  order.createdAt = coerceDateTime(entryOf(o, "created_at"));
  return order;
}

PaymentMethod paymentMethodFromJson(const object& o) {
  PaymentMethod m;
  m.id = coerceInt(entryOf(o, "id"));
  m.name = text(o, "name");
  m.icon = text(o, "icon");
  m.handlingFeeFixed = coerceInt(entryOf(o, "handling_fee_fixed"));
  m.handlingFeePercent = coerceDouble(entryOf(o, "handling_fee_percent"), 0.0);
  return m;
}

// Takes the whole body, since "type" and "data" stand side by side. The type decides first, and
// the form of the text settles the cases the type leaves open.
CheckoutResult checkoutResultFromJson(const value& body) {
  const object& o = asJsonObject(body);
  // The fallback -2 matches no case, so a missing type is confused neither with 0 nor with the
  // free checkout's -1.
  const std::int64_t type = coerceInt(entryOf(o, "type"), -2);
  const value& data = entryOf(o, "data");
  // Tested before the text is read: a "data" of true means there is nothing left to pay, whatever
  // the type says.
  if (type == -1 || (data.is_bool() && data.get_bool())) return kFreeCheckout;
  std::string t = textOf(data);
  const bool isUrl = isUrlWithScheme(t);
  PanelCheckoutType kind;
  switch (type) {
    case 1: kind = PanelCheckoutType::url; break;
    case 2: kind = PanelCheckoutType::stripe; break;
    // Type 0 may carry a link or the content of a QR code. A text with a scheme is treated as a
    // link, anything else as a code to draw.
    case 0: kind = isUrl ? PanelCheckoutType::url : PanelCheckoutType::qrCode; break;
    default: kind = isUrl ? PanelCheckoutType::url : PanelCheckoutType::unknown; break;
  }
  // The link field is filled only for the url kind, while the last field keeps the raw text for
  // each kind.
  return CheckoutResult{kind, kind == PanelCheckoutType::url ? t : std::string(), t};
}

GiftCardCheck giftCardCheckFromJson(std::string code, const value& answer) {
  const object& o = asJsonObject(answer);
  const object& info = asJsonObject(entryOf(o, "code_info"));
  GiftCardCheck c;
  c.code = std::move(code);
  // "template_name" wins when present and not null; "name" is only the fallback.
  c.name = isAbsent(info, "template_name") ? text(info, "name") : text(info, "template_name");
  c.description = text(info, "description");
  c.canRedeem = coerceBool(entryOf(o, "can_redeem"));
  c.reason = text(o, "reason");
  c.rewardPreview = asJsonObject(entryOf(o, "reward_preview"));
  return c;
}

// Type 1 is a fixed amount and is returned as it stands; type 2 is a percentage, so 20 on 5000
// gives 1000. Other types give no discount. The result is not limited to the price;
// orderPriceQuote does that.
std::int64_t couponDiscountOf(const value& couponAnswer, std::int64_t fullAmount) {
  const object& o = asJsonObject(couponAnswer);
  const std::int64_t type = coerceInt(entryOf(o, "type"));
  const std::int64_t v = coerceInt(entryOf(o, "value"));
  if (type == 1) return v;
  if (type == 2) return percentOf(fullAmount, v);
  return 0;
}

// Both discounts are taken from the full price, not one after the other, and the balance pays
// last. Full 10000, coupon 1500, user discount 10 percent and balance 2000: the discount is 1500 +
// 1000 = 2500, 7500 is due, the balance covers 2000 and 5500 remains to pay.
OrderPriceQuote orderPriceQuote(std::int64_t fullAmount, std::int64_t couponDiscount, const PanelUser& user) {
  const std::int64_t full = fullAmount < 0 ? 0 : fullAmount;
  const std::int64_t userDiscount = percentOf(full, user.discount);
  // Adding in 128 bits keeps a huge coupon value from overflowing before the clamp. A negative sum
  // becomes 0, so a discount never raises the price.
  const std::int64_t discount =
      clamped(saturated(static_cast<__int128>(couponDiscount) + userDiscount), 0, full);
  const std::int64_t due = full - discount;  // within 0..full
  // A negative balance counts as 0 and is not added to the order; a large one stops at the amount
  // due, so the remainder is never negative.
  const std::int64_t balanceUsed = clamped(user.balance, 0, due);
  return OrderPriceQuote{full, due - balanceUsed, discount, balanceUsed};
}

QCoro::Task<std::vector<PanelOrder>> fetchOrders(PanelApiClientPtr client) {
  auto answer = co_await client->sendPanelRequest("GET", "/api/v1/user/order/fetch", std::nullopt, std::nullopt, true);
  std::vector<PanelOrder> orders;
  // Anything but an array gives an empty list, not an error.
  if (!answer.is_array()) co_return orders;
  for (const auto& item : answer.get_array()) orders.push_back(orderFromJson(asJsonObject(item)));
  co_return orders;
}

QCoro::Task<PanelOrder> fetchOrderDetail(PanelApiClientPtr client, std::string tradeNo) {
  auto answer =
      co_await client->sendPanelRequest("GET", "/api/v1/user/order/detail", tradeBody(tradeNo), std::nullopt, true);
  const object& o = asJsonObject(answer);
  // Also catches an answer that is no object, as asJsonObject makes it empty. Without this the
  // caller would get an order with blank fields.
  if (o.empty()) throw PanelApiError("Xboard returned an empty order");
  co_return orderFromJson(o);
}

QCoro::Task<std::string> createOrder(PanelApiClientPtr client, std::string couponCode, std::string period,
                                     std::int64_t planId) {
  object b;
  b.emplace("plan_id", planId);
  b.emplace("period", period);
  // The key is left out, not sent empty, when there is no coupon.
  if (!couponCode.empty()) b.emplace("coupon_code", couponCode);
  auto answer = co_await client->sendPanelRequest("POST", "/api/v1/user/order/save", std::nullopt, std::move(b), true);
  // textOf also takes an order number sent as a JSON number; null becomes empty and is refused
  // below.
  std::string tradeNo = textOf(answer);
  if (tradeNo.empty()) throw PanelApiError("Xboard returned an empty order number");
  co_return tradeNo;
}

QCoro::Task<CheckoutResult> checkoutOrder(PanelApiClientPtr client, std::int64_t methodId, std::string tradeNo) {
  object b = tradeBody(tradeNo);
  b.emplace("method", methodId);
  // The final false asks for the whole body: the reader needs "type", which lies outside "data".
  auto body = co_await client->sendPanelRequest("POST", "/api/v1/user/order/checkout", std::nullopt, std::move(b),
                                                true, false);
  co_return checkoutResultFromJson(body);
}

QCoro::Task<PanelOrderStatus> checkOrderStatus(PanelApiClientPtr client, std::string tradeNo) {
  auto answer =
      co_await client->sendPanelRequest("GET", "/api/v1/user/order/check", tradeBody(tradeNo), std::nullopt, true);
  // The answer itself is the status number, not an object that holds it.
  co_return panelOrderStatusOf(coerceInt(answer, -1));
}

QCoro::Task<void> cancelOrder(PanelApiClientPtr client, std::string tradeNo) {
  co_await client->sendPanelRequest("POST", "/api/v1/user/order/cancel", std::nullopt, tradeBody(tradeNo), true);
}

QCoro::Task<std::vector<PaymentMethod>> fetchPaymentMethods(PanelApiClientPtr client) {
  auto answer = co_await client->sendPanelRequest("GET", "/api/v1/user/order/getPaymentMethod", std::nullopt,
                                                  std::nullopt, true);
  std::vector<PaymentMethod> methods;
  if (!answer.is_array()) co_return methods;
  for (const auto& item : answer.get_array()) methods.push_back(paymentMethodFromJson(asJsonObject(item)));
  co_return methods;
}

QCoro::Task<OrderPriceQuote> quoteOrderPrice(PanelApiClientPtr client, std::string couponCode, std::string period,
                                             std::int64_t planId, std::int64_t fullAmount) {
  // Stays 0 without a coupon code, and then the coupon request is skipped.
  std::int64_t coupon = 0;
  if (!couponCode.empty()) {
    object b;
    b.emplace("code", couponCode);
    b.emplace("plan_id", planId);
    b.emplace("period", period);
    auto answer =
        co_await client->sendPanelRequest("POST", "/api/v1/user/coupon/check", std::nullopt, std::move(b), true);
    // Negative amounts are raised to 0 here too, because the percentage is taken before
    // orderPriceQuote makes its own correction.
    coupon = couponDiscountOf(answer, fullAmount < 0 ? 0 : fullAmount);
  }
  // Runs after the coupon check, so a failed check ends the call before the user is asked for.
  const PanelUser user = co_await fetchPanelUser(client);
  co_return orderPriceQuote(fullAmount, coupon, user);
}

QCoro::Task<GiftCardCheck> checkGiftCard(PanelApiClientPtr client, std::string code) {
  object b;
  b.emplace("code", code);
  auto answer =
      co_await client->sendPanelRequest("POST", "/api/v1/user/gift-card/check", std::nullopt, std::move(b), true);
  // The code is moved only now, after the request body has taken its own copy of the text.
  co_return giftCardCheckFromJson(std::move(code), answer);
}

QCoro::Task<GiftCardRedeemResult> redeemGiftCard(PanelApiClientPtr client, std::string code) {
  object b;
  b.emplace("code", code);
  auto answer =
      co_await client->sendPanelRequest("POST", "/api/v1/user/gift-card/redeem", std::nullopt, std::move(b), true);
  // An answer without a message, or one that is no object, still counts as success and gives an
  // empty text.
  co_return GiftCardRedeemResult{textOf(entryOf(asJsonObject(answer), "message"))};
}

}  // namespace tarvolen::account
