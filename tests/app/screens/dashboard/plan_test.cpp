// The dashboard's plan rules and texts over the panel session, on the virtual clock.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/panel_ops.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/screens/dashboard/dashboard_page_state.h"
#include "app/screens/dashboard/plan_summary.h"
#include "app/state/utils/clock.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::screens::dashboard {
namespace {

using account::PanelAccountData;
using namespace std::chrono_literals;

// The LL suffix makes the whole product 64-bit, so multiples such as 100 * kGiB do not overflow an
// int.
constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

// The id is not zero on purpose: a plan with id 0 gets no offer, as the last test shows.
PanelPlan plan(std::vector<PlanPrice> prices) { return PanelPlan{7, "Basic", std::move(prices)}; }

// All usage is booked as download. Expiry and next reset stay unset, which the page reads as a
// plan that never expires.
PanelSubscription subscription(std::int64_t used, std::int64_t allowance) {
  PanelSubscription s;
  s.subscribeUrl = "https://panel.test/sub";
  s.download = used;
  s.transferEnable = allowance;
  s.enabled = true;
  return s;
}

// Passing no subscription gives a session that is signed in but has nothing loaded.
PanelState signedIn(std::optional<PanelSubscription> s) {
  PanelState p;
  p.configured = true;
  p.authenticated = true;
  p.subscription = std::move(s);
  return p;
}

class PlanTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    c = &startup();
  }
  // Puts a session state straight into the provider; no value stands for a session still loading.
  // The events are drained so that a page built earlier has taken in the change on return.
  void panel(std::optional<PanelState> p) {
    if (p) c->notifier(account::panelSessionProvider)->setValue(std::move(*p));
    else c->notifier(account::panelSessionProvider)->setState(state::AsyncValue<PanelState>::loading());
    state::testing::drainEvents();
  }
  state::VirtualClock clock;
  state::ProviderContainer* c = nullptr;
};

TEST_F(PlanTest, OfferAndWarningStartAboveEightyPercent) {
  const std::vector<PlanPrice> prices{{"month_price", 1000}, {"reset_price", 300}};
  struct Case {
    std::int64_t used;
    std::vector<PlanPrice> prices;
    bool offer, warning;
    const char* percent;
  };
  // The limit itself does not count: 80 of 100 is quiet, 81 warns and offers. Without a reset
  // price the warning stays but there is nothing to offer, and at 150 of 100 the text stops at
  // 100%.
  const Case cases[] = {
      {80, prices, false, false, "80%"},
      {81, prices, true, true, "81%"},
      {81, {{"month_price", 1000}}, false, true, "81%"},
      {150, prices, true, true, "100%"},
  };
  for (const Case& k : cases) {
    auto s = subscription(k.used * kGiB, 100 * kGiB);
    s.plan = plan(k.prices);
    s.expiredAt = clock.now().addDays(30);
    const PanelState p = signedIn(s);
    const auto offer = trafficResetOffer(p);
    EXPECT_EQ(offer.has_value(), k.offer) << k.used;
    // The check above does not end the test when it fails, so an empty offer must not be read
    // here.
    if (offer) {
      EXPECT_EQ(offer->amount, 300);
    }
    panel(p);
    DashboardPageState page(*c, clock);
    EXPECT_EQ(page.hasResetOffer(), k.offer) << k.used;
    EXPECT_EQ(page.usageWarning(), k.warning) << k.used;
    EXPECT_EQ(page.percentText(), k.percent);
    // A colour comes back only where the page warns too, so both use the same limit.
    EXPECT_EQ(account::usageWarningColor(Qt::red, usedTrafficRatio(s)).has_value(), k.warning);
  }
  // No allowance: 0 %, never exhausted.
  const auto none = subscription(5 * kGiB, 0);
  // A zero allowance has to give a ratio of 0 and not a division by zero.
  EXPECT_EQ(usedTrafficRatio(none), 0);
  EXPECT_FALSE(account::isTrafficExhausted(signedIn(none)));
  // Using exactly the allowance already counts as exhausted, unlike the 80% limit, which must be
  // passed.
  EXPECT_TRUE(account::isTrafficExhausted(signedIn(subscription(100 * kGiB, 100 * kGiB))));
}

TEST_F(PlanTest, ResetCountdownOnTheVirtualClock) {
  struct Case {
    std::optional<std::chrono::milliseconds> ahead;
    const char* text;
    bool urgent;
  };
  // Below an hour the minutes round up, so 59m 30s reads 60m; from an hour on the rest is cut, so
  // 1h 30s reads 1h 0m. Two days and three hours is urgent, three days and a minute is not. A
  // reset due now or in the past counts as reached.
  const Case cases[] = {
      {59min + 30s, "Resets in 60m", true},
      {1h + 30s, "Resets in 1h 0m", true},
      {24h * 2 + 3h, "Resets in 2d 3h", true},
      {24h * 3 + 1min, "Resets in 3d 0h", false},
      {0ms, "Reset time reached", true},
      {-1h, "Reset time reached", true},
      {std::nullopt, "Reset time unavailable", false},
  };
  for (const Case& k : cases) {
    auto s = subscription(kGiB, 10 * kGiB);
    // Needed for a countdown at all: a plan without an expiry date shows none.
    s.expiredAt = clock.now().addDays(60);
    if (k.ahead) s.nextResetAt = clock.now().addMSecs(k.ahead->count());
    panel(signedIn(s));
    DashboardPageState page(*c, clock);
    EXPECT_EQ(page.countdownText(), k.text);
    EXPECT_EQ(page.countdownUrgent(), k.urgent) << k.text;
  }
  // The countdown follows the clock at the next build.
  auto s = subscription(kGiB, 10 * kGiB);
  s.expiredAt = clock.now().addDays(60);
  // Three days and one minute ahead. Two minutes later 2 days, 23 hours and 59 minutes are left,
  // which reads 2d 23h and has become urgent.
  s.nextResetAt = clock.now().addSecs(3 * 86400 + 60);
  panel(signedIn(s));
  DashboardPageState page(*c, clock);
  EXPECT_FALSE(page.countdownUrgent());
  clock.advance(2min);
  page.refresh();
  EXPECT_EQ(page.countdownText(), "Resets in 2d 23h");
  EXPECT_TRUE(page.countdownUrgent());
}

TEST_F(PlanTest, ExpiryTexts) {
  // 1.5 GiB, so the text has to show a fraction for the used part and none for the allowance.
  auto s = subscription(kGiB + kGiB / 2, 10 * kGiB);
  panel(signedIn(s));
  {
    DashboardPageState page(*c, clock);
    EXPECT_EQ(page.expiresText(), "Never expires");
    EXPECT_EQ(page.countdownText(), "");  // no countdown for a plan that never expires
    EXPECT_EQ(page.usedText(), "1.5 GB / 10 GB");
  }
  // Noon UTC falls on the same calendar day in any zone less than twelve hours away, which keeps
  // the expected date stable.
  s.expiredAt = QDateTime(QDate(2027, 3, 4), QTime(12, 0), Qt::UTC);
  panel(signedIn(s));
  DashboardPageState page(*c, clock);
  EXPECT_EQ(page.expiresText(), "2027-03-04");
  EXPECT_EQ(page.countdownText(), "Reset time unavailable");
  // The page built above is kept, so the dashes show that it follows the session without an
  // explicit refresh.
  panel(std::nullopt);
  EXPECT_EQ(page.expiresText(), "—");
  EXPECT_EQ(page.percentText(), "—");
}

TEST_F(PlanTest, NoPlanCardOnlyForAConfiguredPanelWithoutAPlan) {
  // The built-in configuration has no panel: signed out and unconfigured, the connection card stays.
  const auto initialValue = c->read(account::panelSessionProvider);
  // Points into initialValue, which is why the read result is kept in a named variable.
  const PanelState* initial = initialValue.valueOrNull();
  ASSERT_TRUE(initial);
  EXPECT_FALSE(initial->configured);
  EXPECT_FALSE(initial->authenticated);
  EXPECT_EQ(c->read(account::serviceConfigProvider).appName, "Tarvolen");
  // One page serves the whole test, so each state below reaches it as a change and not through a
  // new build.
  DashboardPageState page(*c, clock);
  EXPECT_FALSE(page.showNoPlanCard());
  EXPECT_EQ(page.renewLabel(), "Sign in");
  EXPECT_FALSE(page.renewEnabled());

  struct Case {
    std::optional<PanelState> state;
    bool noPlan;
  };
  PanelState signedOut;
  signedOut.configured = true;
  PanelState loading = signedIn(std::nullopt);
  loading.loadingSections = {PanelAccountData::subscription};
  PanelState failed = signedIn(std::nullopt);
  failed.sectionErrors = {{PanelAccountData::subscription, QStringLiteral("boom")}};
  auto disabled = subscription(0, 10 * kGiB);
  disabled.enabled = false;
  PanelState snapshot = signedIn(std::nullopt);
  snapshot.subscriptionSnapshot = subscription(0, 10 * kGiB);
  const Case cases[] = {
      {std::nullopt, false},                               // still loading: the card
      {signedOut, true},                                   // configured and signed out
      {loading, false},                                    // section loading
      {failed, false},                                     // section failed
      {signedIn(disabled), true},                          // a disabled subscription is no plan
      {signedIn(subscription(0, 10 * kGiB)), false},       // an allowance is a plan
      {snapshot, false},                                   // the kept snapshot counts until the live one loads
  };
  for (const Case& k : cases) {
    panel(k.state);
    EXPECT_EQ(page.showNoPlanCard(), k.noPlan);
  }
  // The loop ended on another state, so the failed one is set again to read its text.
  panel(failed);
  EXPECT_EQ(page.sectionStatusText(), "Could not load Subscription. Please retry.");
  EXPECT_TRUE(page.sectionFailed());
  panel(loading);
  EXPECT_EQ(page.sectionStatusText(), QStringLiteral("Loading Subscription…"));
}

TEST(PanelOps, PurchasablePricesAndOffer) {
  auto s = subscription(0, kGiB);
  // The reset price comes first in the input and must be missing from the offer, while the other
  // two keep their order.
  s.plan = plan({{"reset_price", 3}, {"month_price", 10}, {"year_price", 100}});
  auto offer = currentPlanOffer(signedIn(s));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->prices, (std::vector<PlanPrice>{{"month_price", 10}, {"year_price", 100}}));
  // With only a reset price nothing is left to buy, so there is no offer at all.
  s.plan = plan({{"reset_price", 3}});
  EXPECT_FALSE(currentPlanOffer(signedIn(s)));
  // The price is good, so the id of 0 alone is what rules this plan out.
  s.plan = PanelPlan{0, "x", {{"month_price", 10}}};
  EXPECT_FALSE(currentPlanOffer(signedIn(s)));
  EXPECT_FALSE(account::hasValidApiBaseUrl(account::defaultServiceConfig()));
  account::ServiceConfig good;
  good.apiBaseUrl = "https://panel.test";
  EXPECT_TRUE(account::hasValidApiBaseUrl(good));
}

}  // namespace
}  // namespace tarvolen::screens::dashboard
