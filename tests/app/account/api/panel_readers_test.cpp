// The lenient readers, the error classification and texts, the HTML flattening and the configuration checks.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <QtGlobal>

#include "app/account/api/html_text.h"
#include "app/account/api/panel_api_client.h"
#include "app/account/api/panel_endpoints.h"
#include "app/account/api/panel_error.h"
#include "app/account/api/panel_json.h"
#include "app/account/session/service_config_checks.h"
#include "app/l10n/messages.h"

namespace tarvolen::account {
namespace {

using boost::json::parse;
using boost::json::value;

// Checks the panel API's helper functions by passing them literal JSON, text or hand-built
// transport failures and comparing what they return, so no test here needs a panel or an event
// loop. The JSON readers and record parsers come first, then HTML flattening, then errors and
// failover, and last the service configuration. fail and cause build the failure records that the
// error and failover tables classify, so a row states only the fields that matter to it. The
// process-wide state touched is the localisation, reset before user texts are compared, and one
// environment variable, removed before the configuration defaults are read.
HttpFailure fail(HttpFailureType type, std::optional<HttpResponse> response = std::nullopt,
                 std::optional<FailureCause> cause = std::nullopt, std::optional<std::string> message = std::nullopt) {
  return HttpFailure{type, std::move(response), std::move(cause), std::move(message)};
}
// osMessage and osCode are kept apart from message because they are used separately: the
// certificate row carries its marker in osMessage while message only says handshake, and a
// socket's osCode comes back as systemCode.
FailureCause cause(FailureCause::Kind kind, std::string message, std::string osMessage = "",
                   std::optional<int> osCode = std::nullopt) {
  return FailureCause{kind, std::move(message), std::move(osMessage), osCode};
}

// JSON numbers are rounded with halves away from zero (12.5 gives 13, -12.5 gives -13), while
// numeric texts are cut towards zero ("12.9" gives 12, "-7.9" gives -7). Hexadecimal texts may
// carry a sign. Non-finite or out-of-range values, booleans, null and arrays give the fallback.
TEST(PanelJson, CoerceIntTable) {
  struct Case {
    const char* json;
    // Each row that must fail has its own negative fallback, from -1 to -9, so neither a plain 0
    // nor a wrongly parsed number can pass for it.
    std::int64_t fallback;
    // The largest 64-bit signed value must come back exactly. A detour through double would round
    // 9223372036854775807 up to 2^63, which no longer fits.
    std::int64_t want;
  } cases[] = {
      {R"("12.9")", 0, 12},       {"12.5", 0, 13},          {"-12.5", 0, -13},        {R"(" 7 ")", 0, 7},
      {R"("abc")", -1, -1},       {R"("0x1F")", 0, 31},     {R"("-0x10")", 0, -16},   {"1e300", -2, -2},
      {R"("1e300")", -3, -3},     {R"("Infinity")", -4, -4}, {"18446744073709551615", -5, -5},
      {R"("99999999999999999999")", -6, -6},                 {"9223372036854775807", 0, 9223372036854775807},
      {"true", -7, -7},           {"null", -8, -8},         {"[1]", -9, -9},          {R"("-7.9")", 0, -7},
  };
  for (const auto& c : cases) EXPECT_EQ(coerceInt(parse(c.json), c.fallback), c.want) << c.json;
}

// Unrecognised text gives the fallback. The words true and false match in any letter case but are
// not trimmed, so " true" with its leading blank is not recognised and ends up false.
TEST(PanelJson, CoerceBoolAndDouble) {
  EXPECT_TRUE(coerceBool(parse(R"("TRUE")")));
  EXPECT_TRUE(coerceBool(parse("2")));
  // The fallback is true here, so a false result can only come from reading the text itself.
  EXPECT_FALSE(coerceBool(parse(R"("False")"), true));
  EXPECT_FALSE(coerceBool(parse(R"("0")"), true));
  EXPECT_TRUE(coerceBool(parse(R"("yes")"), true));
  EXPECT_FALSE(coerceBool(parse(R"(" true")")));
  EXPECT_DOUBLE_EQ(coerceDouble(parse(R"("2.5")")), 2.5);
  EXPECT_DOUBLE_EQ(coerceDouble(parse("3")), 3.0);
  EXPECT_DOUBLE_EQ(coerceDouble(parse(R"("x")"), 9.0), 9.0);
}

// Size decides the unit of a number: 1700000000 is taken as seconds and 1700000000000 as
// milliseconds, and both name the same instant. Zero, negative and unrepresentably large numbers
// give no date, as does text that is neither a number nor a date.
TEST(PanelJson, CoerceDateTimeReadsSecondsMillisecondsAndIsoTexts) {
  const auto s = coerceDateTime(parse("1700000000"));
  const auto ms = coerceDateTime(parse("1700000000000"));
  // Both optionals are dereferenced below, so the test has to stop here if either is empty.
  ASSERT_TRUE(s && ms);
  EXPECT_EQ(*s, *ms);
  EXPECT_EQ(s->toSecsSinceEpoch(), 1700000000);
  EXPECT_EQ(*coerceDateTime(parse(R"("1700000000")")), *s);
  EXPECT_FALSE(coerceDateTime(parse("0")));
  EXPECT_FALSE(coerceDateTime(parse("-5")));
  EXPECT_FALSE(coerceDateTime(parse("1e300")));
  EXPECT_FALSE(coerceDateTime(parse(R"("soon")")));
  const auto zoned = coerceDateTime(parse(R"("2024-03-01T10:00:00Z")"));
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->toUTC(), QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC));
  // A text with a zone keeps its instant but is handed out in local time, so callers can display
  // it without converting.
  EXPECT_EQ(zoned->timeSpec(), Qt::LocalTime);
  const auto blank = coerceDateTime(parse(R"("2024-03-01 10:00:00")"));
  ASSERT_TRUE(blank);
  // Without a zone the text is taken as local time, and a blank may stand in place of the T.
  EXPECT_EQ(*blank, QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::LocalTime));
  const auto dateOnly = coerceDateTime(parse(R"("2024-03-01")"));
  ASSERT_TRUE(dateOnly);
  EXPECT_EQ(dateOnly->date(), QDate(2024, 3, 1));
}

// Texts come back without quotes, null becomes empty and other values keep their JSON spelling.
TEST(PanelJson, TextFormAndBodyDecoding) {
  EXPECT_EQ(textOf(parse("12")), "12");
  EXPECT_EQ(textOf(parse("null")), "");
  EXPECT_EQ(textOf(parse(R"("a")")), "a");
  EXPECT_EQ(textOf(parse("true")), "true");
  // A body that arrived as text is parsed as JSON, a page of HTML gives no value, and a body that
  // is already JSON passes through unchanged.
  EXPECT_TRUE(decodePanelBody(value("{\"a\":1}"))->is_object());
  EXPECT_FALSE(decodePanelBody(value("<html>")));
  EXPECT_EQ(*decodePanelBody(parse("[1]")), parse("[1]"));
}

// The plan's own price keys are taken as they are, while amounts under prices are multiplied by
// 100: two_yearly 9.99 becomes 999 and reset_traffic "1.5" becomes 150. The monthly alias would
// give 2000, but month_price is present, so 1000 stays.
TEST(PlanRecord, OwnKeysWinAliasesAreUnitsAndBadPricesAreSkipped) {
  const auto plan = planFromJson(parse(R"({
    "id": "7", "name": "Pro", "content": "<p>x</p>", "transfer_enable": 100, "speed_limit": null, "device_limit": 3,
    "month_price": 1000, "quarter_price": null, "half_year_price": -1, "year_price": "2500.5", "onetime_price": 0,
    "prices": {"monthly": 20, "quarterly": 5, "two_yearly": 9.99, "three_yearly": "x", "reset_traffic": "1.5"}
  })").as_object());
  EXPECT_EQ(plan.id, 7);
  EXPECT_EQ(plan.name, "Pro");
  EXPECT_EQ(plan.transferEnable, 100);
  // A null limit stays empty instead of turning into 0, so a plan without a limit can be told from
  // one limited to zero.
  EXPECT_FALSE(plan.speedLimit);
  EXPECT_EQ(plan.deviceLimit, 3);
  // A plan that says nothing about sell counts as sold.
  EXPECT_TRUE(plan.sell);
  // quarter: own key null wins over the alias; half year negative; three years unparsable.
  const std::vector<PlanPrice> want{{"month_price", 1000, 1, ""},
                                    {"year_price", 2501, 1, ""},
                                    {"two_year_price", 999, 1, ""},
                                    {"onetime_price", 0, 1, ""},
                                    {"reset_price", 150, 1, ""}};
  // The comparison includes the order, which is by period and not by place in the JSON:
  // two_year_price comes from the nested object yet stands before onetime_price. A price of 0 is
  // kept, and the text "2500.5" rounds to 2501, unlike coerceInt, which cuts texts.
  EXPECT_EQ(plan.prices, want);
  EXPECT_FALSE(planFromJson(parse(R"({"sell": 0})").as_object()).sell);
  EXPECT_FALSE(planFromJson(parse(R"({"sell": "false"})").as_object()).sell);
  // An amount too large for an integer drops that price instead of storing a clamped or wrapped
  // one.
  EXPECT_TRUE(planFromJson(parse(R"({"month_price": 1e300})").as_object()).prices.empty());
}

// Domains are split at commas, semicolons and blanks, lose their leading @ signs and are
// lowercased before duplicates are dropped, so "@Gmail.com" and "gmail.com" leave one entry. A
// name needs a dot, no empty label and no hyphen at a label's edge.
TEST(PanelRecords, DomainListsSubscriptionsAndTokens) {
  EXPECT_EQ(parseDomainList(value("@Gmail.com, qq.com;;  @@OUTLOOK.com gmail.com localhost -bad.com a..b x.y")),
            (std::vector<std::string>{"gmail.com", "qq.com", "outlook.com", "x.y"}));
  // In an array each text is cleaned in the same way, and an entry that is not text is skipped
  // without losing the others.
  EXPECT_EQ(parseDomainList(parse(R"([" @Mail.RU ", 5, "foo.bar-"])")), (std::vector<std::string>{"mail.ru"}));
  EXPECT_TRUE(parseDomainList(parse("5")).empty());

  const auto s = panelSubscriptionFromJson(parse(R"({"u": 1, "d": "2", "transfer_enable": 3, "plan": {}})"));
  // An empty plan object counts as no plan, so the page does not get a plan made up of defaults.
  EXPECT_FALSE(s.plan);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.download, 2);
  EXPECT_FALSE(panelSubscriptionFromJson(parse(R"({"banned": 1})")).enabled);

  EXPECT_EQ(authTokenFromJson(parse(R"({"auth_data": "Bearer x", "token": "t"})")).authData, "Bearer x");
  // A missing or empty token and one holding CR, LF or NUL are refused alike. A line break inside
  // a header value would end that header and begin another.
  for (const char* bad : {R"({})", R"({"auth_data": ""})", R"({"auth_data": "a\r\nX-Evil: 1"})",
                          R"({"auth_data": "a\u0000"})", R"({"auth_data": "a\nb"})"}) {
    try {
      authTokenFromJson(parse(bad));
      // Reached only if nothing was thrown. Another exception type is not caught below and fails
      // the test through gtest.
      ADD_FAILURE() << bad;
    } catch (const PanelApiError& e) {
      EXPECT_EQ(e.message(), "Xboard returned an empty login token") << bad;
      EXPECT_EQ(e.kind(), PanelApiFailureType::invalidResponse);
    }
  }
}

// Tags are removed before entities are decoded, which is why an escaped "&lt;b&gt;" survives as
// the visible text <b>. The entity order matters too: "&amp;lt;" turns into "&lt;" and then "<",
// whereas nbsp is handled before amp, so "&amp;nbsp;" stays "&nbsp;".
TEST(HtmlText, FlattensAsPanelsWriteIt) {
  // Numeric entities beyond U+10FFFF, in the surrogate range or too long to parse vanish, leaving
  // just the x between them. Comments, styles and scripts go together with their content, across
  // line breaks and in any letter case.
  struct Case {
    const char* in;
    // Runs of blanks shrink to one, blank lines disappear and the ends are trimmed. The link row
    // guards against matching li by prefix, which would put a bullet before the text.
    const char* want;
  } cases[] = {
      {"<p>Hello&nbsp;<b>world</b></p><ul><li>one</li><li class=\"x\">two</li></ul>",
       "Hello world\n\u2022 one\n\u2022 two"},
      {"&amp;lt;", "<"},
      {"&amp;nbsp;", "&nbsp;"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"&#65;&#x41;&#X41;", "AAA"},
      {"&#x110000;x&#xD800;&#99999999999999999999999;", "x"},
      {"a<!-- hidden\n -->b<style type=x>p{}</STYLE >c<SCRIPT>x()</script>d", "abcd"},
      {"one<br>two<BR />three</div>four</H2>five", "one\ntwo\nthree\nfour\nfive"},
      {"  a \t\t b  \r\n\r\n \t \n c", "a b\nc"},
      {"<link rel=x>text", "text"},
      {"&QUOT;&#39;&apos;&GT;", "\"''>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(htmlToPlainText(QString::fromUtf8(c.in)), QString::fromUtf8(c.want)) << c.in;
}

// An answer with an error status has a status and no kind, so its diagnostic comes from the
// status, as in HTTP_500. Failures without an answer have a kind and, unless cancelled, the
// connection-failed code.
TEST(PanelErrors, FromTransportTable) {
  using T = HttpFailureType;
  using K = PanelApiFailureType;
  const auto socket = [](int code) { return cause(FailureCause::Kind::socket, "refused", "", code); };
  struct Case {
    const char* name;
    HttpFailure failure;
    // In the first 422 row the errors object wins over message, and the first entry of its first
    // field is null, whose text is empty. The result is therefore "", neither "m" nor "first".
    std::string message;
    std::optional<int> status;
    // The body's own code is kept as text, so the number 7 becomes "7". That row also shows that a
    // JSON body delivered as a string is decoded before it is searched.
    std::optional<std::string> code;
    std::optional<K> kind;
    std::string diagnostic;
  } cases[] = {
      {"connect timeout", fail(T::connectTimeout), "Backend API request timed out", {}, kConnectionFailedCode,
       K::connectionTimeout, "NET_CONNECT_TIMEOUT"},
      {"html 500", fail(T::badResponse, HttpResponse{500, value("<html>oops</html>")}), "Backend API request failed", 500,
       {}, {}, "HTTP_500"},
      {"422 errors", fail(T::badResponse, HttpResponse{422, parse(R"({"message":"m","errors":{"email":[null],"x":["first","second"]}})")}),
       "", 422, {}, {}, "HTTP_422"},
      {"422 text body", fail(T::badResponse, HttpResponse{422, value(R"({"errors":{"email":["taken"]},"code":7})")}),
       "taken", 422, "7", {}, "HTTP_422"},
      {"refused", fail(T::connectionError, std::nullopt, socket(10061)), "Unable to connect to the backend API", {},
       kConnectionFailedCode, K::connection, "NET_CONNECTION"},
      {"tls verify", fail(T::unknown, std::nullopt, cause(FailureCause::Kind::tls, "handshake", "CERTIFICATE_VERIFY_FAILED", 1)),
       "x", {}, kConnectionFailedCode, K::certificate, "NET_CERTIFICATE"},
      {"tls other", fail(T::unknown, std::nullopt, cause(FailureCause::Kind::tls, "alert")), "x", {},
       kConnectionFailedCode, K::tlsHandshake, "NET_TLS_HANDSHAKE"},
      {"cancelled", fail(T::cancelled, std::nullopt, std::nullopt, "gone"), "gone", {}, {}, K::cancelled, "REQUEST_CANCELLED"},
      {"format", fail(T::unknown, HttpResponse{200, value("x")}, cause(FailureCause::Kind::format, "bad")), "y", 200,
       {}, K::invalidResponse, "API_INVALID_RESPONSE"},
      {"unknown", fail(T::unknown), "Backend API request failed", {}, kConnectionFailedCode, K::unknown, "API_UNKNOWN"},
  };
  // An unknown failure without a message gets the general text, as the last row shows, so these
  // rows need one to prove it is carried over. The indexes are positions in the table (5 and 6 are
  // the TLS rows, 8 the format row) and must follow when rows are added or moved above them.
  cases[5].failure.message = "x";
  cases[6].failure.message = "x";
  cases[8].failure.message = "y";
  for (const auto& c : cases) {
    const PanelApiError e = panelErrorFromTransport(c.failure);
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_EQ(e.statusCode(), c.status) << c.name;
    EXPECT_EQ(e.code(), c.code) << c.name;
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(panelErrorCode(e), c.diagnostic) << c.name;
  }
  EXPECT_EQ(panelErrorFromTransport(fail(T::connectionError, std::nullopt, socket(10061))).systemCode(), 10061);
}

TEST(PanelErrors, UserTextsCarryTheCodeLine) {
  // The texts compared below are the English ones, so they depend on the language this reset
  // leaves in place.
  l10n::resetLocalisationForTests();
  const auto timeout = panelErrorFromTransport(fail(HttpFailureType::connectTimeout));
  EXPECT_EQ(panelErrorText(timeout),
            "Error code: NET_CONNECT_TIMEOUT\nConnecting to the server timed out. Check your network and retry.");
  const auto refused = panelErrorFromTransport(
      fail(HttpFailureType::connectionError, std::nullopt, cause(FailureCause::Kind::socket, "r", "", 10061)));
  // The operating system's code follows the diagnostic on the same line, so a support request
  // carries both.
  EXPECT_TRUE(panelErrorText(refused).startsWith("Error code: NET_CONNECTION / OS_10061\nUnable to establish"));
  // The client's general message is replaced by advice, while a message written by the panel, as
  // below, is shown itself.
  EXPECT_EQ(panelErrorText(PanelApiError("Backend API request failed", 500)),
            "Error code: HTTP_500\nThe server could not complete the request. Check your login details or contact "
            "the administrator.");
  // A panel message is flattened from HTML and host names in it are masked, so the panel's address
  // does not reach the screen.
  EXPECT_EQ(panelErrorText(PanelApiError("<b>Mail</b> to panel.example.com failed", 422)),
            "Error code: HTTP_422\nMail to *** failed");
  // Status 200 with no kind means that the panel answered but refused, hence API_REJECTED and not
  // HTTP_200.
  EXPECT_EQ(panelErrorText(PanelApiError("nope", 200)), "Error code: API_REJECTED\nnope");
  EXPECT_EQ(panelErrorText(PanelApiError("<p></p>", 200)), "Error code: API_REJECTED\n");
  // An exception that is not a PanelApiError still gets a code line, and its own what() text is
  // not shown.
  EXPECT_EQ(panelErrorText(std::make_exception_ptr(std::runtime_error("x"))),
            "Error code: CLIENT_UNKNOWN\nThe request failed and the cause is unknown. Please provide the error code.");
  EXPECT_EQ(panelErrorText(PanelApiError("Backend API host is not configured", {}, {},
                                         PanelApiFailureType::notConfigured)),
            "Error code: API_NOT_CONFIGURED\nLoading failed");
}

TEST(PanelErrors, MessageOfAnErrorObject) {
  // The null field a is passed over. Field b is an empty list with no first entry, so its JSON
  // text "[]" is used, still ahead of message.
  EXPECT_EQ(panelErrorMessage(parse(R"({"errors": {"a": null, "b": []}, "message": "m"})")), "[]");
  EXPECT_EQ(panelErrorMessage(parse(R"({"errors": {"a": 5}})")), "5");
  EXPECT_EQ(panelErrorMessage(parse(R"({"message": "m"})")), "m");
  EXPECT_EQ(panelErrorMessage(parse(R"([1])")), "Backend API request failed");
}

// The /api/v1 prefix is dropped only when the base's last path segment is appconnect, in any
// letter case. Trailing slashes are ignored for that match but stay in the result, which explains
// the three slashes.
TEST(PanelUrls, AppConnectHostsDropTheApiPrefix) {
  EXPECT_EQ(buildPanelUrl("https://p.test", "/api/v1/user/info"), "https://p.test/api/v1/user/info");
  EXPECT_EQ(buildPanelUrl("https://p.test/AppConnect//", "/api/v1/user/info"), "https://p.test/AppConnect///user/info");
  EXPECT_EQ(buildPanelUrl("https://p.test/base/appconnect", "/api/v1/user/info"),
            "https://p.test/base/appconnect/user/info");
  // The segment must match whole, so app keeps the prefix, and a path without a leading slash gets
  // one.
  EXPECT_EQ(buildPanelUrl("https://p.test/app", "api/v1/x"), "https://p.test/app/api/v1/x");
}

// A request moves to another host only if repeating it does no harm. Reads may move after
// timeouts, 404 or 502, but not after 403 or a cancellation. GET paths that change something, such
// as resetSecurity, are excluded in any letter case. Login may repeat after a receive timeout,
// register only when no connection was made, since the first panel might already have created the
// account.
TEST(Failover, AllowsFailoverTable) {
  using T = HttpFailureType;
  // The body is left null because these rows differ only by status.
  const auto answered = [](int status) { return fail(T::badResponse, HttpResponse{status, value()}); };
  struct Case {
    const char* method;
    const char* path;
    HttpFailure failure;
    bool want;
  } cases[] = {
      {"GET", "/api/v1/user/info", fail(T::receiveTimeout), true},
      {"GET", "/api/v1/user/info", answered(502), true},
      {"GET", "/api/v1/user/info", answered(404), true},
      {"GET", "/api/v1/user/info", answered(403), false},
      {"GET", "/api/v1/user/info", fail(T::cancelled), false},
      {"GET", "/api/v1/user/info", fail(T::unknown), true},
      {"GET", "/api/v1/user/info", fail(T::unknown, HttpResponse{200, value()}), false},
      {"GET", "/api/v1/user/info", fail(T::badCertificate), true},
      {"GET", "/api/v1/user/resetSecurity", fail(T::connectionError), false},
      {"GET", "/api/v1/user/RESETSECURITY", answered(502), false},
      {"GET", "/api/v1/user/invite/save", fail(T::connectTimeout), false},
      {"POST", "/api/v1/user/order/save", fail(T::connectionError), false},
      {"POST", "/api/v1/user/order/save", answered(502), false},
      {"POST", "/api/v1/passport/auth/login", fail(T::receiveTimeout), true},
      {"POST", "/api/v1/passport/auth/register", fail(T::receiveTimeout), false},
      {"POST", "/api/v1/passport/auth/register", fail(T::connectionError), true},
      {"POST", "/api/v1/passport/auth/login", answered(502), false},
      {"POST", "/api/v1/passport/auth/login", fail(T::cancelled), false},
      {"PUT", "/api/v1/user/info", fail(T::connectionError), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowsFailover(c.method, c.path, c.failure), c.want) << c.method << " " << c.path;
}

// The flag lets a missing scheme be completed to https; without it, a bare host is refused. An
// explicit http address is refused here, yet hasValidApiBaseUrl accepts one for a configured API
// base.
TEST(ServiceConfigChecks, EdgeCases) {
  EXPECT_EQ(normalizeHttpsUrl("panel.test/", true), "https://panel.test");
  EXPECT_EQ(normalizeHttpsUrl("panel.test/", false), "");
  EXPECT_EQ(normalizeHttpsUrl("http://panel.test"), "");
  EXPECT_EQ(normalizeHttpsUrl(" https://panel.test/a/// "), "https://panel.test/a");
  EXPECT_EQ(normalizeHttpsUrl("HttpS://panel.test"), "https://panel.test");
  EXPECT_EQ(normalizeHttpsUrl("https://p.test/" + std::string(2049 - 15, 'a')), "");
  ServiceConfig http;
  http.apiBaseUrl = "http://panel.test";
  EXPECT_TRUE(hasValidApiBaseUrl(http));

  boost::json::array twenty;
  for (int i = 0; i < 20; ++i) twenty.emplace_back("https://h" + std::to_string(i) + ".test");
  const auto kept = parseHostList(twenty);
  // Of hosts h0 to h19 the first 16 are kept in order, so the last one is h15.
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.back(), "https://h15.test");
  // Duplicates are found after normalising: the trailing slash goes first, and then both entries
  // are equal.
  EXPECT_EQ(parseHostList(parse(R"(["https://a.test/", "https://a.test", 5, "  "])")),
            (std::vector<std::string>{"https://a.test"}));
  EXPECT_TRUE(parseHostList(value("https://a.test")).empty());

  // Header text that is too long or holds a line break is dropped whole, not shortened or
  // repaired.
  EXPECT_EQ(sanitizeHeaderText(std::string(513, 'a')), "");
  EXPECT_EQ(sanitizeHeaderText("a\nb"), "");
  EXPECT_EQ(sanitizeHeaderText("  ua  "), "ua");
  // Unlike textOf, this reader does not turn a number into text.
  EXPECT_EQ(readConfigString(parse("5")), "");
  EXPECT_EQ(readConfigString(value(std::string(2049, 'a'))), "");
  EXPECT_EQ(readConfigString(value(" x ")), "x");

  // The built-in API base carries passwords: https, or http to this machine only.
  EXPECT_EQ(acceptedBuiltInApiBase("https://panel.test/"), "https://panel.test");
  EXPECT_EQ(acceptedBuiltInApiBase("http://127.0.0.1:8080/"), "http://127.0.0.1:8080");
  EXPECT_EQ(acceptedBuiltInApiBase("http://localhost:1"), "http://localhost:1");
  EXPECT_EQ(acceptedBuiltInApiBase("http://[::1]:1"), "http://[::1]:1");
  EXPECT_EQ(acceptedBuiltInApiBase("http://panel.test"), "");
  EXPECT_EQ(acceptedBuiltInApiBase("http://127.0.0.1.evil.test"), "");
  EXPECT_EQ(acceptedBuiltInApiBase("ftp://127.0.0.1"), "");

  // The test runner empties the document address for every app test; here the build's own is read.
  qunsetenv("TARVOLEN_REMOTE_CONFIG_URL");
  const ServiceConfig d = defaultServiceConfig();
  EXPECT_TRUE(d.apiHosts.empty());
  EXPECT_EQ(d.appName, "Tarvolen");
  EXPECT_EQ(d.currencySymbol, "¥");
  EXPECT_EQ(d.serviceLocale, "zh-CN");
  EXPECT_EQ(d.userAgent, "dravonet");
  EXPECT_TRUE(d.noticeEnabled && d.trafficDetailsEnabled && d.onlineTicketEnabled && !d.exchangeEnabled);
  // The built-in addresses are not spelled out here: the document address must pass as https, and
  // the DNS domain must just be present.
  EXPECT_FALSE(normalizeHttpsUrl(d.remoteConfigUrl).empty());
  EXPECT_FALSE(d.dnsTxtDomain.empty());
}

// The base comes first, followed by the listed hosts. All are normalised before comparing, so the
// padded a.test merges with the base, and the empty entry is skipped.
TEST(ServiceConfigChecks, PanelHostsOfAConfiguration) {
  ServiceConfig c;
  c.apiBaseUrl = "https://a.test/";
  c.apiHosts = {"  https://a.test  ", "https://b.test//", ""};
  EXPECT_EQ(panelHostsOf(c), (std::vector<std::string>{"https://a.test", "https://b.test"}));
}

}  // namespace
}  // namespace tarvolen::account
