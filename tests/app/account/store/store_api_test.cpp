// The store's panel calls as the panel sees them and what they read back: the payment start's answers, the order
// status, the price quote's arithmetic and its requests, the order body, the gift-card answers and the two
// providers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/account/api/store_endpoints.h"
#include "app/account/session/panel_data_providers.h"
#include "tests/app/account/store/store_test_support.h"

namespace tarvolen::account::testing {
namespace {

using boost::json::parse;

// Feeds the readers literal JSON and runs the store calls against a scripted panel, checking both
// the requests sent and the values read back. The reader and quote tests are plain functions over
// tables of cases. The fixture's tests either pass a client with a fixed token straight to the
// calls, or sign in through a container so that the providers fetch on their own. Routes have to
// be set before the call that needs them, and setting a route again replaces its answer for the
// calls that follow.
TEST(StoreReaders, PaymentStartAnswersGiveTheirKind) {
  struct Case {
    const char* body;
    PanelCheckoutType kind;
    const char* url;
    const char* data;
  };
  // The type decides first, and the data settles what it leaves open. Type 0 is a link if the data
  // is a web address and a QR code otherwise, while type 1 is a link whatever the text. With no
  // type, true means free, a web address means a link, and other text is unknown. A type sent as
  // text counts as its number, and a false in the data becomes the text "false".
  const Case cases[] = {
      {R"({"type":-1,"data":"x"})", PanelCheckoutType::free, "", ""},
      {R"({"data":true})", PanelCheckoutType::free, "", ""},
      {R"({"type":0,"data":"https://pay.example/q?x=1"})", PanelCheckoutType::url, "https://pay.example/q?x=1",
       "https://pay.example/q?x=1"},
      {R"({"type":0,"data":"wxp-7731 token"})", PanelCheckoutType::qrCode, "", "wxp-7731 token"},
      {R"({"data":"https://pay.example/go"})", PanelCheckoutType::url, "https://pay.example/go",
       "https://pay.example/go"},
      {R"({"data":"plain words"})", PanelCheckoutType::unknown, "", "plain words"},
      {R"({"type":1,"data":"not a url"})", PanelCheckoutType::url, "not a url", "not a url"},
      {R"({"type":"2","data":"pi_123"})", PanelCheckoutType::stripe, "", "pi_123"},
      {R"([1,2])", PanelCheckoutType::unknown, "", ""},
      {R"({"type":0,"data":false})", PanelCheckoutType::qrCode, "", "false"},
  };
  for (const auto& c : cases) {
    const CheckoutResult r = checkoutResultFromJson(parse(c.body));
    EXPECT_EQ(r.kind, c.kind) << c.body;
    EXPECT_EQ(r.paymentUrl, c.url) << c.body;
    EXPECT_EQ(r.data, c.data) << c.body;
  }
}

TEST(StoreReaders, OrdersAndMethodsReadLeniently) {
  // The numeric trade number becomes text, the amount and status are read from text, and a null
  // amount counts as 0.
  const PanelOrder o = orderFromJson(parse(R"({"trade_no":20240101,"plan":{"name":"Pro"},"total_amount":"1999",
      "handling_amount":null,"status":"3","created_at":1700000000})").as_object());
  EXPECT_EQ(o.tradeNo, "20240101");
  EXPECT_EQ(o.planName, "Pro");
  EXPECT_EQ(o.totalAmount, 1999);
  EXPECT_EQ(o.handlingAmount, 0);
  EXPECT_EQ(o.status, PanelOrderStatus::completed);
  ASSERT_TRUE(o.createdAt);
  // A status outside the known numbers, a missing one and one that is no number all end as
  // unknown. A plan that is not an object gives an empty name instead of an error.
  for (const char* body : {R"({"status":7})", R"({})", R"({"status":"x"})", R"({"plan":"Pro"})"}) {
    const PanelOrder u = orderFromJson(parse(body).as_object());
    EXPECT_EQ(u.status, PanelOrderStatus::unknown) << body;
    EXPECT_EQ(u.planName, "") << body;
  }
  const PaymentMethod m = paymentMethodFromJson(
      parse(R"({"id":"4","name":"Card","icon":"data:x","handling_fee_fixed":30,"handling_fee_percent":"2.5"})")
          .as_object());
  // The id and the percentage arrive as text and are still read as numbers.
  EXPECT_EQ(m, (PaymentMethod{4, "Card", "data:x", 30, 2.5}));
}

TEST(StoreReaders, GiftCardCheckTakesTheTemplateNameElseTheName) {
  // A null template name counts as absent, so the plain name is used, and the number 1 is accepted
  // as true. The code is the one passed in, since the answer does not carry it.
  const GiftCardCheck named = giftCardCheckFromJson(
      "G1", parse(R"({"code_info":{"template_name":null,"name":"Spring","description":"d"},"can_redeem":1,
                  "reason":"","reward_preview":{"balance":100}})"));
  EXPECT_EQ(named.code, "G1");
  EXPECT_EQ(named.name, "Spring");
  EXPECT_EQ(named.description, "d");
  EXPECT_TRUE(named.canRedeem);
  EXPECT_EQ(named.rewardPreview.at("balance").as_int64(), 100);
  // A preview that is an array is read as an empty object, so callers can look up keys without
  // checking its kind.
  const GiftCardCheck bare = giftCardCheckFromJson("G2", parse(R"({"reward_preview":[1]})"));
  EXPECT_EQ(bare.name, "");
  EXPECT_EQ(bare.description, "");
  EXPECT_TRUE(bare.rewardPreview.empty());
}

TEST(StoreQuote, DiscountsAndBalanceInCents) {
  struct Case {
    std::int64_t full;
    const char* coupon;
    std::int64_t userDiscount, balance;
    OrderPriceQuote expected;  // full, payable, discount, balance used
  };
  // Both percentages are taken from the full price: 10% and 5% of 10000 are 1000 and 500, and a
  // balance of 3000 then leaves 5500. Halves round up in the discount, so 50% of 999 is 500. The
  // discount is held between 0 and the full price after adding: -5000 plus the user's 100 gives 0,
  // not 100. Balance is used just for what remains due, and a negative balance or an unknown
  // coupon type changes nothing.
  const Case cases[] = {
      {10000, R"({"type":2,"value":10})", 5, 3000, {10000, 5500, 1500, 3000}},
      {1000, R"({"type":1,"value":1500})", 0, 700, {1000, 0, 1000, 0}},
      {999, R"({"type":2,"value":50})", 0, 0, {999, 499, 500, 0}},
      {1000, R"({"type":3,"value":90})", 0, 0, {1000, 1000, 0, 0}},
      {1000, R"({"type":1,"value":-5000})", 10, 0, {1000, 1000, 0, 0}},
      {1000, R"({})", 0, -50, {1000, 1000, 0, 0}},
      // Panel values far past any price stay defined: the products are exact, the results clamped.
      {INT64_MAX, R"({"type":2,"value":9223372036854775807})", INT64_MAX, INT64_MAX, {INT64_MAX, 0, INT64_MAX, 0}},
      {4'000'000'000'000'000'000, R"({"type":2,"value":3})", 0, 0,
       {4'000'000'000'000'000'000, 3'880'000'000'000'000'000, 120'000'000'000'000'000, 0}},
      {-10, R"({"type":1,"value":5})", 0, 10, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    PanelUser user;
    user.discount = c.userDiscount;
    user.balance = c.balance;
    // A negative price is raised to 0 for the coupon alone. The quote gets the raw value and has
    // to bring it to 0 itself, as the last case checks.
    const OrderPriceQuote q = orderPriceQuote(c.full, couponDiscountOf(parse(c.coupon), c.full < 0 ? 0 : c.full), user);
    EXPECT_EQ(q, c.expected) << c.full << " " << c.coupon;
  }
}

class StoreApiTest : public StoreSessionTest {
 protected:
  // Builds a client with the token already set, so no sign-in takes place and the panel's log
  // holds just the requests of the calls under test. That is what lets the tests index the log
  // from 0.
  std::shared_ptr<PanelApiClient> client() {
    auto c = std::make_shared<PanelApiClient>(config_, http(), state::appClock(), state::AppLogger::instance());
    c->setAuthValue(kToken);
    return c;
  }
};

TEST_F(StoreApiTest, TheQuoteChecksTheCouponThenReadsTheUserAndARejectedCouponStopsThere) {
  panel_.route("POST", "/api/v1/user/coupon/check", ok(R"({"type":2,"value":10})"));
  panel_.route("GET", "/api/v1/user/info", ok(R"({"discount":5,"balance":3000})"));
  auto q = start(quoteOrderPrice(client(), "SAVE10", "month_price", 7, 10000));
  ASSERT_TRUE(finish(q));
  ASSERT_TRUE(q->value) << q->panelError().message();
  // From 10000 the coupon takes 1000 and the user's 5% takes 500. The balance covers 3000 of the
  // remaining 8500.
  EXPECT_EQ(*q->value, (OrderPriceQuote{10000, 5500, 1500, 3000}));
  auto log = panel_.log();
  ASSERT_EQ(log.size(), 2u);
  // The body is compared as text, so the order of its keys matters as well.
  EXPECT_EQ(log[0].body, R"({"code":"SAVE10","plan_id":7,"period":"month_price"})");
  EXPECT_EQ(log[0].headers.at("authorization"), kToken);
  EXPECT_EQ(log[1].path, "/api/v1/user/info");

  // No code: no coupon request at all.
  auto plain = start(quoteOrderPrice(client(), "", "month_price", 7, 10000));
  ASSERT_TRUE(finish(plain));
  // With just the user's 5% the discount is 500, and 9500 less the 3000 balance leaves 6500.
  EXPECT_EQ(*plain->value, (OrderPriceQuote{10000, 6500, 500, 3000}));
  EXPECT_EQ(panel_.count("POST", "/api/v1/user/coupon/check"), 1u);

  panel_.route("POST", "/api/v1/user/coupon/check",
               answerWith(422, R"({"status":"fail","message":"Invalid coupon"})"));
  // The count is taken before the rejected quote, because the two quotes above have already read
  // the user. An unchanged count shows that the refusal ended the call before its second request.
  const std::size_t users = panel_.count("GET", "/api/v1/user/info");
  auto rejected = start(quoteOrderPrice(client(), "NOPE", "month_price", 7, 10000));
  ASSERT_TRUE(finish(rejected));
  EXPECT_FALSE(rejected->value);
  // The panel's own message has to survive inside the error, whatever text is put around it.
  EXPECT_NE(rejected->panelError().message().find("Invalid coupon"), std::string::npos)
      << rejected->panelError().message();
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/info"), users);
}

TEST_F(StoreApiTest, OrderCallsSendTheirBodiesAndFailOnEmptyAnswers) {
  panel_.route("POST", "/api/v1/user/order/save", ok(R"("T-100")"));
  panel_.route("GET", "/api/v1/user/order/detail", ok(R"({"trade_no":"T-100","total_amount":0,"status":0})"));
  // This body is written out whole so that the type stands beside the data, the shape the payment
  // start's reader expects.
  panel_.route("POST", "/api/v1/user/order/checkout", answerWith(200, R"({"type":-1,"data":true})"));
  panel_.route("GET", "/api/v1/user/order/check", ok(R"("3")"));
  panel_.route("POST", "/api/v1/user/order/cancel", ok("true"));
  auto c = client();
  // Each call is finished before the next one starts, which fixes the order of the log entries
  // checked below.
  auto bare = start(createOrder(c, "", "year_price", 3));
  ASSERT_TRUE(finish(bare));
  EXPECT_EQ(*bare->value, "T-100");
  auto coupon = start(createOrder(c, "C1", "year_price", 3));
  ASSERT_TRUE(finish(coupon));
  auto detail = start(fetchOrderDetail(c, "T-100"));
  ASSERT_TRUE(finish(detail));
  EXPECT_EQ(detail->value->status, PanelOrderStatus::pending);
  auto pay = start(checkoutOrder(c, 0, "T-100"));
  ASSERT_TRUE(finish(pay));
  EXPECT_EQ(*pay->value, kFreeCheckout);
  auto status = start(checkOrderStatus(c, "T-100"));
  ASSERT_TRUE(finish(status));
  // The status came as the text "3", which reads as completed here just as it does inside an
  // order.
  EXPECT_EQ(*status->value, PanelOrderStatus::completed);
  auto cancel = start(cancelOrder(c, "T-100"));
  ASSERT_TRUE(finish(cancel));
  EXPECT_TRUE(cancel->value);

  const auto log = panel_.log();
  ASSERT_EQ(log.size(), 6u);
  // With an empty coupon code the key is left out altogether, not sent as an empty string.
  EXPECT_EQ(log[0].body, R"({"plan_id":3,"period":"year_price"})");
  EXPECT_EQ(log[1].body, R"({"plan_id":3,"period":"year_price","coupon_code":"C1"})");
  EXPECT_EQ(log[2].query, "trade_no=T-100");
  // Method 0 is sent as it stands and not dropped as if it were unset.
  EXPECT_EQ(log[3].body, R"({"trade_no":"T-100","method":0})");
  EXPECT_EQ(log[5].body, R"({"trade_no":"T-100"})");

  // From here on the panel succeeds but returns nothing usable. Both calls must turn that into an
  // error, so that no caller goes on with an empty order number or order.
  panel_.route("POST", "/api/v1/user/order/save", ok(R"("")"));
  panel_.route("GET", "/api/v1/user/order/detail", ok("[]"));
  // These two run side by side, which is fine because the log is not read again.
  auto empty = start(createOrder(c, "", "year_price", 3));
  auto none = start(fetchOrderDetail(c, "T-1"));
  ASSERT_TRUE(finish(empty));
  ASSERT_TRUE(finish(none));
  EXPECT_EQ(empty->panelError().message(), "Xboard returned an empty order number");
  // The error has no status code: the failure was found in the content of the answer, not in its
  // HTTP status.
  EXPECT_FALSE(empty->panelError().statusCode());
  EXPECT_EQ(none->panelError().message(), "Xboard returned an empty order");
}

TEST_F(StoreApiTest, OrdersAndMethodsProvidersFollowTheSessionAndItsDataReload) {
  // The list holds a bare string and an order without a status, to show that odd entries do not
  // break the whole fetch.
  panel_.route("GET", "/api/v1/user/order/fetch", ok(R"([{"trade_no":"A","status":0},{"trade_no":"B"},"junk"])"));
  panel_.route("GET", "/api/v1/user/order/getPaymentMethod", ok(R"([{"id":1,"name":"Alipay"}])"));
  c = container(std::make_shared<secret::FakeSecureStore>());
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.configured && !s.authenticated; }));
  // Both providers are listened to before sign-in, so the test sees them move from the signed-out
  // value to the fetched one without being set up again.
  auto orders = c->listen<state::AsyncValue<std::vector<PanelOrder>>>(panelOrdersProvider, [](const auto&, const auto&) {});
  auto methods =
      c->listen<state::AsyncValue<std::vector<PaymentMethod>>>(paymentMethodsProvider, [](const auto&, const auto&) {});
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return c->read(panelOrdersProvider).hasData(); }));
  // Signed out, the provider settles on an empty list without asking the panel.
  EXPECT_TRUE(c->read(panelOrdersProvider).valueOrNull()->empty());
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/order/fetch"), 0u);

  auto signIn = start(notifier(*c)->signInToPanel("a@b.test", "pw"));
  ASSERT_TRUE(finish(signIn));
  ASSERT_TRUE(tarvolen::testing::waitFor([&] {
    const auto v = c->read(panelOrdersProvider);
    // The string entry is read leniently and not dropped, so three orders are expected.
    return v.valueOrNull() && v.valueOrNull()->size() == 3;
  }));
  EXPECT_EQ(c->read(panelOrdersProvider).valueOrNull()->at(1).tradeNo, "B");
  ASSERT_TRUE(tarvolen::testing::waitFor([&] {
    const auto v = c->read(paymentMethodsProvider);
    return v.valueOrNull() && v.valueOrNull()->size() == 1;
  }));
  // Taken just before the reload, since the number of fetches so far is not fixed. One more
  // request than this shows that invalidating the panel data made the orders provider fetch again.
  const std::size_t fetched = panel_.count("GET", "/api/v1/user/order/fetch");
  notifier(*c)->invalidatePanelData();
  ASSERT_TRUE(tarvolen::testing::requestsArrive(panel_, "/api/v1/user/order/fetch", fetched + 1));
}

}  // namespace
}  // namespace tarvolen::account::testing
