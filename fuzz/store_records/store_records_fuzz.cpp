// Any bytes as the store's answers: the first eight are the full amount, the rest JSON read as an order, a
// payment method, a payment start, a gift-card check, and as the coupon and user answers of the price quote (an
// array of two gives each its own). The readers never fail; the quote keeps 0 <= discount <= full amount,
// payable and balance used >= 0 and their sum the full amount; only a url result carries the payment address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <boost/json/parse.hpp>

#include "app/account/api/panel_endpoints.h"
#include "app/account/api/panel_json.h"
#include "app/account/api/store_endpoints.h"

namespace ac = tarvolen::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t full = 0;
  std::memcpy(&full, data, 8);
  boost::system::error_code ec;
  const auto value = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data) + 8, size - 8), ec);
  if (ec) return 0;

  const auto& object = ac::asJsonObject(value);
  (void)ac::orderFromJson(object);
  (void)ac::paymentMethodFromJson(object);
  (void)ac::giftCardCheckFromJson("code", value);
  const ac::CheckoutResult r = ac::checkoutResultFromJson(value);
  if (r.kind == ac::PanelCheckoutType::url ? r.paymentUrl != r.data : !r.paymentUrl.empty()) std::abort();
  if (r.kind == ac::PanelCheckoutType::free && !r.data.empty()) std::abort();

  const bool pair = value.is_array() && value.get_array().size() == 2;
  const auto& coupon = pair ? value.get_array()[0] : value;
  const auto& userAnswer = pair ? value.get_array()[1] : value;
  const std::int64_t base = full < 0 ? 0 : full;
  const ac::OrderPriceQuote q =
      ac::orderPriceQuote(full, ac::couponDiscountOf(coupon, base), ac::panelUserFromJson(userAnswer));
  if (q.fullAmount != base || q.discount < 0 || q.discount > q.fullAmount || q.payable < 0 || q.balanceUsed < 0)
    std::abort();
  // No overflow: each part is within 0..full, and they add up to it.
  if (q.discount + q.balanceUsed + q.payable != q.fullAmount) std::abort();
  return 0;
}
