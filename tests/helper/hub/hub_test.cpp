// The interface's pure parts: the /start body, routing and its rejections, the log ring, the stderr split.
#include <gtest/gtest.h>

#include "helper/service/hub/hub.h"
#include "helper/service/windows/service.h"
#include "korvel/common/base/utf8.h"

namespace helper::hub {
namespace {

// Runs tables of literal inputs through the helper's parsing, routing, log and text functions and
// compares the results, with no socket or process involved. The routing test joins several pieces:
// each row builds a request and a fresh Recorder, whose handlers count calls and keep arguments,
// so a row checks both the reply and whether anything ran. The log ring and the line splitter keep
// state between calls, so the order of calls matters in their tests. This 64-character token is
// the expected one for the token and routing tests.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(StartParamsTest, AcceptsObjectsAndPairs) {
  struct Case {
    const char* body;
    const char* path;
    const char* arg;
  } cases[] = {
      {R"({"path":"/a","arg":"b c"})", "/a", "b c"},
      {R"( {"arg":"x","n":1,"path":"/p","o":{"path":1,"arg":[1]}} )", "/p", "x"},
      {R"(["/p", "q\"\u00e9\n"])", "/p", "q\"\xc3\xa9\n"},
  };
  for (const auto& c : cases) {
    auto p = parseStartParams(c.body);
    ASSERT_TRUE(p) << c.body << ": " << p.error();
    EXPECT_EQ(p->path, c.path);
    EXPECT_EQ(p->arg, c.arg);
  }
}

TEST(StartParamsTest, RefusesBadShapes) {
  struct Case {
    const char* body;
    const char* error;  // a part of the description
  } cases[] = {
      {R"({"path":"/a"})", "missing field `arg`"},
      {R"({"arg":"a"})", "missing field `path`"},
      {R"({"path":"/a","arg":"b","path":"/c"})", "duplicate field `path`"},
      {R"({"path":"/a","arg":1})", "invalid type: integer"},
      {R"({"path":"/a","arg":["x"]})", "invalid type: sequence"},
      {R"(["a","b","c"])", "invalid length 3"},
      {R"(["a"])", "invalid length 1"},
      {R"(["a",2])", "invalid type: integer"},
      {R"({"path":"/a","arg":"b"} x)", "trailing characters"},
      {R"({"path":"/a","arg":"b"}{})", "trailing characters"},
      {R"("text")", "invalid type: string"},
      {R"({"path":"/a",)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto p = parseStartParams(c.body);
    // Fatal, because the lines below read error(), which has meaning only when parsing failed.
    ASSERT_FALSE(p) << c.body;
    // An empty expected text is found at position 0 of any string, so the truncated and empty
    // bodies rest on the next check, that some message exists.
    EXPECT_NE(p.error().find(c.error), std::string::npos) << c.body << ": " << p.error();
    EXPECT_FALSE(p.error().empty());
  }
}

TEST(TokenTest, MatchesOnlyTheWholeToken) {
  EXPECT_TRUE(tokenMatches(kToken, kToken));
  std::string upper(kToken);
  // Digits stay the same and only a to f change, so this shows that the comparison is
  // case-sensitive.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(tokenMatches(upper, kToken));
  EXPECT_FALSE(tokenMatches(std::string(kToken).substr(0, 63), kToken));
  // The whole token is a prefix here, so a comparison that stopped at 64 characters would wrongly
  // accept it.
  std::string longer(kToken);
  longer.push_back('0');
  EXPECT_FALSE(tokenMatches(longer, kToken));
  EXPECT_FALSE(tokenMatches("", kToken));
}

// Counts handler calls and keeps the last start's arguments. The start and stop lambdas capture
// this, so the Recorder must outlive the handlers it returns.
struct Recorder {
  int starts = 0, stops = 0;
  StartParams last;
  uid_t lastCaller = 0;
  Handlers handlers() {
    return {[this](const StartParams& p, uid_t caller) {
              ++starts;
              last = p;
              lastCaller = caller;
              return std::string("start result");
            },
            [this] { ++stops; }, [] { return std::string("X\n\nY\n"); }};
  }
};

// The rows fix the order of the checks as well as the replies. Without a token, /start still
// answers 415 for text/plain and 400 for a body lacking arg, so content type and body are judged
// before the token. A malformed token gives 400 on /ping but 405 on /nothing, so the route is
// matched earlier still. One trailing slash or a query string is tolerated, while a second slash
// misses the route.
TEST(RouteTest, Table) {
  const std::string good = R"({"path":"/c","arg":"p"})";
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> token;
    std::optional<std::string> contentType;
    std::string body;
    unsigned status;
    const char* contentTypeOut;
    std::string bodyOut;
    int starts, stops;
    // Rows that end at the counts get 1000. A trailing nullopt turns a correct token into 401,
    // though 415 and 405 still win over it.
    std::optional<uid_t> caller = 1000;  // none: a user the service is not installed for
  } cases[] = {
      {"GET", "/ping", kToken, {}, "", 200, "text/plain; charset=utf-8", "", 0, 0},
      {"GET", "/ping", {}, {}, "", 401, "text/plain; charset=utf-8", "Unauthorized", 0, 0},
      {"GET", "/ping/", kToken, {}, "", 200, "text/plain; charset=utf-8", "", 0, 0},
      {"GET", "/ping?a=/b", kToken, {}, "", 200, "text/plain; charset=utf-8", "", 0, 0},
      {"GET", "/ping/extra", kToken, {}, "", 405, "text/plain; charset=utf-8", "HTTP method not allowed", 0, 0},
      {"GET", "/ping//", kToken, {}, "", 405, "text/plain; charset=utf-8", "HTTP method not allowed", 0, 0},
      {"GET", "/start", kToken, {}, "", 405, "text/plain; charset=utf-8", "HTTP method not allowed", 0, 0},
      {"POST", "/ping", kToken, {}, "", 405, "text/plain; charset=utf-8", "HTTP method not allowed", 0, 0},
      {"PUT", "/stop", kToken, {}, "", 405, "text/plain; charset=utf-8", "HTTP method not allowed", 0, 0},
      {"GET", "/nothing", kToken, {}, "", 405, "text/plain; charset=utf-8", "HTTP method not allowed", 0, 0},
      {"GET", "*", kToken, {}, "", 405, "text/plain; charset=utf-8", "HTTP method not allowed", 0, 0},
      {"GET", "/ping", std::string("a\x01"), {}, "", 400, "text/plain; charset=utf-8",
       "Invalid request header \"x-dravo-token\"", 0, 0},
      {"GET", "/nothing", std::string("a\x01"), {}, "", 405, "text/plain; charset=utf-8", "HTTP method not allowed",
       0, 0},
      {"POST", "/start", kToken, "application/json; charset=utf-8", good, 200, "text/plain; charset=utf-8",
       "start result", 1, 0},
      {"POST", "/start", kToken, "Application/JSON", good, 200, "text/plain; charset=utf-8", "start result", 1, 0},
      {"POST", "/start", kToken, {}, good, 200, "text/plain; charset=utf-8", "start result", 1, 0},
      {"POST", "/start", kToken, "text/plain", good, 415, "text/plain; charset=utf-8",
       "The request's content-type is not supported", 0, 0},
      {"POST", "/start", kToken, "*/*", good, 415, "text/plain; charset=utf-8",
       "The request's content-type is not supported", 0, 0},
      {"POST", "/start", {}, "text/plain", good, 415, "text/plain; charset=utf-8",
       "The request's content-type is not supported", 0, 0},
      {"POST", "/start", {}, {}, R"({"path":"/c"})", 400, "text/plain; charset=utf-8",
       "Request body deserialize error: missing field `arg`", 0, 0},
      {"POST", "/start", "f" + std::string(kToken).substr(1), {}, good, 401, "text/plain; charset=utf-8",
       "Unauthorized", 0, 0},
      {"POST", "/stop", kToken, {}, "ignored", 200, "text/plain; charset=utf-8", "", 0, 1},
      {"POST", "/stop", {}, {}, "", 401, "text/plain; charset=utf-8", "Unauthorized", 0, 0},
      {"GET", "/logs", kToken, {}, "", 200, "text/plain", "X\n\nY\n", 0, 0},
      {"GET", "/logs", "", {}, "", 401, "text/plain; charset=utf-8", "Unauthorized", 0, 0},
      // Another user has the token too: shut out like a stranger, after the same routing.
      {"GET", "/ping", kToken, {}, "", 401, "text/plain; charset=utf-8", "Unauthorized", 0, 0, std::nullopt},
      {"POST", "/start", kToken, {}, good, 401, "text/plain; charset=utf-8", "Unauthorized", 0, 0, std::nullopt},
      {"POST", "/stop", kToken, {}, "", 401, "text/plain; charset=utf-8", "Unauthorized", 0, 0, std::nullopt},
      {"GET", "/logs", kToken, {}, "", 401, "text/plain; charset=utf-8", "Unauthorized", 0, 0, std::nullopt},
      {"POST", "/start", kToken, "text/plain", good, 415, "text/plain; charset=utf-8",
       "The request's content-type is not supported", 0, 0, std::nullopt},
      {"PUT", "/stop", kToken, {}, "", 405, "text/plain; charset=utf-8", "HTTP method not allowed", 0, 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so the counts belong to a single request.
    Recorder rec;
    const Reply r =
        route(Request{c.method, c.target, c.token, c.contentType, c.body, c.caller}, kToken, rec.handlers());
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, c.contentTypeOut);
    EXPECT_EQ(r.body, c.bodyOut);
    EXPECT_EQ(rec.starts, c.starts);
    EXPECT_EQ(rec.stops, c.stops);
    // Other rows never reach the start handler, which leaves last and lastCaller at their
    // defaults.
    if (c.starts) {
      EXPECT_EQ(rec.last.path, "/c");
      EXPECT_EQ(rec.lastCaller, 1000u);
    }
  }
}

TEST(LogRingTest, KeepsTheLastHundredJoined) {
  LogRing ring;
  EXPECT_EQ(ring.joined(), "");
  // One more than the ring keeps, so entry 1 drops out and 2 to 101 remain.
  for (int i = 1; i <= 101; ++i) ring.push(std::to_string(i));
  std::string want;
  // Each entry ends in its own newline and a further one separates neighbours, giving "2\n\n3\n"
  // and so on, with no blank line after 101.
  for (int i = 2; i <= 101; ++i) want += (i == 2 ? "" : "\n") + std::to_string(i) + "\n";
  EXPECT_EQ(ring.joined(), want);
}

TEST(LineSplitterTest, SplitsAcrossReadsAndStopsAtBadUtf8) {
  std::vector<std::string> lines;
  LineSplitter split([&](std::string_view l) { lines.emplace_back(l); });
  // Yields "a" and holds back "b", which the next feed completes as "bc\r": only one carriage
  // return before the newline is removed. The second newline there yields an empty line.
  split.feed("a\r\nb");
  split.feed("c\r\r\n\n");
  // No newline yet, so all 20000 bytes must be held until the following feed ends the line.
  split.feed(std::string(20000, 'x'));
  split.feed("\nlast");
  // Delivers "last", which has no newline to end it.
  split.finish();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "bc\r");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3].size(), 20000u);
  EXPECT_EQ(lines[4], "last");

  lines.clear();
  LineSplitter bad([&](std::string_view l) { lines.emplace_back(l); });
  // The byte c3 needs a continuation byte after it and 28 is not one. That line is withheld, and
  // so is everything after it, including the next feed.
  bad.feed("ok \xc3\xa9\n\xc3\x28\nlater\n");
  bad.feed("more\n");
  bad.finish();
  EXPECT_TRUE(bad.stopped());
  EXPECT_EQ(lines, std::vector<std::string>{"ok \xc3\xa9"});
}

TEST(Utf8Test, RefusesOverlongSurrogatesAndTruncation) {
  EXPECT_TRUE(korvel::IsValidUTF8("plain \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: an overlong form of a slash, the surrogate U+D800, U+110000 just past the last code
  // point, a three-byte character cut short, a lone continuation byte, and a byte UTF-8 never
  // uses.
  for (const char* s : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xff"}) {
    EXPECT_FALSE(korvel::IsValidUTF8(s)) << s;
  }
}

TEST(SystemdQuoteTest, QuotesWhatSystemdWouldSplitOrExpand) {
  EXPECT_EQ(service::systemdQuote("/opt/tarvolen/tarvolenHelperService"), "/opt/tarvolen/tarvolenHelperService");
  EXPECT_EQ(service::systemdQuote("/opt/my app/h"), "\"/opt/my app/h\"");
  // A quote or backslash gains a backslash, while percent and dollar are doubled, since systemd
  // would otherwise read them as a specifier and a variable.
  EXPECT_EQ(service::systemdQuote("/a\"b\\c%d$e"), "\"/a\\\"b\\\\c%%d$$e\"");
}

}  // namespace
}  // namespace helper::hub
