// The Mine page, its account card, quick access, renewal and sign-out, the account settings and About: the card and
// the tiles as functions of the session state and the configuration, and the pages' actions over a real session
// signed in at the stand-in panel, the checkouts recorded.
#include <algorithm>

#include <QCoro/QCoroTimer>
#include <QDateTime>

#include "app/account/panel_actions.h"
#include "app/account/panel_ops.h"
#include "app/account/panel_providers.h"
#include "app/account/screens/about/about_page_state.h"
#include "app/account/screens/mine/mine_page_state.h"
#include "app/account/screens/settings/account_settings_state.h"
#include "app/account/session/panel_session.h"
#include "app/account/session/panel_sync.h"
#include "app/account/session/service_config_checks.h"
#include "app/account/session/session_store.h"
#include "app/account/session/snapshot_store.h"
#include "app/account/shell/auth_gate.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "tests/app/account/mine/mine_test_support.h"

namespace tarvolen::account::testing {
namespace {

using A = QuickAccessAction;

PanelPlan planWith(std::int64_t id, std::vector<PlanPrice> prices) {
  PanelPlan p;
  p.id = id;
  // The same name for each plan built here, which is what the badge expectations compare with.
  p.name = "Pro";
  p.prices = std::move(prices);
  return p;
}

// Signed in with every section loaded: a user and an enabled subscription of `plan` using `used` of 1000 bytes.
PanelState signedIn(std::int64_t used, std::optional<PanelPlan> plan) {
  PanelState s;
  s.configured = true;
  s.authenticated = true;
  PanelUser u;
  u.email = "a@b.test";
  // Hundredths again: 1250 becomes 12.50, while 7 becomes 0.07 and so checks that the fraction is
  // padded with a zero.
  u.balance = 1250;
  u.commissionBalance = 7;
  s.user = u;
  PanelSubscription sub;
  sub.enabled = true;
  // The whole use is put into upload and download is left alone, so used / 1000 is the ratio a
  // test asks for: 810 means 0.81.
  sub.upload = used;
  sub.transferEnable = 1000;
  sub.plan = std::move(plan);
  s.subscription = sub;
  return s;
}

// Sets the currency symbol and leaves the rest at its defaults, so no base address or link is
// present until a test adds one.
ServiceConfig yen() {
  ServiceConfig c;
  c.currencySymbol = "¥";
  return c;
}

// The card is computed from the state and the configuration alone, with no panel or event loop, so
// each block changes one part of a state and computes it again.
TEST(AccountPlanCard, FieldsAndWhatTheyDrawFollowTheState) {
  // Subscription still loading: dashes, no information box, no primary action; the user's balances are shown.
  PanelState loading = signedIn(0, planWith(3, {{"month_price", 900, 1, ""}}));
  loading.subscription.reset();
  // This entry is what tells "not known yet" from "none": the same empty subscription without it,
  // tested further down, offers a purchase and says there is no plan.
  loading.loadingSections = {PanelAccountData::subscription};
  auto f = accountPlanCard(loading, yen());
  EXPECT_EQ(f.statusValue(), "—");
  EXPECT_EQ(f.planBadge, "—");
  EXPECT_FALSE(f.showsInfoBox());
  EXPECT_FALSE(f.hasPrimaryAction);
  EXPECT_EQ(f.balanceText, "¥12.50");
  EXPECT_EQ(f.commissionText, "¥0.07");
  // The user section still loading too: no user, every user text a dash.
  loading.user.reset();
  loading.loadingSections.insert(PanelAccountData::user);
  f = accountPlanCard(loading, yen());
  EXPECT_EQ(f.title, "—");
  EXPECT_EQ(f.balanceText, "—");
  EXPECT_EQ(f.commissionText, "—");

  // An expiry: "Expires on" and the date; none: "Never expires".
  PanelState active = signedIn(100, planWith(3, {{"month_price", 900, 1, ""}}));
  // The time of day is given on purpose: 18:30 must not appear in the value, which is the date
  // alone.
  active.subscription->expiredAt = QDateTime(QDate(2027, 3, 4), QTime(18, 30));
  f = accountPlanCard(active, yen());
  EXPECT_EQ(f.statusLabel(), "Expires on");
  EXPECT_EQ(f.statusValue(), "2027-03-04");
  EXPECT_EQ(f.planBadge, "Pro");
  EXPECT_EQ(f.primaryText(), "Renew subscription");
  EXPECT_TRUE(f.showsUsage());
  EXPECT_EQ(f.usedText, "100 B");
  EXPECT_EQ(f.totalText, "1000 B");
  active.subscription->expiredAt.reset();
  EXPECT_EQ(accountPlanCard(active, yen()).statusValue(), "Never expires");

  // No usable subscription: none, banned, or neither plan nor allowance.
  std::vector<PanelState> unusable(3, signedIn(0, std::nullopt));
  // All three start without a plan but with an allowance of 1000. The second is then given a plan,
  // so being disabled is its only obstacle; the third loses the allowance, which was all it had.
  unusable[0].subscription.reset();
  unusable[1].subscription->plan = planWith(3, {});
  unusable[1].subscription->enabled = false;
  unusable[2].subscription->transferEnable = 0;
  for (std::size_t i = 0; i < unusable.size(); ++i) {
    f = accountPlanCard(unusable[i], yen());
    EXPECT_EQ(f.statusLabel(), "Status") << i;
    EXPECT_EQ(f.statusValue(), "Not activated") << i;
    EXPECT_TRUE(f.showsInfoBox()) << i;
    EXPECT_FALSE(f.showsUsage()) << i;
    EXPECT_EQ(f.primaryText(), "Purchase a plan now") << i;
    EXPECT_TRUE(f.hasPrimaryAction) << i;
  }
  EXPECT_EQ(accountPlanCard(unusable[0], yen()).planBadge, "No plan yet");

  // The warning colour: strictly above 0.8.
  EXPECT_FALSE(accountPlanCard(signedIn(800, planWith(3, {})), yen()).usageWarning());
  // 800 of 1000 is exactly 0.8 and draws no warning; 810 is 0.81 and does.
  EXPECT_TRUE(accountPlanCard(signedIn(810, planWith(3, {})), yen()).usageWarning());

  // Above 0.8 with a reset price: the reset button under the primary one; without one, none.
  const PlanPrice reset{"reset_price", 50, 1, ""};
  // At 900 of 1000 the ratio is 0.9: past the warning bound but not used up, the only range in
  // which both buttons stand together.
  f = accountPlanCard(signedIn(900, planWith(3, {{"month_price", 900, 1, ""}, reset})), yen());
  EXPECT_TRUE(f.showsPrimaryButton());
  EXPECT_TRUE(f.showsResetButton());
  EXPECT_FALSE(f.showsPrompt());
  EXPECT_FALSE(accountPlanCard(signedIn(900, planWith(3, {{"month_price", 900, 1, ""}})), yen()).showsResetButton());
  // Used up: the prompt in place of both buttons.
  f = accountPlanCard(signedIn(1000, planWith(3, {{"month_price", 900, 1, ""}, reset})), yen());
  EXPECT_TRUE(f.showsPrompt());
  EXPECT_FALSE(f.showsPrimaryButton());
  EXPECT_FALSE(f.showsResetButton());
  // The offer is still there although the card's own reset button is hidden: the prompt draws its
  // reset button from it.
  EXPECT_TRUE(f.resetOffer);

  // Nobody and nothing: dashes (the badge says there is no plan once the section is ready).
  PanelState none;
  // Signed in with no user, no subscription and no section marked as loading, so the sections
  // count as ready and empty.
  none.configured = true;
  none.authenticated = true;
  f = accountPlanCard(none, yen());
  EXPECT_EQ(f.title, "—");
  EXPECT_EQ(f.planBadge, "No plan yet");
  EXPECT_EQ(f.balanceText, "—");
  EXPECT_EQ(f.usedText, "—");
}

// Keeps the entries' order, so comparing with a list checks the sequence of the tiles as well as
// which ones there are.
std::vector<A> actions(const std::vector<QuickAccessEntry>& entries) {
  std::vector<A> out;
  for (const auto& e : entries) out.push_back(e.action);
  return out;
}

TEST(QuickAccess, EntriesFollowTheFeaturesAndTheConfiguration) {
  PanelState s = signedIn(0, std::nullopt);
  ServiceConfig config = yen();
  config.apiBaseUrl = "https://api.example.test";
  // Four entries depend on the features: traffic details, support tickets, notices and gift cards.
  // The other seven are there in both lists, whatever the flags say.
  s.features = PanelFeatures{false, false, false, false};
  EXPECT_EQ(actions(quickAccessEntries(s, config)),
            (std::vector<A>{A::purchasePlan, A::orders, A::usageDocs, A::inviteAndCommission, A::officialWebsite,
                            A::joinGroup, A::accountSettings}));
  s.features = PanelFeatures{true, true, true, true};
  EXPECT_EQ(actions(quickAccessEntries(s, config)),
            (std::vector<A>{A::purchasePlan, A::orders, A::trafficDetails, A::supportTickets, A::notices,
                            A::usageDocs, A::inviteAndCommission, A::giftCards, A::officialWebsite, A::joinGroup,
                            A::accountSettings}));
  // The built-in configuration offers no gift cards.
  s.features = panelFeaturesFor(allPanelFeatures, defaultServiceConfig());
  // Here the features come from masking the full set with the built-in configuration, so it is the
  // configuration that removes the gift cards even though the panel would have them.
  const auto builtIn = actions(quickAccessEntries(s, defaultServiceConfig()));
  EXPECT_EQ(std::count(builtIn.begin(), builtIn.end(), A::giftCards), 0);

  // Official website: the web base, else the API base; neither: shown and inert. Join community likewise.
  const auto website = [&](const ServiceConfig& c) {
    for (const auto& e : quickAccessEntries(s, c))
      if (e.action == A::officialWebsite) return e;
    return QuickAccessEntry{};
  };
  EXPECT_EQ(website(config).url, "https://api.example.test");
  EXPECT_TRUE(website(config).hasAction());
  // With both bases set the web base wins; clearing both afterwards leaves the entry in place with
  // an empty address and no action.
  config.webBaseUrl = "https://www.example.test";
  EXPECT_EQ(website(config).url, "https://www.example.test");
  config.webBaseUrl.clear();
  config.apiBaseUrl.clear();
  EXPECT_TRUE(website(config).url.isEmpty());
  EXPECT_FALSE(website(config).hasAction());
  for (const auto& e : quickAccessEntries(s, config))
    if (e.action == A::joinGroup) EXPECT_FALSE(e.hasAction());

  // The grid: one column of 599, two of 296.
  EXPECT_EQ(quickAccessColumns(599), 1);
  // Below 600 a tile takes the full width. From 600 on there are two columns with a gap of 8: (600
  // - 8) / 2 = 296.
  EXPECT_DOUBLE_EQ(quickAccessTileWidth(599), 599);
  EXPECT_EQ(quickAccessColumns(600), 2);
  EXPECT_DOUBLE_EQ(quickAccessTileWidth(600), 296);
}

// A reload that still holds the old value keeps the overview but hides the refresh, so it cannot
// be pressed twice. An error goes to the failed view even when it carries an earlier value.
// Without authentication the page asks for a sign-in, configured or not.
TEST(MineView, RefreshOnlyOverAPlainSignedInValue) {
  const PanelState in = signedIn(0, std::nullopt);
  PanelState out;
  out.configured = true;
  const auto failure = std::make_exception_ptr(std::runtime_error("down"));
  struct Case {
    state::AsyncValue<PanelState> session;
    const char* view;
    bool refresh;
  };
  const Case cases[] = {
      {state::AsyncValue<PanelState>::data(in), "overview", true},
      {state::AsyncValue<PanelState>::loading(in), "overview", false},
      {state::AsyncValue<PanelState>::error(failure, "", in), "failed", false},
      {state::AsyncValue<PanelState>::loading(), "loading", false},
      {state::AsyncValue<PanelState>::data(out), "signIn", false},
      {state::AsyncValue<PanelState>::data(PanelState{}), "signIn", false},
  };
  for (const auto& k : cases) {
    const MineView v = mineViewOf(k.session);
    EXPECT_EQ(v.view, k.view);
    EXPECT_EQ(v.refreshShown, k.refresh) << k.view;
  }
}

TEST(AboutPage, ABlankDisplayNameShowsThePackageName) {
  ServiceConfig c = yen();
  c.appName = "  \t ";
  EXPECT_EQ(aboutDisplayName(c, "tarvolen"), "tarvolen");
  // Surrounding blanks are trimmed, so the text above, made of spaces and a tab, counts as no
  // name, and this one is shown as the bare word.
  c.appName = "  Brand ";
  EXPECT_EQ(aboutDisplayName(c, "tarvolen"), "Brand");
  EXPECT_EQ(aboutVersionText("1.4.2"), "v1.4.2");
  int checks = 0;
  // A QCoro task starts running at once when it is called, and this one never suspends, so the
  // count can be checked straight after the call without an event loop.
  AboutPageState about(nullptr, [&]() -> QCoro::Task<void> {
    ++checks;
    co_return;
  });
  about.checkForUpdates();
  EXPECT_EQ(checks, 1);
}

TEST(PasswordDialog, ChecksTheTextsAsTyped) {
  struct Case {
    const char* current;
    const char* next;
    const char* confirmation;
    const char* error;
  };
  // "seven77" has seven characters and fails. An empty current password gets the same message
  // although the new one is long enough. " eight88" reaches eight only with its leading space, so
  // the last row would fail if the texts were trimmed before the check.
  const Case cases[] = {
      {"old-pass", "seven77", "seven77", "Password must contain at least 8 characters"},
      {"", "eight888", "eight888", "Password must contain at least 8 characters"},
      {"old-pass", "eight888", "eight889", "The passwords do not match"},
      {"old-pass", " eight88", " eight88", ""},
  };
  for (const auto& k : cases)
    EXPECT_EQ(passwordDialogError(k.current, k.next, k.confirmation), k.error) << k.next << "|" << k.confirmation;
}

// The pages over a real session at the stand-in panel, the checkouts recorded.
class MinePanelTest : public MineSessionTest {
 protected:
  void SetUp() override {
    MineSessionTest::SetUp();
    // Takes the place of the checkout page: each call is recorded with its plan and preselected
    // price and finishes at once.
    setCheckoutOpener([this](PanelPlan plan, std::optional<PlanPrice> pre) -> QCoro::Task<void> {
      opened.emplace_back(std::move(plan), std::move(pre));
      co_return;
    });
  }
  void TearDown() override {
    // The two global hooks are cleared first, as one points to sync and the other captures this
    // fixture. Then the objects go in the reverse order of their making: sync holds a reference to
    // actions, and all of them use the container that the base class owns.
    setPanelAccountActions(nullptr);
    setCheckoutOpener({});
    page.reset();
    sync.reset();
    actions.reset();
    MineSessionTest::TearDown();
  }
  // Signed in with the user and subscription the panel answers, the Mine page over it.
  void signInWith(const std::string& userJson, const std::string& subscriptionJson) {
    panel_.route("GET", "/api/v1/user/info", ok(userJson));
    panel_.route("GET", "/api/v1/user/getSubscribe", ok(subscriptionJson));
    signIn();
    // Made before the sync, which takes a reference to it.
    actions = std::make_unique<profiles::ProfileActions>(*c, profiles::ProfileActionServices{});
    sync = std::make_unique<PanelSync>(*c, *actions, [](QString) {});
    setPanelAccountActions(sync.get());
    // What the page would show, open or push is written to the fixture's lists instead, and each
    // of these coroutines completes at once.
    MinePageState::Hooks hooks;
    hooks.notice = [this](QString t) { notices.push_back(t.toStdString()); };
    hooks.openLink = [this](QString url) -> QCoro::Task<void> {
      links.push_back(url.toStdString());
      co_return;
    };
    hooks.pushPage = [this](A a, PanelState) -> QCoro::Task<void> {
      pushed.push_back(a);
      co_return;
    };
    page = std::make_unique<MinePageState>(*c, hooks);
    // The overview is also shown during a reload, so the refresh is waited for as well: it appears
    // only over a settled value, and a test then starts with no load in progress.
    ASSERT_TRUE(tarvolen::testing::waitFor([&] { return page->view() == "overview" && page->refreshShown(); }));
  }
  // Counts over the whole log, including any request made during the sign-in, and compares the
  // query text exactly.
  std::size_t planFetches(const std::string& query) const {
    std::size_t n = 0;
    for (const auto& r : panel_.log()) n += r.path == "/api/v1/user/plan/fetch" && r.query == query;
    return n;
  }
  models::PageLabel currentPage() { return c->read(state::currentPageLabelProvider); }

  std::unique_ptr<profiles::ProfileActions> actions;
  std::unique_ptr<PanelSync> sync;
  std::unique_ptr<MinePageState> page;
  std::vector<std::pair<PanelPlan, std::optional<PlanPrice>>> opened;
  std::vector<std::string> notices;
  std::vector<std::string> links;
  std::vector<A> pushed;
};

const char* kUser = R"({"email":"a@b.test","balance":1250,"commission_balance":300,"remind_expire":1,"remind_traffic":1})";
// `plan` is raw JSON, put in as it is; an empty one leaves the field out altogether.
// subscription(0, "") therefore ends in "transfer_enable":1000}.
std::string subscription(int used, const std::string& plan) {
  return R"({"subscribe_url":"http://127.0.0.1:9/s","u":)" + std::to_string(used) +
         R"(,"d":0,"transfer_enable":1000)" + (plan.empty() ? std::string() : R"(,"plan":)" + plan) + "}";
}

TEST_F(MinePanelTest, TheCardRenewsTheCurrentOfferAtOnceAndResetsOnlyAbove80Percent) {
  signInWith(kUser, subscription(900, R"({"id":3,"name":"Pro","month_price":900,"reset_price":50})"));
  EXPECT_EQ(page->card().value("title").toString(), "a@b.test");
  EXPECT_EQ(page->card().value("balanceText").toString(), "¥12.50");
  // Read after the sign-in, so requests made while loading are not mistaken for ones that the
  // renewal makes.
  const std::size_t fetches = panel_.count("GET", "/api/v1/user/plan/fetch");
  page->primaryAction();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened[0].first.id, 3);
  // The reset price is left out of a renewal: of the plan's two prices only the monthly one is
  // offered, and none is preselected.
  EXPECT_EQ(opened[0].first.prices, (std::vector<PlanPrice>{{"month_price", 900, 1, ""}}));
  EXPECT_FALSE(opened[0].second);
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/plan/fetch"), fetches);

  // 0.9 with a reset price: a checkout of that price alone, preselected.
  ASSERT_TRUE(page->card().value("showsResetButton").toBool());
  // The mirror image of the renewal: the same plan cut down to its reset price.
  page->resetTraffic();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return opened.size() == 2; }));
  const PlanPrice reset{"reset_price", 50, 1, ""};
  EXPECT_EQ(opened[1].first.prices, std::vector<PlanPrice>{reset});
  EXPECT_EQ(opened[1].second, reset);
  EXPECT_TRUE(notices.empty());
}

TEST_F(MinePanelTest, AtHalfUseThereIsNoResetToOpen) {
  signInWith(kUser, subscription(500, R"({"id":3,"name":"Pro","month_price":900,"reset_price":50})"));
  EXPECT_FALSE(page->card().value("showsResetButton").toBool());
  // The button is hidden at 500 of 1000, but the action is called all the same: it has to check
  // the ratio itself.
  page->resetTraffic();
  // Nothing is expected to happen, so there is no condition to wait for; the test gives a wrong
  // checkout 100 ms to appear.
  tarvolen::testing::pump(std::chrono::milliseconds(100));
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(trafficResetOffer(*session(*c).valueOrNull()));
}

TEST_F(MinePanelTest, WithoutAnOfferThePlanIsReadByTheUsersPlanId) {
  // No plan in the subscription; the user's plan 5 sells only its reset: the plans page, after one request.
  panel_.route("GET", "/api/v1/user/plan/fetch?id=5", ok(R"({"id":5,"name":"Reset only","reset_price":50})"));
  // The subscription answers without a plan, which leaves the user's plan_id as the only way to a
  // plan.
  signInWith(R"({"email":"a@b.test","plan_id":5})", subscription(0, ""));
  page->primaryAction();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return currentPage() == models::PageLabel::plans; }));
  EXPECT_EQ(planFetches("id=5"), 1u);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(notices.empty());

  // A plan that sells a period: its checkout.
  panel_.route("GET", "/api/v1/user/plan/fetch?id=5", ok(R"({"id":5,"name":"Five","month_price":700})"));
  // The second press asks the panel again instead of reusing the first answer, which is why the
  // new route takes effect and the count below is 2.
  page->primaryAction();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened[0].first.id, 5);
  EXPECT_EQ(planFetches("id=5"), 2u);

  // The panel has no such plan: its error as a notice.
  panel_.route("GET", "/api/v1/user/plan/fetch?id=5", ok("null"));
  // The request succeeds but carries null data, so it is the reading of the plan that fails, and
  // neither a checkout nor the plans page follows.
  page->primaryAction();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !notices.empty(); }));
  EXPECT_EQ(notices[0], "Xboard returned an empty plan");
}

TEST_F(MinePanelTest, PlanIdZeroAndNoUserPlanGoToThePlansPageWithoutARequest) {
  // Plan 0 has a monthly price and could pass for an offer, but an id of 0 counts as no plan, and
  // this user has no plan_id to ask with.
  signInWith(R"({"email":"a@b.test"})", subscription(0, R"({"id":0,"name":"Zero","month_price":900})"));
  // The length of the whole log is compared, so a request to any path would fail the test, not
  // just a plan fetch.
  const std::size_t before = panel_.log().size();
  page->primaryAction();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return currentPage() == models::PageLabel::plans; }));
  EXPECT_EQ(panel_.log().size(), before);
  EXPECT_TRUE(opened.empty());
}

TEST_F(MinePanelTest, TheDashboardsRenewalRunsOnceAtATimeAndOnlyWithALoadedSubscription) {
  signInWith(kUser, subscription(100, R"({"id":3,"name":"Pro","month_price":900})"));
  // A checkout that stays open until the test closes it.
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);
  // The flag is shared by value, so the opener, which stays installed until teardown, never holds
  // a dangling reference. Polling it every 10 ms keeps the coroutine suspended and the renewal
  // busy.
  setCheckoutOpener([this, closed](PanelPlan plan, std::optional<PlanPrice> pre) -> QCoro::Task<void> {
    opened.emplace_back(std::move(plan), std::move(pre));
    while (!*closed) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
  });
  PlanRenewal renewal;
  int changes = 0;
  int noPlan = 0;
  // The callbacks are, in order, for no plan to renew, for a change of the busy state and for a
  // notice, the last of which is dropped.
  const auto renew = [&](std::optional<PanelState> s) {
    return start(renewal.renewCurrentPlan(std::move(s), [&] { ++noPlan; }, [&] { ++changes; }, [](QString) {}));
  };
  const PanelState now = *session(*c).valueOrNull();
  auto first = renew(now);
  auto second = renew(now);
  // The second call ends while the first still waits for its checkout: it returns at once without
  // queueing behind it.
  ASSERT_TRUE(finish(second));
  EXPECT_TRUE(renewal.renewing());
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return opened.size() == 1; }));
  *closed = true;
  ASSERT_TRUE(finish(first));
  EXPECT_FALSE(renewal.renewing());
  EXPECT_EQ(opened.size(), 1u);
  // One change when the first renewal turned busy and one when it ended; the rejected call
  // reported none.
  EXPECT_EQ(changes, 2);

  // The subscription section loading or failed, or no state: nothing, and never busy.
  PanelState loading = now;
  // The copy still holds its subscription with an offer for sale, so the loading mark alone has to
  // stop the renewal.
  loading.loadingSections = {PanelAccountData::subscription};
  PanelState failed = now;
  failed.sectionErrors[PanelAccountData::subscription] = "down";
  for (const std::optional<PanelState>& s : {std::optional<PanelState>(loading), std::optional<PanelState>(failed),
                                             std::optional<PanelState>()}) {
    auto run = renew(s);
    ASSERT_TRUE(finish(run));
    EXPECT_FALSE(renewal.renewing());
  }
  // The totals are those from before the loop: no checkout, no busy change and no trip to the
  // plans page came from the three calls.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(noPlan, 0);
}

TEST_F(MinePanelTest, TilesOpenTheirPagesAndLinks) {
  config_.webBaseUrl = "https://www.example.test";
  config_.customerServiceUrl = "";
  // Published before the sign-in, so the session and the page see these links from the start.
  publishServiceConfig(config_);
  signInWith(kUser, subscription(0, R"({"id":3,"name":"Pro","month_price":900})"));
  page->activateTile("orders");
  page->activateTile("accountSettings");
  page->activateTile("usageDocs");
  page->activateTile("inviteAndCommission");
  page->activateTile("notices");
  page->activateTile("supportTickets");
  page->activateTile("trafficDetails");
  EXPECT_EQ(pushed, (std::vector<A>{A::orders, A::accountSettings, A::usageDocs, A::inviteAndCommission, A::notices,
                                    A::supportTickets, A::trafficDetails}));
  page->activateTile("officialWebsite");
  page->activateTile("joinGroup");
  // One link from two presses: the customer service address is empty, so the community tile stays
  // inert and raises no notice.
  EXPECT_EQ(links, std::vector<std::string>{"https://www.example.test"});
  EXPECT_TRUE(notices.empty());
  page->activateTile("purchasePlan");
  // Buying a plan switches the shell's current page; it does not go through the push hook, so the
  // list above stays complete.
  EXPECT_EQ(currentPage(), models::PageLabel::plans);
}

TEST_F(MinePanelTest, SignOutForgetsTheKeyAndTheSnapshotEvenWhenTheClearFails) {
  signInWith(kUser, subscription(0, R"({"id":3,"name":"Pro","month_price":900})"));
  const std::string snapshot = kSnapshotKeyPrefix + panelAccountKey(config_, kToken);
  // The snapshot has to be stored before the sign-out, or its absence later would prove nothing.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return storedPreference(snapshot).has_value(); }));
  AuthGateState gate(*c);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return gate.view() == "shell"; }));
  // Makes the next removal from the secure store fail. The session must still be forgotten in
  // memory and the gate must return to the sign-in.
  store->FailNext(secret::FakeSecureStore::Op::remove);
  page->signOut();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return gate.view() == "signIn"; }));
  EXPECT_FALSE(notifier(*c)->accountKey());
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !storedPreference(snapshot).has_value(); }));
  EXPECT_EQ(page->view(), "signIn");
  // Leaves time for a late notice about the failed removal; none may appear.
  tarvolen::testing::pump(std::chrono::milliseconds(100));
  EXPECT_TRUE(notices.empty());

  // A clear that goes through removes the stored key too.
  signInWith(kUser, subscription(0, R"({"id":3,"name":"Pro","month_price":900})"));
  // Confirms that the new sign-in stored its key, so the wait below observes a removal.
  ASSERT_TRUE(store->Entries().contains(sessionStorageKey(config_)));
  page->signOut();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !store->Entries().contains(sessionStorageKey(config_)); }));
  EXPECT_TRUE(notices.empty());
}

class SettingsPanelTest : public MineSessionTest {
 protected:
  void TearDown() override {
    page.reset();
    MineSessionTest::TearDown();
  }
  // Fills in the hooks a test leaves out with refusals: no reset is confirmed and no password is
  // given, so neither action can run by accident. The notice hook is replaced whatever the caller
  // passed, because the tests read the notices here.
  void open(const std::string& userJson, AccountSettingsState::Hooks hooks = {}) {
    panel_.route("GET", "/api/v1/user/info", ok(userJson));
    panel_.route("POST", "/api/v1/user/update", ok("true"));
    signIn();
    hooks.notice = [this](QString t) { notices.push_back(t.toStdString()); };
    if (!hooks.confirmReset) hooks.confirmReset = []() -> QCoro::Task<bool> { co_return false; };
    if (!hooks.askPassword)
      hooks.askPassword = []() -> QCoro::Task<std::optional<PasswordChange>> { co_return std::nullopt; };
    // The page is given the state as it is right after the sign-in.
    page = std::make_unique<AccountSettingsState>(*c, *session(*c).valueOrNull(), hooks);
  }
  // The bodies in the order in which the panel logged them, limited to POST so that reads of the
  // same path do not mix in.
  std::vector<std::string> bodies(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : panel_.log())
      if (r.path == path && r.method == "POST") out.push_back(r.body);
    return out;
  }
  std::unique_ptr<AccountSettingsState> page;
  std::vector<std::string> notices;
};

TEST_F(SettingsPanelTest, AReminderSwitchSendsBothValuesAndFollowsTheReloadedUser) {
  open(R"({"email":"a@b.test","remind_expire":1,"remind_traffic":1})");
  ASSERT_TRUE(page->switchesEnabled());
  EXPECT_TRUE(page->remindTraffic());
  // Changed only after the sign-in: the page starts with traffic reminders on, and the reload
  // after the update brings them back off.
  panel_.route("GET", "/api/v1/user/info", ok(R"({"email":"a@b.test","remind_expire":1,"remind_traffic":0})"));
  page->setTrafficReminder(false);
  // Until the reload the switch keeps the user's value.
  EXPECT_TRUE(page->remindTraffic());
  // The notice comes after the reload, which is why the switch can be read directly below without
  // a further wait.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !notices.empty(); }));
  EXPECT_EQ(notices[0], "Reminder settings saved");
  EXPECT_EQ(bodies("/api/v1/user/update"), std::vector<std::string>{R"({"remind_expire":1,"remind_traffic":0})"});
  EXPECT_FALSE(page->remindTraffic());
  EXPECT_TRUE(page->remindExpire());
}

TEST_F(SettingsPanelTest, ASecondSwitchBeforeTheReloadBuildsOnTheValueSent) {
  open(R"({"email":"a@b.test","remind_expire":1,"remind_traffic":1})");
  PanelRoute slow = ok("true");
  // Holds the first answer back for 400 ms, so the second switch is certain to be pressed while
  // the first update is pending.
  slow.delay = std::chrono::milliseconds(400);
  panel_.route("POST", "/api/v1/user/update", slow);
  page->setTrafficReminder(false);
  page->setExpirationReminder(false);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return notices.size() == 2; }));
  // The second keeps the first's traffic off rather than the on the page still showed.
  auto sent = bodies("/api/v1/user/update");
  // The two requests can reach the panel in either order, so the bodies are sorted before
  // comparing.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"remind_expire":0,"remind_traffic":0})",
                                            R"({"remind_expire":1,"remind_traffic":0})"}));
  // Once nothing is pending the shown user is the base again.
  panel_.route("POST", "/api/v1/user/update", ok("true"));
  // The user route still answers with both reminders on, so after the reloads the base is 1 and 1.
  // The traffic value sent is therefore 1, not the 0 of the earlier updates.
  page->setExpirationReminder(true);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return notices.size() == 3; }));
  EXPECT_EQ(bodies("/api/v1/user/update").back(), R"({"remind_expire":1,"remind_traffic":1})");
}

TEST_F(SettingsPanelTest, PasswordsGoAsTypedAndIntoNoLogLine) {
  panel_.route("POST", "/api/v1/user/changePassword", ok("true"));
  AccountSettingsState::Hooks hooks;
  hooks.askPassword = []() -> QCoro::Task<std::optional<PasswordChange>> {
    // The leading space belongs to the new password and must reach the panel's body unchanged.
    co_return PasswordChange{QStringLiteral(" new-Secret-91"), QStringLiteral("old-Secret-42")};
  };
  open(R"({"email":"a@b.test"})", hooks);
  page->changePassword();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !notices.empty(); }));
  EXPECT_EQ(notices[0], "Password changed");
  EXPECT_EQ(bodies("/api/v1/user/changePassword"),
            std::vector<std::string>{R"({"old_password":"old-Secret-42","new_password":" new-Secret-91"})"});
  // A refused change: the panel's message, and still neither password in the log.
  panel_.route("POST", "/api/v1/user/changePassword", answerWith(400, R"({"message":"Old password is wrong"})"));
  page->changePassword();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return notices.size() == 2; }));
  EXPECT_EQ(notices[1], "Old password is wrong");
  // Lines were captured at all, without which the two zero counts below would mean nothing.
  EXPECT_GT(lines_.size(), 0u);
  EXPECT_EQ(linesWith("new-Secret-91"), 0u);
  EXPECT_EQ(linesWith("old-Secret-42"), 0u);
}

TEST_F(SettingsPanelTest, TheResetAsksFirstAndTheInfoGroupShowsOnlyTheTimesThereAre) {
  bool answer = false;
  AccountSettingsState::Hooks hooks;
  // Captured by reference, so the same page is first refused and later confirmed by changing one
  // variable.
  hooks.confirmReset = [&answer]() -> QCoro::Task<bool> { co_return answer; };
  panel_.route("GET", "/api/v1/user/resetSecurity", ok(R"("http://127.0.0.1:9/new")"));
  open(R"({"email":"a@b.test","created_at":1700000000})", hooks);
  page->resetSubscriptionUrl();
  // After a refusal there is nothing to wait for; the pause gives an unwanted request time to show
  // up in the log.
  tarvolen::testing::pump(std::chrono::milliseconds(100));
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/resetSecurity"), 0u);
  EXPECT_TRUE(notices.empty());
  answer = true;
  page->resetSubscriptionUrl();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !notices.empty(); }));
  EXPECT_EQ(notices[0], "Subscription URL reset");
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/resetSecurity"), 1u);

  const QVariantList rows = page->infoRows();
  // Only created_at is in the user's answer, so the group has a single row instead of empty ones
  // for the missing times.
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].toMap().value("label").toString(), "Account created");
  // The text for 1700000000 can differ with the machine's time zone, so only its length is fixed
  // here.
  EXPECT_EQ(rows[0].toMap().value("value").toString().size(), 19);
}

}  // namespace
}  // namespace tarvolen::account::testing
