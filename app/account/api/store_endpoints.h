// The store's panel calls: orders, payment, coupons and gift cards, with their record readers and the price
// quote. Every failure is a PanelApiError; the POST calls never go to a second host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/account/api/store_records.h"
#include "app/account/panel_records.h"

namespace tarvolen::account {

class PanelApiClient;
using PanelApiClientPtr = std::shared_ptr<PanelApiClient>;

PanelOrder orderFromJson(const boost::json::object& order);
PaymentMethod paymentMethodFromJson(const boost::json::object& method);
// The whole decoded body of the payment start; never fails on its shape.
CheckoutResult checkoutResultFromJson(const boost::json::value& body);
GiftCardCheck giftCardCheckFromJson(std::string code, const boost::json::value& answer);

// The coupon's part of `fullAmount`: type 1 a fixed amount in cents, type 2 a percentage rounded half away from
// zero, any other type nothing. Exact for every 64-bit input; a result beyond 64 bits saturates.
std::int64_t couponDiscountOf(const boost::json::value& couponAnswer, std::int64_t fullAmount);
// `fullAmount` (a negative one counts as 0) with the coupon's and the user's discount, then the user's balance.
OrderPriceQuote orderPriceQuote(std::int64_t fullAmount, std::int64_t couponDiscount, const PanelUser& user);

QCoro::Task<std::vector<PanelOrder>> fetchOrders(PanelApiClientPtr client);
// Fails with "Xboard returned an empty order" for an empty object.
QCoro::Task<PanelOrder> fetchOrderDetail(PanelApiClientPtr client, std::string tradeNo);
// The new trade number; fails with "Xboard returned an empty order number". No "coupon_code" for an empty code.
QCoro::Task<std::string> createOrder(PanelApiClientPtr client, std::string couponCode, std::string period,
                                     std::int64_t planId);
QCoro::Task<CheckoutResult> checkoutOrder(PanelApiClientPtr client, std::int64_t methodId, std::string tradeNo);
QCoro::Task<PanelOrderStatus> checkOrderStatus(PanelApiClientPtr client, std::string tradeNo);
QCoro::Task<void> cancelOrder(PanelApiClientPtr client, std::string tradeNo);
QCoro::Task<std::vector<PaymentMethod>> fetchPaymentMethods(PanelApiClientPtr client);
// The coupon check (only for a non-empty code), then the user; a failed coupon check sends no user request.
QCoro::Task<OrderPriceQuote> quoteOrderPrice(PanelApiClientPtr client, std::string couponCode, std::string period,
                                             std::int64_t planId, std::int64_t fullAmount);
QCoro::Task<GiftCardCheck> checkGiftCard(PanelApiClientPtr client, std::string code);
QCoro::Task<GiftCardRedeemResult> redeemGiftCard(PanelApiClientPtr client, std::string code);

}  // namespace tarvolen::account
