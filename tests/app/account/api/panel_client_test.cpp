// The panel client against stand-in panels: the probe round, freshness, failover and every error shape.
#include <gtest/gtest.h>

#include "tests/app/account/api/panel_test_support.h"
#include "tests/support/ports.h"

namespace tarvolen::account::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInfo = "/api/v1/user/info";

TEST_F(PanelTest, OneHostIsNeverProbedAndAFailureIsNotRetried) {
  FakePanel panel;
  panel.route("GET", kInfo, answerWith(502, R"({"message":"bad gateway"})"));
  // The configured host ends in a slash, yet the request must still be counted under exactly
  // kInfo, so joining host and path may not double the slash.
  auto c = client({panel.base() + "/"});
  auto r = start(c->sendPanelRequest("GET", kInfo));
  ASSERT_TRUE(finish(r));
  EXPECT_EQ(panelErrorCode(r->panelError()), "HTTP_502");
  // With a single host there is nothing to choose between, so the request goes out without a probe
  // round first.
  EXPECT_EQ(panel.count("GET", kProbePath), 0u);
  EXPECT_EQ(panel.count("GET", kInfo), 1u);
  EXPECT_EQ(failureLines(), (std::vector<std::string>{
                                "Panel API request failed method=GET code=HTTP_502 systemCode=none attempt=1/1 "
                                "failover=false"}));
}

TEST_F(PanelTest, TheFirstHostToAnswerItsProbeWinsAndStaysPreferredFor180Seconds) {
  FakePanel a, b, cc;
  // B answers its probe a little later, so that all three probes are seen to be out at once.
  PanelRoute bProbe = ok();
  bProbe.delay = 300ms;
  a.route("GET", kProbePath, stalled());
  b.route("GET", kProbePath, bProbe);
  cc.route("GET", kProbePath, stalled());
  for (auto* p : {&a, &b, &cc}) p->route("GET", kInfo, ok(R"({"email":"x"})"));
  auto c = client({a.base(), b.base(), cc.base()});

  auto first = start(c->sendPanelRequest("GET", kInfo));
  // Waiting for all three probes before finishing shows that they run side by side: asked in turn,
  // the stalled A would hold the others back.
  ASSERT_TRUE(tarvolen::testing::requestsArrive(a, kProbePath, 1));
  ASSERT_TRUE(tarvolen::testing::requestsArrive(cc, kProbePath, 1));
  ASSERT_TRUE(tarvolen::testing::requestsArrive(b, kProbePath, 1));
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(first->value) << first->panelError().message();
  EXPECT_EQ(*first->value, boost::json::parse(R"({"email":"x"})"));
  EXPECT_EQ(c->preferredHost(), b.base());
  EXPECT_EQ(b.count("GET", kInfo), 1u);
  EXPECT_EQ(a.count("GET", kInfo) + cc.count("GET", kInfo), 0u);
  // The losers' probes were cancelled: their connections went away unanswered.
  EXPECT_TRUE(tarvolen::testing::waitFor([&] { return a.log().front().clientClosed && cc.log().front().clientClosed; }));

  // At 179 s the choice is one second short of going stale, so this request goes straight to B and
  // the probe total stays at the three of the first round.
  clock_.advance(179s);
  auto fresh = start(c->sendPanelRequest("GET", kInfo));
  ASSERT_TRUE(finish(fresh));
  EXPECT_EQ(a.count("GET", kProbePath) + b.count("GET", kProbePath) + cc.count("GET", kProbePath), 3u);
  EXPECT_EQ(b.count("GET", kInfo), 2u);

  // Answered at 179 s: fresh until 359 s.
  clock_.advance(179s);
  // The clock stands at 358 s, 179 s after B's last answer. One more second makes the age exactly
  // 180 s, which already counts as stale.
  EXPECT_TRUE(c->isPreferredHostFresh());
  clock_.advance(1s);
  EXPECT_FALSE(c->isPreferredHostFresh());
  auto again = start(c->sendPanelRequest("GET", kInfo));
  ASSERT_TRUE(tarvolen::testing::requestsArrive(b, kProbePath, 2));
  ASSERT_TRUE(finish(again));
  // A stale choice starts a full round: the hosts that lost the first time are asked again, not
  // just the one that was preferred.
  EXPECT_EQ(a.count("GET", kProbePath), 2u);
  EXPECT_EQ(cc.count("GET", kProbePath), 2u);
}

TEST_F(PanelTest, WhenNoProbeSucceedsTheRequestGoesInConfiguredOrder) {
  FakePanel a, b, cc;
  // Three different ways to fail a probe: silence, an error status, and a 200 whose body reports a
  // failure. The last shows that the status alone does not make a winner.
  a.route("GET", kProbePath, stalled());
  b.route("GET", kProbePath, answerWith(500, "{}"));
  cc.route("GET", kProbePath, answerWith(200, R"({"status":"fail"})"));
  for (auto* p : {&a, &b, &cc}) p->route("GET", kInfo, ok());
  auto c = client({a.base(), b.base(), cc.base()});
  auto r = start(c->sendPanelRequest("GET", kInfo));
  ASSERT_TRUE(arrived(a, kProbePath));
  ASSERT_TRUE(arrived(b, kProbePath));
  ASSERT_TRUE(arrived(cc, kProbePath));
  settle();
  // B and C have already failed, but A's probe is still out, so the request is held: the fallback
  // to configured order waits for the last probe to end.
  EXPECT_FALSE(r->done);
  // A's probe gives up after 6 s.
  clock_.advance(5999ms);
  settle();
  EXPECT_FALSE(r->done);
  clock_.advance(1ms);
  ASSERT_TRUE(finish(r));
  EXPECT_TRUE(r->value);
  // A gets the request although its own probe timed out, because it stands first in the configured
  // list.
  EXPECT_EQ(a.count("GET", kInfo), 1u);
  EXPECT_EQ(b.count("GET", kInfo) + cc.count("GET", kInfo), 0u);
  // Failed probes leave no line in the log of failed requests.
  EXPECT_TRUE(failureLines().empty());
}

// Two hosts, A preferred by its probe.
class FailoverTest : public PanelTest {
 protected:
  // A wins the probe round and B never answers one, so in these tests a real request can reach B
  // only by failover.
  void SetUp() override {
    PanelTest::SetUp();
    a.route("GET", kProbePath, ok());
    b.route("GET", kProbePath, stalled());
    c = client({a.base(), b.base()});
  }
  // Declared before the client, so that on destruction the fixture lets go of its client reference
  // while both panels still exist.
  FakePanel a, b;
  std::shared_ptr<PanelApiClient> c;
};

TEST_F(FailoverTest, AReceiveTimeOutMovesToTheNextHostAndIsLoggedPerAttempt) {
  a.route("GET", kInfo, stalled());
  b.route("GET", kInfo, stalled());
  auto r = start(c->sendPanelRequest("GET", kInfo));
  ASSERT_TRUE(arrived(a, kInfo));
  clock_.advance(29s);
  settle();
  // One second before the 30 s receive time-out the request must still be waiting on A alone.
  EXPECT_EQ(b.count("GET", kInfo), 0u);
  clock_.advance(1s);
  ASSERT_TRUE(arrived(b, kInfo));
  // The time-out clears the preference at once, and B does not take it over merely by being tried:
  // it has not answered yet.
  EXPECT_EQ(c->preferredHost(), std::nullopt);
  // The second attempt gets a full 30 s of its own; the time already spent on A is not taken off.
  clock_.advance(30s);
  ASSERT_TRUE(finish(r));
  const PanelApiError e = r->panelError();
  EXPECT_EQ(e.kind(), PanelApiFailureType::receiveTimeout);
  EXPECT_EQ(e.message(), "Backend API request timed out");
  EXPECT_EQ(failureLines(),
            (std::vector<std::string>{
                "Panel API request failed method=GET code=NET_RECEIVE_TIMEOUT systemCode=none attempt=1/2 failover=true",
                "Panel API request failed method=GET code=NET_RECEIVE_TIMEOUT systemCode=none attempt=2/2 "
                "failover=false"}));
}

// Failover depends on both the failure and the request. Plain reads move on after a 502 or 404 but
// not after a 403. Saving an order, resetting security (though a GET) and signing up stay with the
// first host, since it may have acted before the failure and a repeat could act twice. Signing in
// may be repeated after a receive time-out.
TEST_F(FailoverTest, WhichFailuresMoveToTheSecondHost) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    PanelRoute first;
    bool waitReceive;  // let the first host's receive time-out pass
    bool secondHit;
    // Left null in the rows where the second host answers, as there is then no error to compare.
    const char* code;  // of the failure when the second host is not asked
  } cases[] = {
      {"GET 502", "GET", "/api/v1/user/getStat", answerWith(502, "{}"), false, true, nullptr},
      {"GET 404", "GET", "/api/v1/user/getStat2", answerWith(404, "{}"), false, true, nullptr},
      {"GET 403", "GET", "/api/v1/user/getStat3", answerWith(403, R"({"message":"no"})"), false, false, "HTTP_403"},
      {"order save 502", "POST", "/api/v1/user/order/save", answerWith(502, "{}"), false, false, "HTTP_502"},
      {"order save closed", "POST", "/api/v1/user/order/save2", closing(), false, false, "API_UNKNOWN"},
      {"reset security", "GET", "/api/v1/user/resetSecurity", answerWith(503, "{}"), false, false, "HTTP_503"},
      {"sign-in receive time-out", "POST", "/api/v1/passport/auth/login", stalled(), true, true, nullptr},
      {"sign-up receive time-out", "POST", "/api/v1/passport/auth/register", stalled(), true, false,
       "NET_RECEIVE_TIMEOUT"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new client each time: a second host that answered would be preferred from then on.
    c = client({a.base(), b.base()});
    a.route(k.method, k.path, k.first);
    // The payload names its sender, so the value check below proves that the answer came from B.
    b.route(k.method, k.path, ok(R"("second")"));
    const auto before = b.count(k.method, k.path);
    std::optional<boost::json::object> body;
    if (std::string(k.method) == "POST") body = boost::json::object{{"email", "e"}};
    auto r = start(c->sendPanelRequest(k.method, k.path, std::nullopt, body));
    if (k.waitReceive) {
      // The request must be with A before the clock moves, or the 30 s would not count towards its
      // receive time-out.
      ASSERT_TRUE(arrived(a, k.path));
      clock_.advance(30s);
    }
    ASSERT_TRUE(finish(r));
    EXPECT_EQ(b.count(k.method, k.path) - before, k.secondHit ? 1u : 0u);
    if (k.secondHit) {
      ASSERT_TRUE(r->value);
      EXPECT_EQ(*r->value, boost::json::value("second"));
    } else {
      EXPECT_EQ(panelErrorCode(r->panelError()), k.code);
    }
  }
}

TEST_F(PanelTest, ErrorShapesOverRealSockets) {
  // Each call builds a client with one host, so neither probing nor failover can blur the error
  // under test. The check inside is an EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  const auto one = [this](const std::string& host, const std::string& path, bool authenticated = false) {
    auto c = client({host});
    auto r = start(c->sendPanelRequest("GET", path, std::nullopt, std::nullopt, authenticated));
    EXPECT_TRUE(finish(r));
    return r;
  };
  // Nothing listens: refused, with the system's number.
  const int closedPort = ::testsupport::lowFreePort();
  auto refused = one("http://127.0.0.1:" + std::to_string(closedPort), kInfo)->panelError();
  EXPECT_EQ(refused.kind(), PanelApiFailureType::connection);
  // 111 is ECONNREFUSED on Linux; the number is passed on to the user as OS_111.
  EXPECT_EQ(refused.systemCode(), 111);
  EXPECT_TRUE(panelErrorText(refused).startsWith("Error code: NET_CONNECTION / OS_111\n"));

  // A certificate from a CA nobody trusts.
  TestCa::instance();
  auto otherRoot = ::testsupport::MakeCert("other root", nullptr, true, -1, 30);
  auto otherLeaf = ::testsupport::MakeCert("127.0.0.1", &otherRoot, false, -1, 30, "IP:127.0.0.1");
  FakePanel untrusted(otherLeaf.CertPEM(), otherLeaf.KeyPEM());
  untrusted.route("GET", kInfo, ok());
  auto cert = one("https://127.0.0.1:" + std::to_string(untrusted.port()), kInfo)->panelError();
  EXPECT_EQ(cert.kind(), PanelApiFailureType::certificate);
  EXPECT_EQ(panelErrorCode(cert), "NET_CERTIFICATE");

  FakePanel panel;
  panel.route("GET", "/html", answerWith(500, "<html><body>oops</body></html>", "text/html"));
  auto html = one(panel.base(), "/html")->panelError();
  EXPECT_EQ(html.message(), "Backend API request failed");
  EXPECT_EQ(html.statusCode(), 500);
  // The panel did answer, so there is a status but no failure kind, and an HTML body yields no
  // code. The caller gets a general message instead of the markup.
  EXPECT_FALSE(html.kind());
  EXPECT_FALSE(html.code());
  // Skips the first line, which carries the error code, and compares the rest.
  EXPECT_EQ(panelErrorText(html).section(u'\n', 1),
            QString::fromUtf8("The server could not complete the request. Check your login details or contact the "
                              "administrator."));

  panel.route("GET", "/invalid",
              answerWith(422, R"({"message":"The given data was invalid.","errors":{"email":["Mail at mail.example.com is taken","x"]}})"));
  auto invalid = one(panel.base(), "/invalid")->panelError();
  // The first entry under errors is more exact than the top-level message and takes its place.
  EXPECT_EQ(invalid.message(), "Mail at mail.example.com is taken");
  // The text for the user masks the host name, while message() above still holds it in full.
  EXPECT_EQ(panelErrorText(invalid), "Error code: HTTP_422\nMail at *** is taken");

  // Requests above may have logged failures, so the count is taken here; the two 200 answers that
  // follow must add nothing to it.
  const auto before = failureLines().size();
  panel.route("GET", "/refusal", answerWith(200, R"({"status":"fail","message":"Plan sold out","code":null})"));
  auto refusal = one(panel.base(), "/refusal")->panelError();
  EXPECT_EQ(refusal.message(), "Plan sold out");
  EXPECT_EQ(refusal.statusCode(), 200);
  EXPECT_FALSE(refusal.kind());
  // The body's code is null, so a 200 that reports a failure falls back to API_REJECTED.
  EXPECT_EQ(panelErrorCode(refusal), "API_REJECTED");

  panel.route("GET", "/text", answerWith(200, "hello", "text/plain"));
  auto text = one(panel.base(), "/text")->panelError();
  EXPECT_EQ(text.message(), "Backend API returned an invalid response");
  EXPECT_EQ(text.kind(), PanelApiFailureType::invalidResponse);
  // Answers are never logged as failed attempts.
  EXPECT_EQ(failureLines().size(), before);

  // Both failures below are decided inside the client: the panel's log must not grow, even though
  // the second one carries status 401 as if a server had sent it.
  const auto sent = panel.log().size();
  auto none = one("", kInfo)->panelError();
  EXPECT_EQ(none.message(), "Backend API host is not configured");
  EXPECT_EQ(none.kind(), PanelApiFailureType::notConfigured);
  auto unsigned_ = one(panel.base(), kInfo, true)->panelError();
  EXPECT_EQ(unsigned_.message(), "Missing Xboard authentication data");
  EXPECT_EQ(unsigned_.statusCode(), 401);
  EXPECT_EQ(panel.log().size(), sent);
}

// An answer past the cap is refused with one clear error, before the rest of it is buffered; one under it is read.
TEST_F(PanelTest, AnAnswerPastTheCapIsRefused) {
  FakePanel panel;
  // 9 MiB is 9,437,184 bytes, above the cap of 8 MiB (8,388,608). The 7 MiB answer below stays
  // under it with its envelope included.
  const std::string big(9 << 20, 'x');
  panel.route("GET", "/big", answerWith(200, FakePanel::success("\"" + big + "\"")));
  panel.route("GET", "/near", answerWith(200, FakePanel::success("\"" + std::string(7 << 20, 'y') + "\"")));
  // The same answer without a length: refused by what has come.
  PanelRoute unannounced = answerWith(200, FakePanel::success("\"" + big + "\""));
  unannounced.chunked = true;
  panel.route("GET", "/big-chunked", unannounced);
  auto c = client({panel.base()});
  for (const char* path : {"/big", "/big-chunked"}) {
    auto refused = start(c->sendPanelRequest("GET", path, std::nullopt, std::nullopt, false));
    ASSERT_TRUE(finish(refused, std::chrono::seconds(30))) << path;
    EXPECT_EQ(refused->panelError().message(), "The answer is larger than 8 MiB") << path;
    EXPECT_EQ(panelErrorCode(refused->panelError()), "API_INVALID_RESPONSE") << path;
  }
  // The same client is used again, so a refused answer must not spoil the requests after it.
  auto read = start(c->sendPanelRequest("GET", "/near", std::nullopt, std::nullopt, false));
  ASSERT_TRUE(finish(read, std::chrono::seconds(30)));
  EXPECT_FALSE(read->error);
  EXPECT_TRUE(read->value.has_value());
}

TEST_F(PanelTest, AnAnswerRenewsThePreferredHostAndAStaleOneIsProbedAgain) {
  FakePanel a, b;
  a.route("GET", kProbePath, ok());
  b.route("GET", kProbePath, stalled());
  a.route("GET", kInfo, answerWith(200, R"({"status":"fail"})"));
  auto c = client({a.base(), b.base()});
  auto r = start(c->sendPanelRequest("GET", kInfo));
  ASSERT_TRUE(finish(r));
  // A refusal is an answer: the host stays preferred and fresh.
  EXPECT_EQ(c->preferredHost(), a.base());
  clock_.advance(100s);
  auto r2 = start(c->sendPanelRequest("GET", kInfo));
  ASSERT_TRUE(finish(r2));
  clock_.advance(170s);
  // The clock is at 270 s, far past 180 s from the first answer. The host is still fresh only
  // because the answer at 100 s renewed it, which makes its age 170 s.
  EXPECT_TRUE(c->isPreferredHostFresh());
  EXPECT_EQ(a.count("GET", kProbePath), 1u);
  // Unwrapped answers come back whole.
  auto raw = start(c->sendPanelRequest("GET", kInfo, std::nullopt, std::nullopt, false, false));
  ASSERT_TRUE(finish(raw));
  ASSERT_TRUE(raw->value);
  // The same body was an error when unwrapped; with the last argument false the client hands over
  // the envelope without judging its status.
  EXPECT_EQ(*raw->value, boost::json::parse(R"({"status":"fail"})"));
}

TEST_F(PanelTest, ConcurrentRequestsShareOneProbe) {
  FakePanel a, b;
  PanelRoute slow = ok();
  // The delay keeps the first request's probe round open while the second request starts, so the
  // second has a running round to join.
  slow.delay = 200ms;
  a.route("GET", kProbePath, slow);
  b.route("GET", kProbePath, stalled());
  a.route("GET", kInfo, ok());
  auto c = client({a.base(), b.base()});
  auto r1 = start(c->sendPanelRequest("GET", kInfo));
  auto r2 = start(c->sendPanelRequest("GET", kInfo));
  ASSERT_TRUE(finish(r1));
  ASSERT_TRUE(finish(r2));
  EXPECT_TRUE(r1->value && r2->value);
  EXPECT_EQ(a.count("GET", kProbePath), 1u);
  EXPECT_EQ(b.count("GET", kProbePath), 1u);
  // Only the probe is shared: each caller still sends its own request to the winner.
  EXPECT_EQ(a.count("GET", kInfo), 2u);
}

}  // namespace
}  // namespace tarvolen::account::testing
