// The settings, padding and browser headers as tables; the upload queue's ordering, limits and closing.
#include <gtest/gtest.h>

#include "korvel/common/base/first_of.h"
#include "tests/korvel/transport/xhttp/support.h"

namespace korvel::xhttp {
namespace {

using namespace std::chrono;

// Builds an incoming request by hand, with no socket, for the methods that read session ids and
// padding. Path is the target cut at the first '?', so "/p/?x_padding=X" gives "/p/" while Target
// keeps the query. Without a '?', find returns npos and substr keeps the whole target.
http::ServerRequest served(std::string target, Header h = {}) {
  http::ServerRequest r;
  r.Method = "POST";
  r.Target = target;
  r.Path = target.substr(0, target.find('?'));
  r.Headers = std::move(h);
  return r;
}

// The URL must be one that Parse accepts, because its result is dereferenced unchecked.
Request clientRequest(std::string url) {
  Request r;
  r.Url = *http::URL::Parse(url);
  return r;
}

TEST(XhttpConfig, ParseRangeTable) {
  struct Case {
    std::string text, fallback;
    std::optional<Range> want;
    std::string err;  // a part of the error text
  };
  // Blank text takes the fallback, so "   " with "30" becomes 30-30, and a lone number serves as
  // both ends. Spaces around the numbers and the dash are ignored. "-5" is split at its dash,
  // which leaves an empty left side, hence the error about parsing "". "9-5" has two good numbers
  // and fails on their order alone.
  for (const auto& tc : std::vector<Case>{{"   ", "30", Range{30, 30}, ""},
                                          {" 5 - 9 ", "", Range{5, 9}, ""},
                                          {"7", "", Range{7, 7}, ""},
                                          {"9-5", "", std::nullopt, "invalid range: 9-5"},
                                          {"1-2-3", "", std::nullopt, "invalid range: 1-2-3"},
                                          {"-5", "", std::nullopt, "parsing \"\": invalid syntax"},
                                          {"abc", "", std::nullopt, "parsing \"abc\": invalid syntax"}}) {
    SCOPED_TRACE(tc.text);
    auto r = ParseRange(tc.text, tc.fallback);
    // ASSERT rather than EXPECT guards each branch: reading the value of a failed result, or the
    // error of a good one, must not be reached.
    if (tc.want) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *tc.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(tc.err), std::string::npos) << r.error().Text();
    }
  }
  // "0" is refused but "0-5" passes with its lower end still 0, so the limit is judged by the top
  // of the range.
  Config c;
  c.ScMaxBufferedPosts = "0";
  EXPECT_EQ(c.GetNormalizedScMaxBufferedPosts().error().Text(),
            "invalid sc-max-buffered-posts: must be greater than zero");
  c.ScMaxBufferedPosts = "0-5";
  EXPECT_EQ(*c.GetNormalizedScMaxBufferedPosts(), (Range{0, 5}));
  // The resolver puts the option's name in front of the parse error, so the message tells which
  // setting is wrong.
  ReuseConfig rc;
  rc.HMaxRequestTimes = "x";
  EXPECT_EQ(ResolveEntryConfig(&rc).error().Text(), "invalid h-max-request-times: parsing \"x\": invalid syntax");
  // A null reuse config is valid input and resolves to a zero range here, not to an error.
  EXPECT_EQ(ResolveManagerConfig(nullptr)->MaxConnections, Range{});
}

TEST(XhttpConfig, ChunkSizesByPlacement) {
  struct Case {
    std::string placement, size;
    Range want;
  };
  // With no size, or with "0", the placement picks the default range. An explicit size has each
  // end raised to at least 64 on its own: "10-20" becomes 64-64, "10-100" becomes 64-100, and
  // "100-200" is left as it is.
  for (const auto& tc : std::vector<Case>{{"cookie", "", {2048, 3072}},
                                          {"header", "0", {3072, 4096}},
                                          {"body", "", {1000000, 1000000}},
                                          {"header", "10-20", {64, 64}},
                                          {"header", "10-100", {64, 100}},
                                          {"header", "100-200", {100, 200}}}) {
    SCOPED_TRACE(tc.placement + " " + tc.size);
    Config c;
    c.UplinkDataPlacement = tc.placement;
    c.UplinkChunkSize = tc.size;
    EXPECT_EQ(*c.GetNormalizedUplinkChunkSize(), tc.want);
  }
}

TEST(XhttpConfig, ModesPathsAndMeta) {
  Config c;
  // With no Mode set, the flag decides between packet-up and stream-one. A separate download
  // config turns stream-one into stream-up, and an explicit Mode wins over the flag.
  EXPECT_EQ(c.EffectiveMode(false), "packet-up");
  EXPECT_EQ(c.EffectiveMode(true), "stream-one");
  auto withDown = c;
  withDown.DownloadConfig = std::make_shared<Config>();
  EXPECT_EQ(withDown.EffectiveMode(true), "stream-up");
  c.Mode = "stream-up";
  EXPECT_EQ(c.EffectiveMode(false), "stream-up");
  // The result has a slash at both ends, and the empty path and "/" meet in a single "/".
  for (auto [path, want] : {std::pair{"", "/"}, {"abc", "/abc/"}, {"/abc", "/abc/"}, {"/", "/"}}) {
    Config p;
    p.Path = path;
    EXPECT_EQ(p.NormalizedPath(), want);
  }

  Config q;
  q.SessionPlacement = "query";
  q.SeqPlacement = "query";
  auto r = clientRequest("https://h/abc/");
  // With both values in the query the path stays untouched. The whole target is compared, so the
  // order counts too: x_seq comes before x_session although the session id is the earlier
  // argument.
  q.ApplyMetaToRequest(r, "s", "3");
  EXPECT_EQ(r.Url.Target, "/abc/?x_seq=3&x_session=s");

  Config d;
  d.Path = "abc";
  struct Case {
    std::string path, sid, seq;
  };
  // By default both values sit in the path after the base: the first segment is the session id and
  // the second the sequence number. A missing segment gives an empty string, not an error. The
  // base is passed in its normalized form "/abc/", although the config says "abc".
  for (const auto& tc : {Case{"/abc/s1/7", "s1", "7"}, Case{"/abc/", "", ""}, Case{"/abc/s1", "s1", ""}}) {
    auto m = d.ExtractMetaFromRequest(served(tc.path), "/abc/");
    EXPECT_EQ(m.SessionID, tc.sid) << tc.path;
    EXPECT_EQ(m.Seq, tc.seq) << tc.path;
  }
  // The reverse of the table above: applying "s1" and "7" yields the very path that was parsed
  // there.
  auto r2 = clientRequest("https://h/abc/");
  d.ApplyMetaToRequest(r2, "s1", "7");
  EXPECT_EQ(r2.Url.Target, "/abc/s1/7");
  // Once the session id travels in a header, it no longer takes up a path segment, so the first
  // segment after the base, "9", is the sequence number.
  Config hp;
  hp.SessionPlacement = "header";
  Header h;
  h.Set("X-Session", "sx");
  auto m = hp.ExtractMetaFromRequest(served("/abc/9", h), "/abc/");
  EXPECT_EQ(m.SessionID, "sx");
  EXPECT_EQ(m.Seq, "9");
}

TEST(XhttpConfig, FilledRequests) {
  Config c;
  auto get = clientRequest("https://h/x/");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the request was
  // filled.
  ASSERT_FALSE(c.FillStreamRequest(get, "sid"));
  EXPECT_FALSE(get.Headers.Has("Content-Type"));
  EXPECT_EQ(get.Url.Target, "/x/sid");
  // The padding saw the URL before the session id.
  const std::string ref = get.Headers.Get("Referer");
  ASSERT_TRUE(ref.starts_with("https://h/x/?x_padding=")) << ref;
  // What follows the fixed prefix is the padding alone, so the difference in length is its size.
  // With XPaddingBytes unset it lies between 100 and 1000, both included.
  const size_t pad = ref.size() - std::string("https://h/x/?x_padding=").size();
  EXPECT_GE(pad, 100u);
  EXPECT_LE(pad, 1000u);

  auto up = clientRequest("https://h/x/");
  // A body marks the request as an upload, even one of zero bytes; the request above had none and
  // so got no Content-Type.
  up.Body = http::StringReader("");
  ASSERT_FALSE(c.FillStreamRequest(up, "sid"));
  EXPECT_EQ(up.Headers.Get("Content-Type"), "application/grpc");
  // The same request is filled a second time, so this also checks that the Content-Type from the
  // first fill does not survive.
  c.NoGRPCHeader = true;
  ASSERT_FALSE(c.FillStreamRequest(up, "sid"));
  EXPECT_FALSE(up.Headers.Has("Content-Type"));

  Config hd;
  hd.UplinkDataPlacement = "header";
  hd.UplinkDataKey = "x-data";
  // The payload is base64 coded and cut into numbered headers. Three bytes become the four
  // characters "YWJj", well under the chunk size of 64, so only index 0 exists. An empty payload
  // adds no header at all, not an empty one.
  auto three = hd.GetRequestHeaderWithPayload("abc", Range{64, 64});
  EXPECT_EQ(three.Get("X-Data-0"), "YWJj");
  EXPECT_FALSE(three.Has("X-Data-1"));
  EXPECT_FALSE(hd.GetRequestHeaderWithPayload("", Range{64, 64}).Has("X-Data-0"));

  Config bad;
  bad.XPaddingBytes = "x";
  auto r = clientRequest("https://h/");
  EXPECT_EQ(bad.FillStreamRequest(r, "").Text(), "invalid x-padding-bytes: parsing \"x\": invalid syntax");
}

// Headers of a response that was never sent: what WriteResponseHeader and the padding put on it.
class headerOnly final : public http::ResponseWriter {
 public:
  Header& Headers() override { return h; }
  void WriteHeader(int) override {}
  // Reports the full length as written and keeps nothing, so a caller sees a write that succeeded.
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  net::Task<Error> Flush() override { co_return Error(); }
  Header h;
};

TEST(XhttpConfig, CrossOriginHeaders) {
  struct Case {
    std::string method, dataPlacement;
    Header req;
    std::map<std::string, std::string> want;  // "" for absent
  };
  Header withOrigin;
  withOrigin.Set("Origin", "https://o");
  withOrigin.Set("Access-Control-Request-Method", "PUT");
  // Without an Origin the answer is the wildcard and no credentials header. With cookie placement
  // credentials must be allowed, and browsers refuse a wildcard there, so the origin and the
  // requested method are echoed back. The POST row shows that Allow-Methods belongs to the OPTIONS
  // reply only.
  for (const auto& tc : std::vector<Case>{
           {"OPTIONS", "", {}, {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "*"},
                                {"Access-Control-Allow-Headers", "*"}, {"Access-Control-Allow-Credentials", ""}}},
           {"OPTIONS", "cookie", withOrigin, {{"Access-Control-Allow-Origin", "https://o"},
                                              {"Access-Control-Allow-Methods", "PUT"},
                                              {"Access-Control-Allow-Credentials", "true"}}},
           {"POST", "", withOrigin, {{"Access-Control-Allow-Origin", "https://o"}, {"Access-Control-Allow-Methods", ""}}},
       }) {
    SCOPED_TRACE(tc.method + " " + tc.dataPlacement);
    Config c;
    c.UplinkDataPlacement = tc.dataPlacement;
    headerOnly w;
    c.WriteResponseHeader(w, tc.method, tc.req);
    for (const auto& [k, v] : tc.want) EXPECT_EQ(w.h.Get(k), v) << k;
  }
}

TEST(XhttpPadding, GeneratedPlacedFoundAndJudged) {
  EXPECT_EQ(GeneratePadding("repeat-x", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("repeat-x", 0), "");
  // The tokenish text is drawn anew each time, hence the repeats. Its size is measured after
  // Huffman coding, not in characters, and may miss the target of 100 by 2 either way.
  for (int i = 0; i < 20; ++i) {
    auto t = GeneratePadding("tokenish", 100);
    EXPECT_GE(HuffmanLen(t), 98u);
    EXPECT_LE(HuffmanLen(t), 102u);
    EXPECT_EQ(t.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
  // RFC 7541 C.4: the coded sizes of its request examples.
  for (auto [text, size] : {std::pair{"www.example.com", 12u}, {"no-cache", 6u}, {"custom-key", 8u}, {"custom-value", 9u}})
    EXPECT_EQ(HuffmanLen(text), size) << text;

  Config c;
  auto r = clientRequest("https://h/p/?a=1");
  // The padding replaces the query of the URL it is given: "a=1" is gone from the Referer and only
  // x_padding is left.
  XPaddingConfig pc{3, {"queryInHeader", "x_padding", "Referer", r.Url.String()}, ""};
  c.ApplyXPaddingToRequest(r, pc);
  EXPECT_EQ(r.Headers.Get("Referer"), "https://h/p/?x_padding=XXX");

  struct Case {
    std::string target;
    Header h;
    bool valid;
  };
  auto ref = [](std::string v) {
    Header h;
    h.Set("Referer", v);
    return h;
  };
  // Both bounds are checked from outside with 99 and 1001, and exactly 100 passes. In the last row
  // a Referer without padding makes the request invalid although the query carries 150 characters:
  // when a Referer is present, it is the one searched.
  for (const auto& tc : std::vector<Case>{{"/p/?x_padding=" + std::string(150, 'X'), {}, true},
                                          {"/p/?x_padding=" + std::string(99, 'X'), {}, false},
                                          {"/p/?x_padding=" + std::string(1001, 'X'), {}, false},
                                          {"/p/", ref("https://h/p/?x_padding=" + std::string(100, 'X')), true},
                                          {"/p/?x_padding=" + std::string(150, 'X'), ref("https://h/p/"), false}}) {
    auto req = served(tc.target, tc.h);
    auto p = c.ExtractXPaddingFromRequest(req, false);
    EXPECT_EQ(c.IsPaddingValid(p, 100, 1000, ""), tc.valid) << tc.target;
  }
  // In the HPACK code '0' takes 5 bits and 'X' takes 8, so this text is 49 * 5 + 8 = 253 bits, or
  // 32 bytes. That is far below 98, so both sides are false: 50 characters do not count as 50.
  EXPECT_TRUE(c.IsPaddingValid(std::string(49, '0') + "X", 100, 1000, "tokenish") == (HuffmanLen(std::string(49, '0') + "X") >= 98));
  Config zero;
  // A zero range does not switch the check off: neither empty padding nor a single character
  // passes.
  zero.XPaddingBytes = "0";
  EXPECT_FALSE(zero.IsPaddingValid("", 0, 0, ""));
  EXPECT_FALSE(zero.IsPaddingValid("X", 0, 0, ""));

  Config ck;
  ck.XPaddingObfsMode = true;
  ck.XPaddingPlacement = "cookie";
  ck.XPaddingKey = "xp";
  auto cr = clientRequest("https://h/");
  // Applying takes the key from this explicit placement, while extracting takes it from the
  // config, so "xp" has to be the same in both for the round trip to work.
  ck.ApplyXPaddingToRequest(cr, {4, {"cookie", "xp", "", ""}, ""});
  EXPECT_EQ(cr.Headers.Get("Cookie"), "xp=XXXX");
  EXPECT_EQ(ck.ExtractXPaddingFromRequest(served("/", cr.Headers), true), "XXXX");
  headerOnly w;
  ck.ApplyXPaddingToResponse(w, {4, {"cookie", "xp", "", ""}, ""});
  EXPECT_EQ(w.h.Get("Set-Cookie"), "xp=XXXX; Path=/");
}

TEST(XhttpBrowser, VersionsHintsAndHeaders) {
  auto day = [](int y, unsigned m, unsigned d) {
    // Noon UTC: the local calendar's year is the same everywhere on these dates.
    return system_clock::time_point(sys_days(year(y) / m / d)) + hours(12);
  };
  // The second argument chooses within the versions current at a date: 0 gives the newest and a
  // value just under 1 the oldest. In the first row that is Chrome 146 and 144.
  const double nearOne = 1.0 - 1e-12;
  struct Case {
    system_clock::time_point at;
    int chrome0, chrome1, firefox0, firefox1;
    std::string curl0, curl1, safari0, safari1;
  };
  for (const auto& tc : {Case{day(2026, 6, 1), 146, 144, 149, 147, "8.19.0", "8.16.0", "26.5", "26.3"},
                         Case{day(2026, 12, 14), 152, 149, 156, 154, "8.22.0", "8.20.0", "27.1", "27.0"}}) {
    EXPECT_EQ(ChromeVersionAt(tc.at, 0), tc.chrome0);
    EXPECT_EQ(ChromeVersionAt(tc.at, nearOne), tc.chrome1);
    EXPECT_EQ(FirefoxVersionAt(tc.at, 0), tc.firefox0);
    EXPECT_EQ(FirefoxVersionAt(tc.at, nearOne), tc.firefox1);
    EXPECT_EQ(CurlVersionAt(tc.at, 0), tc.curl0);
    EXPECT_EQ(CurlVersionAt(tc.at, nearOne), tc.curl1);
    EXPECT_EQ(SafariVersionAt(tc.at, 0), tc.safari0);
    EXPECT_EQ(SafariVersionAt(tc.at, nearOne), tc.safari1);
  }
  // Three versions in a row, because the version number drives the order of the brands as well as
  // the spelling and version of the made-up one. Each string must match to the character.
  EXPECT_EQ(getGreasedChUa(144, "chrome"),
            R"("Not(A:Brand";v="8", "Chromium";v="144", "Google Chrome";v="144")");
  EXPECT_EQ(getGreasedChUa(145, "chrome"),
            R"("Not:A-Brand";v="99", "Google Chrome";v="145", "Chromium";v="145")");
  EXPECT_EQ(getGreasedChUa(146, "chrome"),
            R"("Chromium";v="146", "Not-A.Brand";v="24", "Google Chrome";v="146")");
  auto id = IdentitiesAt(day(2026, 1, 13) + days(35 * 3), 0, 0, 0, 0);
  // Edge carries Chrome's version for the same time and draw, so the expected number is computed
  // here and not written out.
  EXPECT_TRUE(id.Edge.ends_with("Safari/537.36 Edg/" + std::to_string(ChromeVersionAt(day(2026, 1, 13) + days(105), 0)) + ".0.0.0"));

  struct Case2 {
    std::string ua;
    bool fetch;
    std::string wantUA;  // "*": the masquerade's own value
  };
  // Keywords match by exact case: "firefox" is replaced by a full browser identity, while "Chrome"
  // is kept as a literal agent. Only the browser rows get the fetch headers; "curl" changes the
  // agent and nothing else checked here.
  for (const auto& tc : std::vector<Case2>{{"", true, ProcessIdentities().Chrome},
                                           {"firefox", true, ProcessIdentities().Firefox},
                                           {"Chrome", false, "Chrome"},
                                           {"my agent", false, "my agent"},
                                           {"curl", false, ProcessIdentities().Curl},
                                           {std::string(kPlatformClientKeyword), false, ""}}) {
    SCOPED_TRACE(tc.ua);
    Header h;
    if (!tc.ua.empty()) h.Set("User-Agent", tc.ua);
    // Accept must keep the caller's value in every row, while Sec-Fetch-Mode is overwritten with
    // "cors" when a browser is imitated.
    h.Set("Accept", "text/x");
    h.Set("Sec-Fetch-Mode", "navigate");
    TryDefaultHeadersWith(h, "fetch");
    EXPECT_EQ(h.Get("User-Agent"), tc.wantUA);
    EXPECT_EQ(h.Get("Accept"), "text/x");
    EXPECT_EQ(h.Get("Sec-Fetch-Mode"), tc.fetch ? "cors" : "navigate");
    EXPECT_EQ(h.Has("Pragma"), tc.fetch);
  }
}

TEST(XhttpQueue, OrderLimitsAndClose) {
  auto q = std::make_shared<UploadQueue>(30);
  auto push = [&](uint64_t seq, std::string p) { return await(q->Push(Packet{seq, std::move(p), nullptr})); };
  auto read = [&](size_t n = 100) {
    std::string b(n, '\0');
    auto r = await(q->Read(std::as_writable_bytes(std::span(b))));
    // Errors come back as text behind a '!', so one string comparison covers both data and
    // failure.
    return r ? b.substr(0, *r) : "!" + r.error().Text();
  };
  EXPECT_FALSE(push(2, "c"));
  EXPECT_FALSE(push(0, "a"));
  EXPECT_FALSE(push(1, "b"));
  EXPECT_EQ(read(), "a");
  EXPECT_EQ(read(), "b");
  EXPECT_EQ(read(), "c");
  // A number already read is dropped, not stored.
  EXPECT_FALSE(push(1, "old"));
  // An empty packet uses up its number but yields no read of zero bytes: the next read goes
  // straight on to packet 4. That read has room for four bytes only, and the rest, "ef", stays for
  // the one after.
  EXPECT_FALSE(push(3, ""));
  EXPECT_FALSE(push(4, "abcdef"));
  EXPECT_EQ(read(4), "abcd");
  EXPECT_EQ(read(4), "ef");
  // A waiting read takes the packet as soon as it comes.
  std::string wb(8, '\0');
  auto waiting = start(q->Read(std::as_writable_bytes(std::span(wb))));
  // If this push overtakes the background read, the packet is stored and the read still returns
  // its 3 bytes.
  EXPECT_FALSE(push(5, "xyz"));
  EXPECT_EQ(*waiting.get(), 3u);

  auto small = std::make_shared<UploadQueue>(2);
  // Number 0 never comes, so nothing can be delivered. With a limit of 2 the queue still takes
  // three packets, and the fourth push waits.
  for (uint64_t s : {1, 2, 3}) EXPECT_FALSE(await(small->Push(Packet{s, "p", nullptr})));
  auto blocked = start(small->Push(Packet{4, "p", nullptr}));
  EXPECT_EQ(blocked.wait_for(milliseconds(100)), std::future_status::timeout);
  std::string b(4, '\0');
  // Three packets are held, more than the limit, and the next number is missing, so the read fails
  // instead of waiting for it.
  EXPECT_EQ(await(small->Read(std::as_writable_bytes(std::span(b)))).error().Text(), "packet queue is too large");
  // The failed read did not let the fourth push through; only closing releases it, with an error.
  // Later pushes get the same one.
  small->Close();
  EXPECT_EQ(blocked.get().Text(), ErrClosedPipe().Text());
  EXPECT_EQ(await(small->Push(Packet{0, "p", nullptr})).Text(), ErrClosedPipe().Text());

  auto closing = std::make_shared<UploadQueue>(30);
  std::string b2(4, '\0');
  auto r = start(closing->Read(std::as_writable_bytes(std::span(b2))));
  // Closing ends a waiting read with EOF, whereas a push gets the closed pipe error.
  closing->Close();
  EXPECT_TRUE(r.get().error().Is(ErrEOF()));

  auto streamQ = std::make_shared<UploadQueue>(30);
  auto [a, z] = loopPair();
  // A packet may carry a connection instead of data, and the queue then reads from it. From there
  // on both a second connection and a plain packet are refused with the same text.
  EXPECT_FALSE(await(streamQ->Push(Packet{0, "", a})));
  EXPECT_EQ(await(streamQ->Push(Packet{0, "", z})).Text(), "uploadQueue.reader already exists");
  EXPECT_EQ(await(streamQ->Push(Packet{0, "x", nullptr})).Text(), "uploadQueue.reader already exists");
  sendAll(z, "via stream");
  EXPECT_EQ(std::string_view(b2.data(), *await(streamQ->Read(std::as_writable_bytes(std::span(b2))))), "via ");
  streamQ->Close();
  z->Close();
}

}  // namespace
}  // namespace korvel::xhttp
