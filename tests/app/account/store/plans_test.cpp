// The plan helpers and the Plans page's state over a session value set by the test: the filter, the periods a
// card keeps across reloads, the body for each section state, the refresh action and the feature lines.
#include <QSignalSpy>

#include "app/account/screens/plans/plan_offers.h"
#include "app/account/screens/plans/plans_page_state.h"
#include "app/account/session/panel_session.h"
#include "tests/app/account/store/store_test_support.h"

namespace tarvolen::account::testing {
namespace {

// Drives the plan helpers directly and the page state through a session value that the tests
// supply themselves. The builders make a signed-in session, the fixture puts it into a container
// and builds the page state over it, and later values are published into that same container.
// Cards are read back as variant maps, and purchases land in a list through the page's open
// callback. A price follows its period's position, 2000 cents for the first and 3000 for the
// second, so the expected amounts depend on the order of the list.
PanelPlan plan(std::int64_t id, std::string name, std::vector<std::string> periods, std::string content = "") {
  PanelPlan p;
  p.id = id;
  p.name = std::move(name);
  p.content = std::move(content);
  std::int64_t amount = 1000;
  for (auto& period : periods) p.prices.push_back({std::move(period), amount += 1000, 1, ""});
  return p;
}

PanelState signedIn(std::vector<PanelPlan> plans) {
  PanelState s;
  s.configured = true;
  s.authenticated = true;
  s.plans = std::move(plans);
  return s;
}

class PlansStateTest : private GuiFirst, public ::testing::Test {
 protected:
  void open(PanelState s) {
    c = std::make_unique<state::ProviderContainer>(std::vector<state::Override>{
        panelSessionProvider.overrideWithState(state::AsyncValue<PanelState>::data(std::move(s)))});
    // The callback records its arguments and finishes without suspending, so a test can read the
    // list as soon as the purchase call returns.
    page = std::make_unique<PlansPageState>(
        *c, [this](PanelPlan p, std::optional<PlanPrice> price) -> QCoro::Task<void> {
          opened.emplace_back(std::move(p), std::move(price));
          co_return;
        });
  }
  void publish(PanelState s) {
    c->notifier(panelSessionProvider)->setValue(std::move(s));
    // The spy is attached after the value is set, so the wait passes only if the page state
    // announces the change later, from the event loop. A signal sent during setValue would be
    // missed.
    QSignalSpy spy(page.get(), &PlansPageState::changed);
    ASSERT_TRUE(spy.wait(5000));
  }
  QVariantMap card(int i) const { return page->cards().at(i).toMap(); }
  QStringList chipTitles(int i) const {
    QStringList out;
    for (const auto& chip : card(i)["chips"].toList()) out << chip.toMap()["title"].toString();
    return out;
  }

  // Declared before the page state, which is built over it: members are destroyed in reverse
  // order, so the page state goes first.
  std::unique_ptr<state::ProviderContainer> c;
  std::unique_ptr<PlansPageState> page;
  std::vector<std::pair<PanelPlan, std::optional<PlanPrice>>> opened;
};

TEST_F(PlansStateTest, TheFilterNarrowsChipsAndHidesPlansWithNothingLeft) {
  open(signedIn({plan(1, "Both", {"month_price", "onetime_price"}), plan(2, "Once", {"onetime_price"}),
                 plan(3, "Reset", {"reset_price"})}));
  // The third plan has just a reset price, which gives no chip, so it gets no card even with the
  // filter at 0.
  ASSERT_EQ(page->cards().size(), 2);
  EXPECT_EQ(chipTitles(0), QStringList({"Monthly", "One-time"}));
  EXPECT_EQ(card(1)["name"], "Once");
  page->setFilterIndex(1);
  ASSERT_EQ(page->cards().size(), 1);
  EXPECT_EQ(chipTitles(0), QStringList({"Monthly"}));
  page->setFilterIndex(2);
  ASSERT_EQ(page->cards().size(), 2);
  EXPECT_EQ(chipTitles(0), QStringList({"One-time"}));
  EXPECT_EQ(chipTitles(1), QStringList({"One-time"}));
  // Purchase offers exactly the card's periods, its choice preselected.
  page->purchase(0);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first.prices.size(), 1u);
  EXPECT_EQ(opened[0].first.prices[0].period, "onetime_price");
  EXPECT_EQ(opened[0].second->period, "onetime_price");
  EXPECT_EQ(opened[0].first.name, "Both");
}

TEST_F(PlansStateTest, ACardKeepsItsPeriodAcrossAReloadThatStillOffersIt) {
  open(signedIn({plan(1, "Pro", {"month_price", "year_price"})}));
  // The argument is the plan's id, while selectPrice and card take a position in the card list.
  EXPECT_EQ(page->selectedPrice(1)->period, "month_price");
  page->selectPrice(0, 1);
  EXPECT_EQ(page->selectedPrice(1)->period, "year_price");
  EXPECT_EQ(card(0)["priceText"], "¥30.00");
  EXPECT_EQ(card(0)["periodText"], "Yearly");
  EXPECT_TRUE(card(0)["chips"].toList()[1].toMap()["selected"].toBool());
  // Pro moves to the second card and its first period changes. The choice is found again by plan
  // id and period, and the price stays ¥30.00 because the yearly period is still second in its
  // list.
  publish(signedIn({plan(5, "New", {"month_price"}), plan(1, "Pro", {"quarter_price", "year_price"})}));
  EXPECT_EQ(page->selectedPrice(1)->period, "year_price");
  EXPECT_EQ(card(1)["priceText"], "¥30.00");
  publish(signedIn({plan(1, "Pro", {"quarter_price", "half_year_price"})}));
  // The yearly period is gone, so the choice falls back to the first one offered.
  EXPECT_EQ(page->selectedPrice(1)->period, "quarter_price");
  page->setFilterIndex(2);
  EXPECT_FALSE(page->selectedPrice(1));
  EXPECT_TRUE(page->cards().isEmpty());
}

TEST_F(PlansStateTest, TheBodyFollowsTheSectionAndRefreshWaitsForAReload) {
  struct Case {
    bool loading, failed;
    std::vector<PanelPlan> plans;
    const char* body;
  };
  // Plans already loaded stay on screen during a reload or after an error. Without plans, loading
  // gives placeholders and an error gives "none". A plan with nothing to sell counts as empty.
  const Case cases[] = {
      {true, false, {}, "placeholders"},
      {false, false, {}, "empty"},
      {false, true, {}, "none"},
      {true, false, {plan(1, "Pro", {"month_price"})}, "grid"},
      {false, true, {plan(1, "Pro", {"month_price"})}, "grid"},
      {false, false, {plan(3, "Reset", {"reset_price"})}, "empty"},
  };
  open(signedIn({}));
  for (const auto& k : cases) {
    PanelState s = signedIn(k.plans);
    if (k.loading) s.loadingSections.insert(PanelAccountData::plans);
    if (k.failed) s.sectionErrors[PanelAccountData::plans] = "down";
    publish(s);
    EXPECT_EQ(page->view(), "list");
    EXPECT_EQ(page->body(), k.body) << k.loading << k.failed << k.plans.size();
    // A failed section leaves refresh enabled, so the user can try again.
    EXPECT_EQ(page->refreshEnabled(), !k.loading);
  }
}

TEST(PlanHelpers, FeatureLinesDropOneMarkTheNameAndTheGenericLabel) {
  struct Case {
    const char* name;
    const char* content;
    QStringList lines;
  };
  // Just one leading mark is cut, so "-- two marks" keeps its second dash. The plan name is
  // matched without regard to case or surrounding spaces, and blank lines go too.
  const Case cases[] = {
      {"Pro", "<ul><li>100 GB monthly</li><li>PRO</li></ul>", {"100 GB monthly"}},
      {"Pro", "- fast\n-- two marks\n* star\n·dot\n\n轻量套餐\n  pro  ", {"fast", "- two marks", "star", "dot"}},
      {"Pro", "Pro", {}},
      {"Pro", "", {}},
  };
  for (const auto& k : cases) {
    PanelPlan p;
    p.name = k.name;
    p.content = k.content;
    EXPECT_EQ(planFeatureLines(p), k.lines) << k.content;
  }
  EXPECT_EQ(planPeriodName("two_year_price"), "Two years");
  // An unknown period key comes back unchanged.
  EXPECT_EQ(planPeriodName("weekly"), "weekly");
}

TEST(PlanHelpers, GridColumnsAndCardWidths) {
  EXPECT_EQ(planGridColumns(619), 1);
  EXPECT_DOUBLE_EQ(planGridCardWidth(619), 619);
  EXPECT_EQ(planGridColumns(620), 2);
  // Two columns share one 16 px gap: (620 - 16) / 2 = 302. Three columns have two gaps, hence the
  // 32 below.
  EXPECT_DOUBLE_EQ(planGridCardWidth(620), 302);
  EXPECT_EQ(planGridColumns(900), 3);
  EXPECT_DOUBLE_EQ(planGridCardWidth(900), (900.0 - 32) / 3);
}

}  // namespace
}  // namespace tarvolen::account::testing
