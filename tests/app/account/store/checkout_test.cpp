// The checkout page's state against the stand-in panel through the real session: the starting period, the quote
// rows and what resets them, Verify without a coupon, one order per Buy now, a rejected coupon, the free order
// settled at once, a "free" order the panel does not settle, and a payable order.
#include <QSignalSpy>

#include "app/account/screens/checkout/checkout_state.h"
#include "app/account/panel_actions.h"
#include "app/account/screens/plans/plan_offers.h"
#include "app/account/session/panel_sync.h"
#include "app/profiles/subscription/profile_actions.h"
#include "tests/app/account/store/store_test_support.h"

namespace tarvolen::account::testing {
namespace {

PanelPlan proPlan() {
  PanelPlan p;
  p.id = 7;
  p.name = "Pro";
  p.transferEnable = 100;
  p.prices = {{"month_price", 10000, 1, ""}, {"year_price", 90000, 1, ""}};
  return p;
}

struct Payment {
  PanelOrder order;
  OrderPriceQuote quote;
  std::string planName;
};

class CheckoutTest : public StoreSessionTest {
 protected:
  void SetUp() override {
    StoreSessionTest::SetUp();
    panel_.route("POST", "/api/v1/user/coupon/check", ok(R"({"type":2,"value":10})"));
    panel_.route("POST", "/api/v1/user/order/save", ok(R"("T-1")"));
    panel_.route("GET", "/api/v1/user/order/detail",
                 ok(R"({"trade_no":"T-1","total_amount":5500,"status":0,"plan":{"name":"Pro"}})"));
    panel_.route("POST", "/api/v1/user/order/checkout", answerWith(200, R"({"type":-1,"data":true})"));
  }
  void TearDown() override {
    page.reset();
    StoreSessionTest::TearDown();
  }
  void open(PanelPlan plan = proPlan(), std::optional<PlanPrice> preselected = std::nullopt, bool withPayment = true) {
    CheckoutPageState::Hooks hooks;
    hooks.notice = [this](QString text) { notices.push_back(text.toStdString()); };
    if (withPayment)
      hooks.openPayment = [this](PanelOrder order, OrderPriceQuote quote, std::string name) -> QCoro::Task<void> {
        payments.push_back({std::move(order), quote, std::move(name)});
        co_return;
      };
    page = std::make_unique<CheckoutPageState>(*c, std::move(plan), std::move(preselected), std::move(hooks));
    closes = std::make_unique<QSignalSpy>(page.get(), &CheckoutPageState::closeRequested);
  }
  void run(QCoro::Task<void> task) {
    auto r = start(std::move(task));
    ASSERT_TRUE(finish(r));
    ASSERT_FALSE(r->error);
  }
  std::size_t posts(const std::string& path) const { return panel_.count("POST", path); }

  std::unique_ptr<CheckoutPageState> page;
  std::unique_ptr<QSignalSpy> closes;
  std::vector<std::string> notices;
  std::vector<Payment> payments;
};

TEST_F(CheckoutTest, StartsOnTheGivenPeriodElseTheFirstAndWithoutPricesOffersNothing) {
  signIn();
  open();
  EXPECT_EQ(page->selectedPrice()->period, "month_price");
  EXPECT_EQ(page->quote(), (OrderPriceQuote{10000, 10000, 0, 0}));
  EXPECT_EQ(page->dueText(), "¥100.00");
  open(proPlan(), proPlan().prices[1]);
  EXPECT_EQ(page->selectedPrice()->period, "year_price");
  EXPECT_EQ(page->periodText(), "Yearly");
  EXPECT_EQ(page->periods().size(), 2);
  EXPECT_TRUE(page->periods()[1].toMap()["selected"].toBool());
  EXPECT_EQ(page->periods()[1].toMap()["subtitle"].toString(), "¥900.00");

  PanelPlan bare = proPlan();
  bare.prices.clear();
  open(bare);
  EXPECT_FALSE(page->selectedPrice());
  EXPECT_FALSE(page->quote());
  EXPECT_EQ(page->periodText(), "--");
  EXPECT_EQ(page->originalText(), "--");
  EXPECT_EQ(page->dueText(), "--");
  EXPECT_FALSE(page->canBuy());
  run(page->purchaseSelectedPeriod());
  EXPECT_EQ(posts("/api/v1/user/order/save"), 0u);
}

TEST_F(CheckoutTest, VerifyShowsTheQuoteAndAPeriodChangeOrAnEditRestoresTheFullPrice) {
  panel_.route("GET", "/api/v1/user/info", ok(R"({"email":"a@b.test","discount":5,"balance":3000})"));
  signIn();
  open();
  page->setCoupon("  SAVE10 ");
  run(page->verifyCoupon());
  EXPECT_EQ(page->discountText(), "-¥15.00");
  EXPECT_EQ(page->balanceText(), "-¥30.00");
  EXPECT_EQ(page->dueText(), "¥55.00");
  EXPECT_EQ(page->originalText(), "¥100.00");
  EXPECT_EQ(panel_.log().back().path, "/api/v1/user/info");
  bool trimmed = false;
  for (const auto& r : panel_.log())
    if (r.path == "/api/v1/user/coupon/check") trimmed = r.body == R"({"code":"SAVE10","plan_id":7,"period":"month_price"})";
  EXPECT_TRUE(trimmed);

  page->selectPeriod(1);
  EXPECT_EQ(page->discountText(), "");
  EXPECT_EQ(page->balanceText(), "");
  EXPECT_EQ(page->dueText(), "¥900.00");
  run(page->verifyCoupon());
  EXPECT_NE(page->discountText(), "");
  page->setCoupon("SAVE1");
  EXPECT_EQ(page->discountText(), "");
  EXPECT_EQ(page->dueText(), "¥900.00");
}

TEST_F(CheckoutTest, AnEmptyCouponPricesWithTheAccountsDiscountAndBalanceAlone) {
  panel_.route("GET", "/api/v1/user/info", ok(R"({"email":"a@b.test","discount":10,"balance":2000})"));
  signIn();
  open();
  run(page->verifyCoupon());
  EXPECT_EQ(page->discountText(), "-¥10.00");
  EXPECT_EQ(page->balanceText(), "-¥20.00");
  EXPECT_EQ(page->dueText(), "¥70.00");
  EXPECT_EQ(posts("/api/v1/user/coupon/check"), 0u);
  EXPECT_TRUE(notices.empty());
}

TEST_F(CheckoutTest, ADoubleBuyNowCreatesOneOrderAndAPayableOneGoesToThePaymentStep) {
  panel_.route("GET", "/api/v1/user/info", ok(R"({"email":"a@b.test","discount":5,"balance":3000})"));
  signIn();
  open();
  page->setCoupon("SAVE10");
  auto first = start(page->purchaseSelectedPeriod());
  EXPECT_TRUE(page->purchasing());
  EXPECT_FALSE(page->canVerify());
  page->setCoupon("OTHER");  // locked while Buy now runs
  EXPECT_EQ(page->coupon(), "SAVE10");
  auto second = start(page->purchaseSelectedPeriod());
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(finish(second));
  EXPECT_EQ(posts("/api/v1/user/order/save"), 1u);
  ASSERT_EQ(payments.size(), 1u);
  EXPECT_EQ(payments[0].order.tradeNo, "T-1");
  EXPECT_EQ(payments[0].order.totalAmount, 5500);
  EXPECT_EQ(payments[0].quote, (OrderPriceQuote{10000, 5500, 1500, 3000}));
  EXPECT_EQ(payments[0].planName, "Pro");
  EXPECT_EQ(closes->count(), 1);
  EXPECT_EQ(posts("/api/v1/user/order/checkout"), 0u);
  for (const auto& r : panel_.log()) {
    if (r.path == "/api/v1/user/order/save") {
      EXPECT_EQ(r.body, R"({"plan_id":7,"period":"month_price","coupon_code":"SAVE10"})");
    }
  }
}

TEST_F(CheckoutTest, ARejectedCouponCreatesNoOrderAndShowsThePanelsText) {
  panel_.route("POST", "/api/v1/user/coupon/check",
               answerWith(400, R"({"status":"fail","message":"Coupon expired"})"));
  signIn();
  open();
  page->setCoupon("OLD");
  run(page->purchaseSelectedPeriod());
  EXPECT_EQ(posts("/api/v1/user/order/save"), 0u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("Coupon expired"), std::string::npos) << notices[0];
  EXPECT_FALSE(page->purchasing());
  EXPECT_EQ(closes->count(), 0);
  EXPECT_EQ(page->dueText(), "¥100.00");
}

TEST_F(CheckoutTest, AFreeOrderIsSettledWithMethodZeroTheSectionsReloadAndThePageCloses) {
  panel_.route("GET", "/api/v1/user/info", ok(R"({"email":"a@b.test","balance":999999})"));
  panel_.route("GET", "/api/v1/user/order/detail", ok(R"({"trade_no":"T-1","total_amount":0,"status":0})"));
  signIn();
  open();
  const std::size_t users = panel_.count("GET", "/api/v1/user/info");
  const std::size_t plans = panel_.count("GET", "/api/v1/user/plan/fetch");
  run(page->purchaseSelectedPeriod());
  std::string checkout;
  for (const auto& r : panel_.log())
    if (r.path == "/api/v1/user/order/checkout") checkout = r.body;
  EXPECT_EQ(checkout, R"({"trade_no":"T-1","method":0})");
  EXPECT_EQ(notices, std::vector<std::string>{"Payment completed"});
  // Quote, then the reload of all three sections.
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/info"), users + 2);
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/plan/fetch"), plans + 1);
  EXPECT_EQ(closes->count(), 1);
  EXPECT_TRUE(payments.empty());
}

TEST_F(CheckoutTest, AFreeOrderThePanelDoesNotSettleGoesOnToThePaymentStep) {
  // The order cannot be read back: the local order takes the quoted 0 as its total.
  panel_.route("GET", "/api/v1/user/info", ok(R"({"email":"a@b.test","balance":999999})"));
  panel_.route("GET", "/api/v1/user/order/detail", answerWith(500, R"({"message":"busy"})"));
  panel_.route("POST", "/api/v1/user/order/checkout", answerWith(200, R"({"type":0,"data":"https://pay.example/x"})"));
  signIn();
  open();
  run(page->purchaseSelectedPeriod());
  EXPECT_EQ(posts("/api/v1/user/order/checkout"), 1u);
  EXPECT_TRUE(notices.empty());
  ASSERT_EQ(payments.size(), 1u);
  EXPECT_EQ(payments[0].order, (PanelOrder{"T-1", "Pro", 0, 0, PanelOrderStatus::pending, std::nullopt}));
  EXPECT_EQ(closes->count(), 1);
}

TEST_F(CheckoutTest, WorkEndingAfterThePageClosedChangesNothingButItsNoticeShows) {
  panel_.route("POST", "/api/v1/user/coupon/check", answerWith(400, R"({"message":"Coupon expired"})"));
  signIn();
  open();
  page->setCoupon("OLD");
  auto verify = start(page->verifyCoupon());
  page->markClosed();
  ASSERT_TRUE(finish(verify));
  EXPECT_TRUE(page->verifying());
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(CheckoutTest, RenewalOffersTheCurrentPlanElseThePlanReadByIdAndTheResetOnlyItsPrice) {
  panel_.route("GET", "/api/v1/user/plan/fetch?id=3", ok(R"({"id":3,"name":"Pro","month_price":900,"reset_price":50})"));
  panel_.route("GET", "/api/v1/user/plan/fetch?id=9", ok(R"({"id":9,"name":"Old","reset_price":50})"));
  signIn();
  std::vector<std::pair<PanelPlan, std::optional<PlanPrice>>> opened;
  setCheckoutOpener([&](PanelPlan plan, std::optional<PlanPrice> price) -> QCoro::Task<void> {
    opened.emplace_back(std::move(plan), std::move(price));
    co_return;
  });
  profiles::ProfileActions actions(*c, {});
  PanelSync sync(*c, actions, [](QString) {});
  int noPlan = 0;
  const auto renew = [&](PanelState s) { run(sync.openRenewCheckout(std::move(s), [&] { ++noPlan; })); };

  PanelState s = *session(*c).valueOrNull();
  PanelPlan current = proPlan();
  current.id = 3;
  current.prices.push_back({"reset_price", 50, 1, ""});
  s.subscription->plan = current;
  renew(s);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first.prices, proPlan().prices);
  EXPECT_FALSE(opened[0].second);
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/plan/fetch"), 1u);  // the section's load only

  // A plan selling only its reset: the plan is read by its id.
  s.subscription->plan->prices = {{"reset_price", 50, 1, ""}};
  renew(s);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].first.prices, (std::vector<PlanPrice>{{"month_price", 900, 1, ""}}));
  // No plan in the subscription: the user's; one without a purchasable price, or no id at all: the plans page.
  s.subscription->plan.reset();
  s.user->planId = 9;
  renew(s);
  s.user->planId.reset();
  renew(s);
  EXPECT_EQ(noPlan, 2);
  EXPECT_EQ(opened.size(), 2u);

  s.subscription->plan = current;
  run(sync.openPlanCheckout(s, {"reset_price", 50, 1, ""}));
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[2].first.prices, (std::vector<PlanPrice>{{"reset_price", 50, 1, ""}}));
  EXPECT_EQ(opened[2].second->period, "reset_price");
  setCheckoutOpener({});
}

}  // namespace
}  // namespace tarvolen::account::testing
