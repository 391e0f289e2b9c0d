// The endpoint calls as the panel sees them (from the stand-in's log), over plain HTTP and TLS, and the client's
// provider.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/account/api/panel_api_provider.h"
#include "app/account/session/panel_data_providers.h"
#include "app/account/api/panel_endpoints.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/account/session/service_config_checks.h"
#include "tests/app/account/api/panel_test_support.h"

namespace tarvolen::account::testing {
namespace {

using boost::json::parse;

// The inner double quotes make the body checks cover JSON escaping as well: the panel must receive
// pw-\"secret\"-77. The log test searches for the word secret, so a change here must be carried
// over to that search or it would pass without checking anything.
constexpr const char* kPassword = "pw-\"secret\"-77";
// Holds the whole header value, Bearer included, since the tests expect the authorization header
// to equal exactly what was set on the client. The log test searches for its auth-token part.
constexpr const char* kAuth = "Bearer auth-token-5f3c";

// Gives the first entry in log order whose path matches, or null. The pointer leads into the
// caller's vector, so the log must be held in a variable for as long as the result is used.
const tarvolen::testing::PanelRequest* find(const std::vector<tarvolen::testing::PanelRequest>& log,
                                            const std::string& path) {
  for (const auto& r : log)
    if (r.path == path) return &r;
  return nullptr;
}

// Each call is finished before the next one starts, so the log's order is the call order and an
// index names one call: 0 and 1 are the two sign-ups, 2 the reminders, 3 the reset and 4 the
// password change.
TEST_F(PanelTest, SignUpAndSettingsBodiesAreExactlyWhatThePanelExpects) {
  FakePanel panel;
  panel.route("POST", "/api/v1/passport/auth/register", ok(R"({"auth_data":"x","token":"t"})"));
  panel.route("POST", "/api/v1/user/update", ok("true"));
  panel.route("POST", "/api/v1/passport/auth/forget", ok("true"));
  panel.route("POST", "/api/v1/user/changePassword", ok("true"));
  auto c = client({panel.base()});
  // Set before the sign-ups on purpose: log[0] then shows that a guest call leaves the header out
  // even when the client has a value to send.
  c->setAuthValue(kAuth);
  auto bare = start(panelRegister(c, "a@b.c", "", "", kPassword));
  ASSERT_TRUE(finish(bare));
  EXPECT_EQ(bare->value->authData, "x");
  auto full = start(panelRegister(c, "a@b.c", "123456", "INV", kPassword));
  ASSERT_TRUE(finish(full));
  auto reminders = start(updateReminders(c, true, false));
  ASSERT_TRUE(finish(reminders));
  EXPECT_TRUE(reminders->value);
  auto reset = start(panelResetPassword(c, "a@b.c", "9", "new"));
  ASSERT_TRUE(finish(reset));
  // The new password comes first in the arguments, while the body starts with old_password. Two
  // different words are used so that a swap would fail the check on log[4].
  auto change = start(changePanelPassword(c, "new", "old"));
  ASSERT_TRUE(finish(change));

  const auto log = panel.log();
  ASSERT_EQ(log.size(), 5u);
  // Bodies are compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(log[0].body, R"({"email":"a@b.c","password":"pw-\"secret\"-77"})");
  // The same call as log[0] with both optional codes given. Together the two bodies show that an
  // unused code is left out as a key, not sent as null.
  EXPECT_EQ(log[1].body, R"({"email":"a@b.c","password":"pw-\"secret\"-77","email_code":"123456","invite_code":"INV"})");
  // The panel gets numbers, not JSON booleans: true becomes 1 and false becomes 0.
  EXPECT_EQ(log[2].body, R"({"remind_expire":1,"remind_traffic":0})");
  EXPECT_EQ(log[3].body, R"({"email":"a@b.c","password":"new","email_code":"9"})");
  EXPECT_EQ(log[4].body, R"({"old_password":"old","new_password":"new"})");
  // Guest calls carry no auth value; account calls carry it unchanged.
  EXPECT_FALSE(log[0].has("authorization"));
  EXPECT_EQ(log[2].headers.at("authorization"), kAuth);
  EXPECT_EQ(log[2].headers.at("content-type"), "application/json");
  EXPECT_EQ(log[2].headers.at("accept"), "application/json");
}

TEST_F(PanelTest, AppConnectHostsServeThePathsWithoutTheApiPrefix) {
  FakePanel panel;
  panel.route("GET", "/AppConnect/guest/comm/config",
              ok(R"({"is_captcha":null,"is_recaptcha":1,"logo":"/img/logo.png","email_whitelist_suffix":"a.com,B.org"})"));
  // The base ends in a slash and already has a path. The route above matches only if the slash is
  // not doubled and no /api/v1 is put between the base and guest/comm/config.
  auto c = client({panel.base() + "/AppConnect/"});
  auto r = start(fetchGuestConfig(c));
  ASSERT_TRUE(finish(r));
  ASSERT_TRUE(r->value) << r->panelError().message();
  // is_captcha is null here, so the value comes from is_recaptcha, which is 1. A zero would have
  // counted as an answer of its own, as the next test shows.
  EXPECT_TRUE(r->value->captcha);
  EXPECT_TRUE(r->value->resetCaptcha);
  EXPECT_TRUE(r->value->registrationOpen);
  // A path starting with a slash is resolved against the host alone, so the base's AppConnect part
  // does not appear in the logo's address.
  EXPECT_EQ(r->value->logoUrl, panel.base() + "/img/logo.png");
  // One comma-separated string becomes a list, and its entries are lowercased: B.org is read as
  // b.org.
  EXPECT_EQ(r->value->emailWhitelistSuffixes, (std::vector<std::string>{"a.com", "b.org"}));
  ASSERT_EQ(panel.log().size(), 1u);
  EXPECT_FALSE(panel.log()[0].has("authorization"));
}

TEST_F(PanelTest, GuestConfigFlagsAndAssetUrls) {
  FakePanel panel;
  auto c = client({panel.base(), "https://second.test"});
  // is_captcha is 0 and wins over is_recaptcha, unlike null. A number where text is expected is
  // taken as its digits, so app_url 5 reads as "5".
  const auto g = guestConfigFromJson(parse(R"({"is_captcha":0,"is_recaptcha":1,"stop_register":1,"app_url":5})"), *c);
  EXPECT_FALSE(g.captcha);
  EXPECT_FALSE(g.registrationOpen);
  EXPECT_EQ(g.appUrl, "5");
  // No preferred host yet: the first host.
  EXPECT_EQ(c->resolvePanelAssetUrl("logo.png"), panel.base() + "/logo.png");
  // An address that is already absolute with https stays as it is. The schemes tried below
  // (javascript, file and data) give an empty result instead, so such an address from the panel
  // never reaches a page as a link or an image.
  EXPECT_EQ(c->resolvePanelAssetUrl("https://cdn.test/a.png"), "https://cdn.test/a.png");
  EXPECT_EQ(c->resolvePanelAssetUrl(""), "");
  EXPECT_EQ(c->resolvePanelAssetUrl("javascript:alert(1)"), "");
  EXPECT_EQ(c->resolvePanelAssetUrl("file:///etc/passwd"), "");
  EXPECT_EQ(c->resolvePanelAssetUrl("data:image/png;base64,AAAA"), "");
}

// Runs in the order a real session needs: sign in, put the returned auth value on the client, then
// make the account calls, which send that value.
TEST_F(PanelTest, SignInThenTheAccountOverTls) {
  TestCa& ca = TestCa::instance();
  FakePanel panel(ca.leaf.CertPEM(), ca.leaf.KeyPEM());
  panel.route("POST", "/api/v1/passport/auth/login", ok(std::string(R"({"auth_data":")") + kAuth + R"(","is_admin":0})"));
  // Checks lenient reading: the balance arrives as the string "1250" and is read as a number, a
  // null plan_id means no plan, and expired_at counts seconds.
  panel.route("GET", "/api/v1/user/info",
              ok(R"({"email":"u@x.test","balance":"1250","plan_id":null,"expired_at":1700000000,"remind_expire":1})"));
  panel.route("GET", "/api/v1/user/getSubscribe",
              ok(R"({"subscribe_url":"https://s.test/sub?token=q","u":10,"d":20,"transfer_enable":1073741824,
                    "plan":{"id":3,"name":"Gold","month_price":990}})"));
  // Four list entries for the sale filter. The first is kept, the second is dropped although its
  // sell is the string "false", and the third is kept because a missing sell counts as on sale.
  // The last is not an object and still gives a plan, with id 0, hence the expected ids 1, 3, 0.
  panel.route("GET", "/api/v1/user/plan/fetch",
              ok(R"([{"id":1,"name":"A","sell":1},{"id":2,"name":"Hidden","sell":"false"},{"id":3,"name":"C"},"junk"])"));
  panel.route("GET", "/api/v1/user/plan/fetch?id=2", ok(R"({"id":2,"name":"Hidden","sell":0,"year_price":100})"));
  // An entry without an id is dropped, and a numeric id is turned into text, so three entries give
  // the devices s1 and 2.
  panel.route("GET", "/api/v1/user/getActiveSession", ok(R"([{"id":"s1"},{"ip":"x"},{"id":2}])"));
  panel.route("GET", "/api/v1/user/resetSecurity", ok(R"("https://s.test/sub?token=new")"));
  panel.route("GET", "/api/v1/user/getStat", ok("[1,2,3]"));
  auto c = client({"https://127.0.0.1:" + std::to_string(panel.port())});

  auto login = start(panelLogin(c, "u@x.test", kPassword));
  ASSERT_TRUE(finish(login));
  ASSERT_TRUE(login->value) << login->panelError().message();
  c->setAuthValue(login->value->authData);
  auto user = start(fetchPanelUser(c));
  auto sub = start(fetchPanelSubscription(c));
  auto plans = start(fetchPanelPlans(c));
  auto devices = start(fetchLoginDevices(c));
  auto stats = start(fetchPanelStats(c));
  // The five calls were started together and may reach the panel in any order, so the checks at
  // the end look requests up by path instead of by index.
  ASSERT_TRUE(finish(user) && finish(sub) && finish(plans) && finish(devices) && finish(stats));
  ASSERT_TRUE(user->value && sub->value && plans->value && devices->value && stats->value);
  EXPECT_EQ(user->value->email, "u@x.test");
  EXPECT_EQ(user->value->balance, 1250);
  EXPECT_FALSE(user->value->planId);
  EXPECT_EQ(user->value->expiredAt->toSecsSinceEpoch(), 1700000000);
  EXPECT_TRUE(user->value->remindExpire);
  EXPECT_EQ(sub->value->transferEnable, 1073741824);
  ASSERT_TRUE(sub->value->plan);
  EXPECT_EQ(sub->value->plan->prices, (std::vector<PlanPrice>{{"month_price", 990, 1, ""}}));
  std::vector<std::int64_t> ids;
  for (const auto& p : *plans->value) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 0}));
  EXPECT_EQ(*devices->value, (std::vector<LoginDevice>{{"s1"}, {"2"}}));

  auto reset = start(resetSubscriptionUrl(c));
  ASSERT_TRUE(finish(reset));
  EXPECT_EQ(reset->value, "https://s.test/sub?token=new");
  auto byId = start(requestPlanById(c, 2));
  ASSERT_TRUE(finish(byId));
  ASSERT_TRUE(byId->value) << byId->panelError().message();
  // Not on sale, and still given by its id.
  EXPECT_EQ(byId->value->name, "Hidden");
  EXPECT_FALSE(byId->value->sell);
  // The plan request is the last one started, after the others had finished, so the log's last
  // entry must be its own.
  EXPECT_EQ(panel.log().back().query, "id=2");

  const auto log = panel.log();
  EXPECT_FALSE(find(log, "/api/v1/passport/auth/login")->has("authorization"));
  EXPECT_EQ(find(log, "/api/v1/user/info")->headers.at("authorization"), kAuth);
}

// The panel answers these calls, but without the thing each was made for: an empty list for a
// plan, null for an address. The calls must turn that into an error rather than hand back an empty
// value.
TEST_F(PanelTest, FixedFailuresOfTheAccountCalls) {
  FakePanel panel;
  panel.route("GET", "/api/v1/user/plan/fetch", ok("[]"));
  panel.route("GET", "/api/v1/user/resetSecurity", ok("null"));
  panel.route("POST", "/api/v1/passport/auth/login", ok(R"({"auth_data":""})"));
  auto c = client({panel.base()});
  c->setAuthValue(kAuth);
  auto plan = start(requestPlanById(c, 9));
  auto url = start(resetSubscriptionUrl(c));
  auto login = start(panelLogin(c, "u", "p"));
  ASSERT_TRUE(finish(plan) && finish(url) && finish(login));
  EXPECT_EQ(plan->panelError(), PanelApiError("Xboard returned an empty plan"));
  EXPECT_EQ(url->panelError(), PanelApiError("Xboard returned an empty subscription URL"));
  EXPECT_EQ(login->panelError().kind(), PanelApiFailureType::invalidResponse);
}

TEST_F(PanelTest, NoLogLineHoldsThePasswordOrTheAuthValue) {
  // Each call fails on both hosts, in different ways: a closed connection, a 502 and a 503. That
  // takes the log through the separate paths that write failure lines.
  FakePanel a, b;
  a.route("GET", kProbePath, ok());
  b.route("GET", kProbePath, stalled());
  a.route("POST", "/api/v1/passport/auth/login", closing());
  b.route("POST", "/api/v1/passport/auth/login", answerWith(502, R"({"message":"down"})"));
  a.route("GET", "/api/v1/user/info", answerWith(503, "{}"));
  b.route("GET", "/api/v1/user/info", closing());
  auto c = client({a.base(), b.base()});
  auto login = start(panelLogin(c, "u@x.test", kPassword));
  ASSERT_TRUE(finish(login));
  EXPECT_TRUE(login->error);
  c->setAuthValue(kAuth);
  auto info = start(fetchPanelUser(c));
  ASSERT_TRUE(finish(info));
  EXPECT_TRUE(info->error);
  // Without this the loop below would also pass on an empty log.
  ASSERT_GE(failureLines().size(), 3u);
  // Looks through the whole log, not just the failure lines. The searched parts contain no quotes,
  // so they would be found even in a password written in its JSON-escaped form.
  for (const auto& l : lines_) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("auth-token"), std::string::npos) << l;
  }
}

TEST_F(PanelTest, TheProviderMakesANewClientForEveryConfiguration) {
  // The holder is shared by the whole process. It is cleared at the start so that a configuration
  // published by another test is not picked up, and at the end so that this one is not left
  // behind.
  ServiceConfigHolder::instance().clear();
  state::ProviderContainer container(
      {panelNetworkProvider.overrideWithState(PanelNetwork{&http_, &clock_, &logger_})});
  const auto first = container.read(panelApiProvider);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hosts(), panelHostsOf(defaultServiceConfig()));
  ServiceConfig next = defaultServiceConfig();
  next.apiBaseUrl = "https://a.test";
  // The first host repeats apiBaseUrl and the second ends in a slash. The client must list each
  // host once and without the slash, giving two hosts and not three.
  next.apiHosts = {"https://a.test", "https://b.test/"};
  publishServiceConfig(next);
  const auto second = container.read(panelApiProvider);
  ASSERT_TRUE(second);
  // Compares the pointers. first still holds the old client, so the new one cannot have been given
  // the same address.
  EXPECT_NE(first, second);
  EXPECT_EQ(second->hosts(), (std::vector<std::string>{"https://a.test", "https://b.test"}));
  // Publishing an equal configuration must keep the same client object, since what was set on a
  // client, such as its auth value, belongs to that object.
  publishServiceConfig(next);
  EXPECT_EQ(container.read(panelApiProvider), second);
  ServiceConfigHolder::instance().clear();
  EXPECT_EQ(container.read(serviceConfigProvider), defaultServiceConfig());
}

TEST_F(PanelTest, DataProvidersAskThePanelOnlyWhenSignedIn) {
  FakePanel panel;
  panel.route("GET", "/api/v1/user/getActiveSession", ok(R"([{"id":"s1"}])"));
  ServiceConfig config = defaultServiceConfig();
  config.apiBaseUrl = panel.base();
  publishServiceConfig(config);
  PanelState signedOut;
  signedOut.configured = true;
  state::ProviderContainer container({panelNetworkProvider.overrideWithState(PanelNetwork{&http_, &clock_, &logger_}),
                                      panelSessionProvider.overrideWithState(state::AsyncValue<PanelState>::data(signedOut))});
  // The subscription is held while the test polls. Its callback does nothing because the value is
  // read through the lambda below.
  auto sub = container.listen<state::AsyncValue<std::vector<LoginDevice>>>(
      loginDevicesProvider, [](const auto&, const auto&) {});
  auto value = [&] { return container.read(loginDevicesProvider); };
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return value().hasData(); }));
  // Signed out is a normal state with an empty list as its data, not an error, and it is reached
  // without any request.
  EXPECT_TRUE(value().value()->empty());
  EXPECT_TRUE(panel.log().empty());

  PanelState signedIn = signedOut;
  signedIn.authenticated = true;
  // The session puts the auth value on the client before it reports the sign-in.
  container.read(panelApiProvider)->setAuthValue(kAuth);
  container.notifier(panelSessionProvider)->setValue(signedIn);
  // hasData alone would be true at once, because the signed-out empty list is data too. Waiting
  // for a list that is not empty makes sure the new answer has arrived.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return value().hasData() && !value().value()->empty(); }));
  EXPECT_EQ(*value().value(), (std::vector<LoginDevice>{{"s1"}}));
  EXPECT_EQ(panel.count("GET", "/api/v1/user/getActiveSession"), 1u);
  ServiceConfigHolder::instance().clear();
}

// A failed panel call is asked again by the container itself, 200 ms later on the application clock.
TEST_F(PanelTest, AFailedDataProviderIsAskedAgainAfterItsRetryWait) {
  FakePanel panel;
  PanelRoute route = ok("{}");
  // One status for each request in turn: the first gets 502, the second 200.
  route.statuses = {502, 200};
  panel.route("GET", "/api/v1/user/getStat", route);
  ServiceConfig config = defaultServiceConfig();
  config.apiBaseUrl = panel.base();
  publishServiceConfig(config);
  // Set before the container exists, so that the retry wait is measured on the clock this test
  // moves by hand.
  state::setAppClock(&clock_);
  PanelState signedIn;
  signedIn.configured = true;
  signedIn.authenticated = true;
  {
    state::ProviderContainer container(
        {panelNetworkProvider.overrideWithState(PanelNetwork{&http_, &clock_, &logger_}),
         panelSessionProvider.overrideWithState(state::AsyncValue<PanelState>::data(signedIn))});
    container.read(panelApiProvider)->setAuthValue(kAuth);
    auto sub = container.listen<state::AsyncValue<PanelStats>>(panelStatsProvider, [](const auto&, const auto&) {});
    auto value = [&] { return container.read(panelStatsProvider); };
    ASSERT_TRUE(tarvolen::testing::waitFor([&] { return value().hasError(); }));
    // The error is kept as an exception pointer, so rethrowing it is how its type is checked.
    // Another type ends in the last handler as a test failure.
    try {
      std::rethrow_exception(value().error());
    } catch (const PanelApiError& e) {
      EXPECT_EQ(e.statusCode(), std::optional<int>(502));
    } catch (...) {
      ADD_FAILURE() << "not a panel error";
    }
    // 199 ms and then 1 ms more pin the wait to exactly 200 ms: at 199 the count must still be 1,
    // and at 200 the second request goes out.
    clock_.advance(std::chrono::milliseconds(199));
    // Lets pending work run first, so that a retry sent too early would show in the count.
    settle();
    EXPECT_EQ(panel.count("GET", "/api/v1/user/getStat"), 1u);
    clock_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(tarvolen::testing::waitFor([&] { return value().hasData(); }));
    EXPECT_EQ(panel.count("GET", "/api/v1/user/getStat"), 2u);
  }
  // The inner block has already destroyed the container, so no retry can still be waiting on the
  // clock when it is taken away.
  state::setAppClock(nullptr);
  ServiceConfigHolder::instance().clear();
}

// Run by ctest with the start-up variable set (see CMakeLists.txt): a remote http base gives no panel, a
// loopback one is the panel.
TEST(BuiltInApiBase, TheStartUpVariableNamesThePanel) {
  const char* expected = std::getenv("TARVOLEN_EXPECT_API_BASE");
  // Only an unset variable skips the test. One that is set but empty goes on, since that is how a
  // refused base is expected.
  if (!expected || !std::getenv(kPanelApiBaseVariable)) GTEST_SKIP() << "run with the variable set";
  const ServiceConfig c = defaultServiceConfig();
  EXPECT_EQ(c.apiBaseUrl, expected);
  // Ties the two results together: a base that was taken must also pass the validity check, and an
  // empty one must not.
  EXPECT_EQ(hasValidApiBaseUrl(c), !std::string(expected).empty());
}

}  // namespace
}  // namespace tarvolen::account::testing
