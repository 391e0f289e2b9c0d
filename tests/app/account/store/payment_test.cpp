// The payment page's state and the orders page's state against the stand-in panel through the real session: fees
// and icons, the status checks on a virtual clock after the service-center page closed, a free answer, a payment
// code that is no address, the tiles while a payment starts, and the orders' rows, cancellation and its question.
#include <QSignalSpy>

#include "app/account/screens/orders/orders_page_state.h"
#include "app/account/screens/payment/payment_page_state.h"
#include "app/account/session/panel_data_providers.h"
#include "app/state/utils/clock.h"
#include "tests/app/account/store/store_test_support.h"

namespace tarvolen::account::testing {
namespace {

TEST(PaymentFeeTest, FeeLinesAndTotalsInCents) {
  struct Case {
    std::int64_t fixed;
    double percent;
    std::int64_t amount;
    std::int64_t fee;
    const char* line;
  } cases[] = {
      {100, 2.5, 10000, 350, "Payment fee: ¥1.00 + 2.50% (¥3.50)"},
      {0, 0, 10000, 0, "Payment fee: ¥0.00"},
      {100, 0, 0, 0, "Payment fee: ¥1.00 (¥0.00)"},
      {0, 1.5, 300, 5, "Payment fee: 1.50% (¥0.05)"},
      {0, 0.5, 100, 1, "Payment fee: 0.50% (¥0.01)"},
      {50, 0, -1, 0, "Payment fee: ¥0.50 (¥0.00)"},
  };
  for (const auto& c : cases) {
    const PaymentMethod m{1, "Card", "", c.fixed, c.percent};
    EXPECT_EQ(paymentFeeFor(m, c.amount), c.fee) << c.line;
    EXPECT_EQ(paymentFeeLine(m, c.amount, "¥").toStdString(), c.line);
  }
}

TEST(PaymentFeeTest, IconsAreDataWebOrPathsOnTheBasesHost) {
  struct Case {
    const char* icon;
    const char* base;
    const char* resolved;
  } cases[] = {
      {"  ", "https://panel.example.test", ""},
      {"data:image/png;base64,AAAA", "https://panel.example.test", "data:image/png;base64,AAAA"},
      {"https://cdn.example.test/a.png", "https://panel.example.test", "https://cdn.example.test/a.png"},
      {"ftp://cdn.example.test/a.png", "https://panel.example.test", ""},
      {"javascript:alert(1)", "https://panel.example.test", ""},
      {"/icons/alipay.png", "https://panel.example.test:8443/app/", "https://panel.example.test:8443/icons/alipay.png"},
      {" icons/a.png ", "https://panel.example.test/app/", "https://panel.example.test/app/icons/a.png"},
      {"/icons/a.png", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolvePaymentIconUrl(c.icon, c.base).toStdString(), c.resolved) << c.icon << " on " << c.base;
  }
}

constexpr const char* kCheck = "/api/v1/user/order/check";
constexpr const char* kCheckout = "/api/v1/user/order/checkout";

class PaymentTest : public StoreSessionTest {
 protected:
  void SetUp() override {
    StoreSessionTest::SetUp();
    panel_.route("GET", "/api/v1/user/order/getPaymentMethod",
                 ok(R"([{"id":1,"name":"Alipay","icon":"/i/a.png","handling_fee_fixed":100,"handling_fee_percent":2.5},
                        {"id":2,"name":"Card","icon":""}])"));
    panel_.route("GET", "/api/v1/user/order/fetch", ok(R"([{"trade_no":"T-1","total_amount":10000,"status":0}])"));
    panel_.route("GET", kCheck, ok("0"));
  }
  void TearDown() override {
    page.reset();
    orders.reset();
    StoreSessionTest::TearDown();
  }
  void openPage(std::int64_t total = 10000) {
    PaymentPageState::Hooks hooks;
    hooks.notice = [this](QString t) { notices.push_back(t.toStdString()); };
    hooks.openServiceCenter = [this](QString url, QString base, QString title) -> QCoro::Task<void> {
      webPages.push_back({url.toStdString(), base.toStdString(), title.toStdString()});
      // The web page is closed before any check.
      EXPECT_EQ(panel_.count("GET", kCheck), 0u);
      co_return;
    };
    hooks.openExternally = [this](QUrl u) { launched.push_back(u.toString().toStdString()); };
    page = std::make_unique<PaymentPageState>(*c, PanelOrder{"T-1", "Pro", total, 0, PanelOrderStatus::pending, {}},
                                              OrderPriceQuote{12000, total, 2000, 0}, "Pro", std::move(hooks));
    page->setClock(clock);
    closes = std::make_unique<QSignalSpy>(page.get(), &PaymentPageState::closeRequested);
    ASSERT_TRUE(::tarvolen::testing::waitFor([&] { return page->body() != "loading"; }));
  }
  void checkout(const std::string& body) { panel_.route("POST", kCheckout, answerWith(200, body)); }
  std::size_t checks() const { return panel_.count("GET", kCheck); }
  // Waits for the n-th check, then for the pause after it.
  void afterCheck(std::size_t n) {
    ASSERT_TRUE(::tarvolen::testing::waitFor([&] { return checks() >= n && clock.pendingTimers() == 1; }));
  }
  // Fetches of the orders list while someone listens to it.
  std::size_t orderFetches() const { return panel_.count("GET", "/api/v1/user/order/fetch"); }

  struct WebPage {
    std::string url, base, title;
  };
  state::VirtualClock clock;
  std::unique_ptr<PaymentPageState> page;
  std::unique_ptr<OrdersPageState> orders;
  std::unique_ptr<QSignalSpy> closes;
  std::vector<std::string> notices, launched;
  std::vector<WebPage> webPages;
};

TEST_F(PaymentTest, TilesShowFeesTotalsAndIconsOnTheBase) {
  signIn();
  openPage();
  ASSERT_EQ(page->body(), "list");
  const auto m = page->methods();
  ASSERT_EQ(m.size(), 2);
  EXPECT_EQ(m[0].toMap()["feeLine"].toString(), "Payment fee: ¥1.00 + 2.50% (¥3.50)");
  EXPECT_EQ(m[0].toMap()["totalText"].toString(), "¥103.50");
  EXPECT_EQ(m[0].toMap()["icon"].toString().toStdString(), panel_.base() + "/i/a.png");
  EXPECT_EQ(m[1].toMap()["feeLine"].toString(), "Payment fee: ¥0.00");
  EXPECT_EQ(m[1].toMap()["totalText"].toString(), "¥100.00");
  EXPECT_EQ(page->fullAmount(), 12000);
  EXPECT_EQ(page->amountDue(), 10000);
}

TEST_F(PaymentTest, AWebPaymentIsCheckedAfterThePageClosesAndACompletedSecondCheckEndsIt) {
  checkout(R"({"type":1,"data":"https://pay.example.test/p?o=T-1"})");
  signIn();
  openPage();
  auto run = start(page->payWithMethod(PaymentMethod{1, "Alipay", "", 0, 0}));
  afterCheck(1);
  ASSERT_EQ(webPages.size(), 1u);
  EXPECT_EQ(webPages[0].url, "https://pay.example.test/p?o=T-1");
  EXPECT_EQ(webPages[0].base, panel_.base());
  EXPECT_EQ(webPages[0].title, "Payment");
  clock.advance(std::chrono::milliseconds(749));
  ::tarvolen::testing::pump(std::chrono::milliseconds(30));
  EXPECT_EQ(checks(), 1u);
  panel_.route("GET", kCheck, ok("3"));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(finish(run));
  EXPECT_FALSE(run->error);
  EXPECT_EQ(checks(), 2u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(notices, std::vector<std::string>{"Payment completed"});
  EXPECT_EQ(closes->count(), 1);
  bool sentMethod = false;
  for (const auto& r : panel_.log())
    if (r.path == kCheckout) sentMethod = r.body == R"({"trade_no":"T-1","method":1})";
  EXPECT_TRUE(sentMethod);
}

TEST_F(PaymentTest, FourPendingChecksLeaveThePageOpenWithSectionsAndOrdersReloaded) {
  checkout(R"({"type":1,"data":"https://pay.example.test/p"})");
  signIn();
  const auto listening = c->listen<state::AsyncValue<std::vector<PanelOrder>>>(panelOrdersProvider, [](auto&, auto&) {});
  ASSERT_TRUE(::tarvolen::testing::waitFor([&] { return orderFetches() >= 1; }));
  openPage();
  const std::size_t infos = panel_.count("GET", "/api/v1/user/info");
  auto run = start(page->payWithMethod(PaymentMethod{2, "Card", "", 0, 0}));
  for (std::size_t n = 1; n <= 3; ++n) {
    afterCheck(n);
    clock.advance(std::chrono::milliseconds(750));
  }
  ASSERT_TRUE(finish(run));
  EXPECT_FALSE(run->error);
  EXPECT_EQ(checks(), 4u);
  EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(2250));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(closes->count(), 0);
  EXPECT_FALSE(page->busy());
  EXPECT_GT(panel_.count("GET", "/api/v1/user/info"), infos);
  EXPECT_TRUE(::tarvolen::testing::waitFor([&] { return orderFetches() >= 2; }));
}

TEST_F(PaymentTest, AnAnswerThatIsNoWebAddressIsNeverOpenedAndStillChecked) {
  struct Case {
    const char* body;
    const char* notice;  // "" for none
    bool launches;
  } cases[] = {
      {R"({"type":0,"data":"wxp-code-123"})", "Continue this payment in the service center", false},
      {R"x({"type":1,"data":"javascript:alert(1)"})x", "Continue this payment in the service center", false},
      {R"({"type":1,"data":"file:///etc/passwd"})", "Continue this payment in the service center", false},
      {R"({"type":0,"data":"alipays://platformapi/startapp?x=1"})", "", true},
  };
  signIn();
  openPage();
  std::size_t seen = 0;
  for (const auto& c : cases) {
    checkout(c.body);
    notices.clear();
    launched.clear();
    panel_.route("GET", kCheck, ok("2"));  // cancelled: one check ends the wait
    auto run = start(page->payWithMethod(PaymentMethod{1, "Alipay", "", 0, 0}));
    ASSERT_TRUE(finish(run)) << c.body;
    EXPECT_EQ(checks(), ++seen) << c.body;
    EXPECT_TRUE(webPages.empty()) << c.body;
    EXPECT_EQ(notices, *c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{}) << c.body;
    EXPECT_EQ(launched.size(), c.launches ? 1u : 0u) << c.body;
    EXPECT_EQ(closes->count(), 0);
  }
}

TEST_F(PaymentTest, AFreeAnswerCompletesWithoutAWebPageOrChecks) {
  checkout(R"({"type":-1,"data":true})");
  signIn();
  openPage();
  auto run = start(page->payWithMethod(PaymentMethod{1, "Alipay", "", 0, 0}));
  ASSERT_TRUE(finish(run));
  EXPECT_TRUE(webPages.empty());
  EXPECT_EQ(checks(), 0u);
  EXPECT_EQ(notices, std::vector<std::string>{"Payment completed"});
  EXPECT_EQ(closes->count(), 1);
}

TEST_F(PaymentTest, WhileOnePaymentStartsEveryTileIsOffAndASecondTapDoesNothing) {
  auto slow = answerWith(200, R"({"type":1,"data":"https://pay.example.test/p"})");
  slow.delay = std::chrono::milliseconds(300);
  panel_.route("POST", kCheckout, slow);
  panel_.route("GET", kCheck, ok("3"));
  signIn();
  openPage();
  auto first = start(page->payWithMethod(PaymentMethod{1, "Alipay", "", 0, 0}));
  const auto m = page->methods();
  EXPECT_TRUE(m[0].toMap()["starting"].toBool());
  EXPECT_FALSE(m[1].toMap()["starting"].toBool());
  EXPECT_FALSE(m[0].toMap()["enabled"].toBool());
  EXPECT_FALSE(m[1].toMap()["enabled"].toBool());
  auto second = start(page->payWithMethod(PaymentMethod{2, "Card", "", 0, 0}));
  ASSERT_TRUE(finish(second));
  ASSERT_TRUE(finish(first));
  EXPECT_EQ(panel_.count("POST", kCheckout), 1u);
  EXPECT_EQ(webPages.size(), 1u);
}

TEST_F(PaymentTest, AFailedCheckoutShowsItsTextAndEnablesTheMethodsAgain) {
  panel_.route("POST", kCheckout, answerWith(400, R"({"status":"fail","message":"Payment gateway is off"})"));
  signIn();
  openPage();
  auto run = start(page->payWithMethod(PaymentMethod{1, "Alipay", "", 0, 0}));
  ASSERT_TRUE(finish(run));
  EXPECT_EQ(notices, std::vector<std::string>{"Payment gateway is off"});
  EXPECT_FALSE(page->busy());
  EXPECT_TRUE(page->methods()[0].toMap()["enabled"].toBool());
}

TEST_F(PaymentTest, AnEmptyMethodListShowsTheEmptyBody) {
  panel_.route("GET", "/api/v1/user/order/getPaymentMethod", ok("[]"));
  signIn();
  openPage();
  EXPECT_EQ(page->body(), "empty");
  EXPECT_TRUE(page->methods().isEmpty());
}

TEST_F(PaymentTest, OrderRowsShowStatusAmountAndActionsOnlyWhenPending) {
  panel_.route("GET", "/api/v1/user/order/fetch", ok(R"([
      {"trade_no":"T-1","total_amount":1000,"handling_amount":50,"status":0,"plan":{"name":"Pro"},"created_at":1700000000},
      {"trade_no":"T-2","total_amount":200,"status":7},
      {"trade_no":"T-3","total_amount":300,"status":3,"plan":{"name":"Max"}}])"));
  signIn();
  orders = std::make_unique<OrdersPageState>(*c);
  ASSERT_TRUE(::tarvolen::testing::waitFor([&] { return orders->body() == "list"; }));
  const auto rows = orders->orders();
  ASSERT_EQ(rows.size(), 3);
  const auto r0 = rows[0].toMap(), r1 = rows[1].toMap(), r2 = rows[2].toMap();
  EXPECT_EQ(r0["amount"].toString(), "¥10.50");
  EXPECT_EQ(r0["status"].toString(), "Pending payment");
  EXPECT_EQ(r0["date"].toString().size(), 10);
  EXPECT_TRUE(r0["pending"].toBool());
  EXPECT_EQ(r1["title"].toString(), "Purchase plan");
  EXPECT_EQ(r1["status"].toString(), "Unknown");
  EXPECT_EQ(r1["statusColor"].toString(), "outline");
  EXPECT_EQ(r1["date"].toString(), "");
  EXPECT_FALSE(r1["pending"].toBool());
  EXPECT_EQ(r2["status"].toString(), "Completed");
  EXPECT_EQ(r2["statusColor"].toString(), "#4CAF50");
  EXPECT_FALSE(r2["pending"].toBool());
}

TEST_F(PaymentTest, CancelAsksFirstSendsTheTradeNumberAndReloadsTheList) {
  panel_.route("POST", "/api/v1/user/order/cancel", ok("true"));
  signIn();
  bool answer = false;
  int asked = 0;
  std::vector<PanelOrder> paid;
  OrdersPageState::Hooks hooks;
  hooks.notice = [this](QString t) { notices.push_back(t.toStdString()); };
  hooks.confirmCancel = [&]() -> QCoro::Task<bool> {
    ++asked;
    co_return answer;
  };
  hooks.pay = [&](PanelOrder o) -> QCoro::Task<void> {
    paid.push_back(o);
    co_return;
  };
  orders = std::make_unique<OrdersPageState>(*c, std::move(hooks));
  ASSERT_TRUE(::tarvolen::testing::waitFor([&] { return orders->body() == "list"; }));
  const PanelOrder pending{"T-1", "", 10000, 0, PanelOrderStatus::pending, {}};

  auto declined = start(orders->confirmAndCancelOrder(pending));
  ASSERT_TRUE(finish(declined));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(panel_.count("POST", "/api/v1/user/order/cancel"), 0u);
  EXPECT_TRUE(notices.empty());

  auto done = start(orders->confirmAndCancelOrder(PanelOrder{"T-9", "", 1, 0, PanelOrderStatus::completed, {}}));
  ASSERT_TRUE(finish(done));
  EXPECT_EQ(asked, 1);

  answer = true;
  const std::size_t fetches = orderFetches();
  auto confirmed = start(orders->confirmAndCancelOrder(pending));
  ASSERT_TRUE(finish(confirmed));
  bool sent = false;
  for (const auto& r : panel_.log())
    if (r.path == "/api/v1/user/order/cancel") sent = r.body == R"({"trade_no":"T-1"})";
  EXPECT_TRUE(sent);
  EXPECT_EQ(notices, std::vector<std::string>{"Cancelled"});
  EXPECT_TRUE(::tarvolen::testing::waitFor([&] { return orderFetches() > fetches; }));

  panel_.route("POST", "/api/v1/user/order/cancel", answerWith(400, R"({"status":"fail","message":"Order is paid"})"));
  const std::size_t before = orderFetches();
  auto failed = start(orders->confirmAndCancelOrder(pending));
  ASSERT_TRUE(finish(failed));
  EXPECT_EQ(notices.back(), "Order is paid");
  ::tarvolen::testing::pump(std::chrono::milliseconds(50));
  EXPECT_EQ(orderFetches(), before);

  auto pay = start(orders->openOrderPayment(pending));
  ASSERT_TRUE(finish(pay));
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0].tradeNo, "T-1");
}

}  // namespace
}  // namespace tarvolen::account::testing
