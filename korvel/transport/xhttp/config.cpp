/*
 * Turns the transport's textual settings into ranges and names, and uses them to write and read
 * the HTTP requests that carry session and sequence ids, uplink data and padding. The getters
 * parse the setting on each call and put a default in place of an empty one, so a bad value shows
 * up as an error there. The two Fill methods work in a fixed order: headers first, as that step
 * replaces the whole set, then padding, then the ids. The extracting methods take the same
 * placements apart again on the receiving side. The random engine behind randMu is the mutable
 * state shared between calls.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/format.h"
#include "korvel/transport/xhttp/xhttp.h"

namespace korvel::xhttp {
namespace {

std::mutex randMu;
// The engine is seeded on first use and handed out by reference, so the caller must hold randMu
// for as long as it draws from it.
std::mt19937_64& rng() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Accepts a number only if it fills the whole text: "12a" stops at the "a" and is refused, as are
// an empty text and a leading plus sign.
Result<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing %q: value out of range", std::string(s)));
    return Fail(Errorf("parsing %q: invalid syntax", std::string(s)));
  }
  return v;
}

// A single number stands for both ends, so "30" gives 30 to 30, while "100-1000" gives 100 to 1000
// and "1-2-3" is refused. Every dash separates, so "-5" becomes an empty part and "5" and fails on
// the empty part. Spaces around either number are dropped.
Result<Range> parseRange(std::string_view text) {
  std::string_view t = trim(text);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = t.find('-', start);
    parts.push_back(t.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 1) {
    auto n = parseInt(trim(parts[0]));
    if (!n) return Fail(n.error());
    return Range{*n, *n};
  }
  if (parts.size() > 2) return Fail(Errorf("invalid range: %s", std::string(text)));
  auto a = parseInt(trim(parts[0]));
  if (!a) return Fail(a.error());
  auto b = parseInt(trim(parts[1]));
  if (!b) return Fail(b.error());
  // Refusing "9-3" here keeps Max at or above Min, which Range::Rand relies on when it subtracts
  // them.
  if (*a < 0 || *b < *a) return Fail(Errorf("invalid range: %s", std::string(text)));
  return Range{*a, *b};
}

Result<Range> normalized(const std::string& v, std::string_view fallback, std::string_view key, bool refuseZero) {
  auto r = ParseRange(v, fallback);
  if (!r) return Fail(Errorf("invalid %s: %w", std::string(key), r.error()));
  // The upper end alone decides: "0" is refused, but "0-5" passes and can still yield zero when
  // drawn.
  if (refuseZero && r->Max == 0) return Fail(Errorf("invalid %s: must be greater than zero", std::string(key)));
  return r;
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Works byte by byte, so a multi-byte character becomes several escapes. A space turns into "+",
// which is why a literal plus must be written as "%2B".
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A malformed escape is not an error: "%zz" or a trailing "%4" is copied through unchanged.
    // The bound on i + 2 keeps both digit reads inside the text.
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits; the loop's own step then passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query as key to values, in the order each key's values came.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> m;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty parts, as in "a=1&&b=2", are dropped rather than stored under an empty key.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k = queryUnescape(part.substr(0, eq));
    // Only the first "=" splits, so "k=a=b" yields "a=b". A bare "k" yields an empty value and
    // still counts as present.
    std::string v = eq == std::string_view::npos ? "" : queryUnescape(part.substr(eq + 1));
    m[k].push_back(std::move(v));
  }
  return m;
}

// Keys come out in the map's sorted order, not in the order they were parsed: "b=1&a=2" is written
// back as "a=2&b=1".
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out;
  for (const auto& [k, vs] : m)
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += queryEscape(k) + "=" + queryEscape(v);
    }
  return out;
}

// RFC 7541 Appendix B: the code length in bits of every byte value.
constexpr uint8_t kHuffmanLen[256] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28,
    28, 28, 28, 28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,  5,  5,  5,  6,
    6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
    7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,  15, 5,  6,  5,  6,  5,  6,  6,
    6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28, 20, 22,
    20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23, 24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23,
    22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22,
    23, 23, 20, 22, 22, 22, 23, 22, 22, 23, 26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23, 22, 22,
    25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
};

// Fills out with n characters drawn evenly from set, which must hold at most 256 characters
// because one random byte picks each of them. On false, out may be untouched or partly filled, so
// its content must not be used.
bool randStringFromCharset(int64_t n, std::string_view set, std::string& out) {
  if (n < 1 || set.empty()) return false;
  const size_t k = set.size();
  // Bytes at or above the largest multiple of k are thrown away, otherwise the first characters
  // would come up more often. With 62 characters, 256 % 62 is 8, so the limit is 248 and bytes 248
  // to 255 are skipped.
  const unsigned limit = 256 - (256 % k);
  out.clear();
  unsigned char block[256];
  while (static_cast<int64_t>(out.size()) < n) {
    if (RAND_bytes(block, sizeof block) != 1) return false;
    for (unsigned char b : block) {
      if (b >= limit) continue;
      out += set[b % k];
      if (static_cast<int64_t>(out.size()) == n) break;
    }
  }
  return true;
}

}  // namespace

// Both ends can be drawn. Max must not be below Min, because the unsigned difference would wrap to
// a huge width. A fixed range returns before taking the lock.
int64_t Range::Rand() const {
  if (Min == Max) return Min;
  std::lock_guard lk(randMu);
  return Min + static_cast<int64_t>(std::uniform_int_distribution<uint64_t>(0, uint64_t(Max - Min))(rng()));
}

// Text made of blanks counts as unset. The fallback goes through the same parser, so it follows
// the same syntax.
Result<Range> ParseRange(std::string_view text, std::string_view fallback) {
  if (trim(text).empty()) return parseRange(fallback);
  return parseRange(text);
}

Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* c) {
  // No reuse settings at all is valid and yields the default ranges; with settings present, the
  // first one that fails to parse ends the work with its error.
  if (!c) return ManagerRanges{};
  auto a = normalized(c->MaxConcurrency, "0", "max-concurrency", false);
  if (!a) return Fail(a.error());
  auto b = normalized(c->MaxConnections, "0", "max-connections", false);
  if (!b) return Fail(b.error());
  return ManagerRanges{*a, *b};
}

Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* c) {
  if (!c) return EntryRanges{};
  auto a = normalized(c->CMaxReuseTimes, "0", "c-max-reuse-times", false);
  if (!a) return Fail(a.error());
  auto b = normalized(c->HMaxRequestTimes, "0", "h-max-request-times", false);
  if (!b) return Fail(b.error());
  auto d = normalized(c->HMaxReusableSecs, "0", "h-max-reusable-secs", false);
  if (!d) return Fail(d.error());
  return EntryRanges{*a, *b, *d};
}

std::string Config::NormalizedMode() const { return Mode.empty() ? "auto" : Mode; }

// An explicit mode is returned as it stands, without a check against known names. For "auto", no
// reality gives "packet-up"; with reality, a separate download config gives "stream-up" and its
// absence "stream-one".
std::string Config::EffectiveMode(bool reality) const {
  std::string m = NormalizedMode();
  if (m != "auto") return m;
  if (!reality) return "packet-up";
  return DownloadConfig ? "stream-up" : "stream-one";
}

// The result starts and ends with a slash: "a" becomes "/a/" and an empty path becomes "/".
std::string Config::NormalizedPath() const {
  std::string p = Path;
  if (p.empty()) return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p += '/';
  return p;
}

std::string Config::GetNormalizedUplinkHTTPMethod() const { return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod; }
std::string Config::GetNormalizedSessionPlacement() const { return SessionPlacement.empty() ? "path" : SessionPlacement; }
std::string Config::GetNormalizedSeqPlacement() const { return SeqPlacement.empty() ? "path" : SeqPlacement; }
std::string Config::GetNormalizedUplinkDataPlacement() const {
  return UplinkDataPlacement.empty() ? "body" : UplinkDataPlacement;
}

std::string Config::GetNormalizedSessionKey() const {
  // A configured key wins for any placement. Path placement has no default key because placeMeta
  // appends the bare value as a segment there.
  if (!SessionKey.empty()) return SessionKey;
  auto p = GetNormalizedSessionPlacement();
  if (p == "query" || p == "cookie") return "x_session";
  if (p == "header") return "X-Session";
  return "";
}

std::string Config::GetNormalizedSeqKey() const {
  if (!SeqKey.empty()) return SeqKey;
  auto p = GetNormalizedSeqPlacement();
  if (p == "query" || p == "cookie") return "x_seq";
  if (p == "header") return "X-Seq";
  return "";
}

Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return normalized(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs", false);
}
// Zero is refused for this setting and the next two, while the stream-up seconds above accept it.
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return normalized(ScMaxBufferedPosts, "30", "sc-max-buffered-posts", true);
}
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return normalized(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes", true);
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return normalized(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms", true);
}
// Zero is allowed: GeneratePadding then returns an empty text.
Result<Range> Config::GetNormalizedXPaddingBytes() const {
  auto r = ParseRange(XPaddingBytes, "100-1000");
  if (!r) return Fail(Errorf("invalid x-padding-bytes: %w", r.error()));
  return r;
}

Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  Range r;
  if (!trim(UplinkChunkSize).empty()) {
    auto p = parseRange(UplinkChunkSize);
    if (!p) return Fail(Errorf("invalid uplink-chunk-size: %w", p.error()));
    r = *p;
  }
  // An upper end of zero selects a default that depends on where the data travels; outside cookies
  // and headers that is the post size limit, whose own error can surface here.
  if (r.Max == 0) {
    auto pl = GetNormalizedUplinkDataPlacement();
    if (pl == "cookie") return Range{2048, 3072};
    if (pl == "header") return Range{3072, 4096};
    return GetNormalizedScMaxEachPostBytes();
  }
  // Raises small sizes to a floor of 64 while keeping the range ordered: "10-500" becomes 64 to
  // 500, and "10-20" becomes 64 to 64.
  if (r.Min < 64) {
    r.Min = 64;
    if (r.Max < 64) r.Max = 64;
  }
  return r;
}

Header Config::GetRequestHeader() const {
  Header h;
  // Configured headers go in before the defaults, because TryDefaultHeadersWith reads the
  // User-Agent set here to decide what to add.
  for (const auto& [k, v] : Headers) h.Set(http::CanonicalHeaderKey(k), v);
  TryDefaultHeadersWith(h, "fetch");
  return h;
}

namespace {
// The chunks of payload's URL-safe unpadded base64, sizes drawn from chunk.
std::vector<std::string> payloadChunks(std::string_view payload, Range chunk) {
  std::vector<std::string> out;
  // An empty payload yields no chunks, so no data header or cookie is produced for it.
  if (payload.empty()) return out;
  std::string enc = EncodeBase64(payload, Base64::RawURL);
  size_t off = 0;
  while (off < enc.size()) {
    // A range may draw zero; taking at least one character keeps the loop moving. For example, 100
    // payload bytes encode to 134 characters, and a fixed size of 64 cuts them into 64, 64 and 6.
    int64_t n = std::max<int64_t>(1, chunk.Rand());
    size_t take = std::min(enc.size() - off, static_cast<size_t>(n));
    out.push_back(enc.substr(off, take));
    off += take;
  }
  return out;
}
}  // namespace

// The index in each name, counted from zero, records the order of the pieces. Headers join it with
// a dash, the cookie variant below with an underscore.
Header Config::GetRequestHeaderWithPayload(std::string_view payload, Range chunk) const {
  Header h = GetRequestHeader();
  auto chunks = payloadChunks(payload, chunk);
  for (size_t i = 0; i < chunks.size(); ++i)
    h.Set(http::CanonicalHeaderKey(UplinkDataKey + "-" + std::to_string(i)), chunks[i]);
  return h;
}

std::vector<Cookie> Config::GetRequestCookiesWithPayload(std::string_view payload, Range chunk) const {
  std::vector<Cookie> out;
  auto chunks = payloadChunks(payload, chunk);
  for (size_t i = 0; i < chunks.size(); ++i) out.push_back({UplinkDataKey + "_" + std::to_string(i), chunks[i]});
  return out;
}

// Cuts at the first question mark, which neither half keeps, so "/a?" and "/a" give the same
// result.
std::pair<std::string, std::string> SplitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

// None means the key is missing, while an empty string means it is there without a value. With
// repeated keys, the first value wins.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  auto m = parseQuery(query);
  auto it = m.find(std::string(key));
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// Replaces every earlier value of the key with this one, and rewrites the rest of the query in
// sorted, freshly escaped form.
std::string SetQueryValue(std::string_view query, std::string_view key, std::string_view value) {
  auto m = parseQuery(query);
  m[std::string(key)] = {std::string(value)};
  return encodeQuery(m);
}

// Extends the existing Cookie header instead of adding a second one, giving "a=1; b=2". Name and
// value are written as given, without escaping.
void AddCookie(Header& h, std::string_view name, std::string_view value) {
  std::string c = std::string(name) + "=" + std::string(value);
  std::string have = h.Get("Cookie");
  h.Set("Cookie", have.empty() ? c : have + "; " + c);
}

namespace {
void placeMeta(Request& req, std::string_view placement, std::string_view key, std::string_view value) {
  // An empty value leaves the request untouched, which is how a stream request goes out without a
  // sequence id.
  if (value.empty()) return;
  if (placement == "path") {
    auto [path, query] = SplitTarget(req.Url.Target);
    // Adds the separating slash only where it is lacking, so "/x?q=1" with the value "s1" becomes
    // "/x/s1?q=1".
    if (path.empty() || path.back() != '/') path += '/';
    path += value;
    req.Url.Target = query.empty() ? path : path + "?" + query;
  } else if (placement == "query") {
    auto [path, query] = SplitTarget(req.Url.Target);
    req.Url.Target = path + "?" + SetQueryValue(query, key, value);
  } else if (placement == "cookie") {
    AddCookie(req.Headers, key, value);
  } else if (placement == "header") {
    req.Headers.Set(http::CanonicalHeaderKey(key), std::string(value));
  }
}

// Gives an empty string for a missing value and for a placement not listed here, so callers can't
// tell absent from empty. Path values are read by ExtractMetaFromRequest instead.
std::string readMeta(const http::ServerRequest& req, std::string_view placement, std::string_view key) {
  if (placement == "query") return QueryValue(SplitTarget(req.Target).second, key).value_or("");
  if (placement == "cookie") return http::RequestCookie(req.Headers, key).value_or("");
  if (placement == "header") return req.Headers.Get(http::CanonicalHeaderKey(key));
  return "";
}
}  // namespace

void Config::ApplyMetaToRequest(Request& req, std::string_view sessionID, std::string_view seq) const {
  // The session must be placed before the sequence: when both go in the path, the reader expects
  // them as the first and second segments.
  placeMeta(req, GetNormalizedSessionPlacement(), GetNormalizedSessionKey(), sessionID);
  placeMeta(req, GetNormalizedSeqPlacement(), GetNormalizedSeqKey(), seq);
}

// The caller must pass a path that req.Path begins with, since only its length is used to cut the
// prefix. With "/x/" and "/x/s1/7" the segments are "s1" and "7".
Config::Meta Config::ExtractMetaFromRequest(const http::ServerRequest& req, std::string_view path) const {
  const auto sp = GetNormalizedSessionPlacement(), qp = GetNormalizedSeqPlacement();
  std::vector<std::string> segs;
  if (sp == "path" || qp == "path") {
    // Capping the offset matters for a request path shorter than the prefix, because substr throws
    // when it starts past the end.
    std::string_view rest = std::string_view(req.Path).substr(std::min(path.size(), req.Path.size()));
    for (;;) {
      size_t s = rest.find('/');
      segs.emplace_back(rest.substr(0, s));
      if (s == std::string_view::npos) break;
      rest = rest.substr(s + 1);
    }
  }
  Meta m;
  // Indexing the first segment is valid because the loop stores one, possibly empty, even when
  // nothing follows the prefix.
  m.SessionID = sp == "path" ? segs[0] : readMeta(req, sp, GetNormalizedSessionKey());
  if (qp == "path") {
    // The sequence moves up to the first segment when the session travels elsewhere.
    size_t i = sp == "path" ? 1 : 0;
    if (i < segs.size()) m.Seq = segs[i];
  } else {
    m.Seq = readMeta(req, qp, GetNormalizedSeqKey());
  }
  return m;
}

Error Config::applyPadding(Request& req) const {
  auto r = GetNormalizedXPaddingBytes();
  if (!r) return r.error();
  XPaddingConfig c;
  c.Length = r->Rand();
  if (!XPaddingObfsMode) {
    // The padding rides as a query parameter of a Referer built from the request's own URL. That
    // URL is copied now, so ids added to the target later don't appear in it.
    c.Placement = {"queryInHeader", "x_padding", "Referer", req.Url.String()};
  } else {
    c.Placement = {XPaddingPlacement, XPaddingKey, XPaddingHeader, req.Url.String()};
    c.Method = XPaddingMethod;
  }
  ApplyXPaddingToRequest(req, c);
  return {};
}

Error Config::FillStreamRequest(Request& req, std::string_view sessionID) const {
  // This assignment drops whatever headers the caller had set, so it must precede the padding and
  // the ids, both of which may write headers.
  req.Headers = GetRequestHeader();
  if (auto e = applyPadding(req)) return e;
  ApplyMetaToRequest(req, sessionID, "");
  if (req.Body && !NoGRPCHeader) req.Headers.Set("Content-Type", "application/grpc");
  return {};
}

Error Config::FillPacketRequest(Request& req, std::string_view sessionID, std::string_view seq,
                                std::string payload) const {
  const auto p = GetNormalizedUplinkDataPlacement();
  if (p == "body" || p == "auto") {
    req.Headers = GetRequestHeader();
    req.Body = http::StringReader(std::move(payload));
  } else {
    // The payload travels in cookies or headers here, so the body is set to an empty reader.
    req.Body = http::StringReader("");
    if (p == "cookie") {
      // Must come before the cookies are added, because assigning the headers afterwards would
      // discard them.
      req.Headers = GetRequestHeader();
      auto r = GetNormalizedUplinkChunkSize();
      if (!r) return r.error();
      for (const auto& c : GetRequestCookiesWithPayload(payload, *r)) AddCookie(req.Headers, c.Name, c.Value);
    } else if (p == "header") {
      auto r = GetNormalizedUplinkChunkSize();
      if (!r) return r.error();
      req.Headers = GetRequestHeaderWithPayload(payload, *r);
    }
  }
  if (auto e = applyPadding(req)) return e;
  ApplyMetaToRequest(req, sessionID, seq);
  return {};
}

void Config::WriteResponseHeader(http::ResponseWriter& w, std::string_view method, const Header& reqHeaders) const {
  auto& h = w.Headers();
  std::string origin = reqHeaders.Get("Origin");
  // Echoes the caller's origin because browsers reject "*" on a response that allows credentials,
  // which cookie placements switch on below.
  h.Set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  if (GetNormalizedSessionPlacement() == "cookie" || GetNormalizedSeqPlacement() == "cookie" ||
      XPaddingPlacement == "cookie" || GetNormalizedUplinkDataPlacement() == "cookie")
    h.Set("Access-Control-Allow-Credentials", "true");
  if (method == "OPTIONS") {
    std::string m = reqHeaders.Get("Access-Control-Request-Method");
    std::string hs = reqHeaders.Get("Access-Control-Request-Headers");
    // A preflight gets back the very method and headers it asked for, with "*" only where it named
    // none.
    h.Set("Access-Control-Allow-Methods", m.empty() ? "*" : m);
    h.Set("Access-Control-Allow-Headers", hs.empty() ? "*" : hs);
  }
}

// ---- padding ----

size_t HuffmanLen(std::string_view s) {
  uint64_t bits = 0;
  for (unsigned char c : s) bits += kHuffmanLen[c];
  // Rounds up to whole bytes, as HPACK does: "X0" takes 8 + 5 = 13 bits and so counts as 2.
  return static_cast<size_t>((bits + 7) / 8);
}

std::string GenerateTokenishPaddingBase62(int64_t target) {
  static constexpr std::string_view set = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // A first guess of 1.25 characters per target byte, since these characters take 5 to 8 bits
  // each. A target of 100 starts with 125 characters.
  int64_t n = std::max<int64_t>(1, (target * 10 + 7) / 8);
  std::string s;
  if (!randStringFromCharset(n, set, s)) return "";
  bool x = true;
  // Each round adds or removes one character until the encoded size is within 2 of the target. The
  // cap of 150 rounds ends the loop even if that size is not reached.
  for (int i = 0; i < 150; ++i) {
    int64_t size = static_cast<int64_t>(HuffmanLen(s));
    if (std::llabs(size - target) <= 2) break;
    if (size < target) {
      // X and Z both have 8-bit codes, so each one added grows the encoded size by exactly one
      // byte.
      s += x ? 'X' : 'Z';
      x = !x;
    } else {
      if (s.size() <= 1) break;
      s.pop_back();
    }
  }
  return s;
}

std::string GeneratePadding(std::string_view method, int64_t length) {
  if (length <= 0) return "";
  if (method == "tokenish") {
    auto s = GenerateTokenishPaddingBase62(length);
    if (!s.empty()) return s;
  }
  // Also the fallback when random generation fails. X encodes to 8 bits, so this text has the
  // requested length both in characters and in Huffman-coded bytes.
  return std::string(static_cast<size_t>(length), 'X');
}

void ApplyPaddingToQuery(Request& req, std::string_view name, std::string_view value) {
  if (name.empty() || value.empty()) return;
  auto [path, query] = SplitTarget(req.Url.Target);
  req.Url.Target = path + "?" + SetQueryValue(query, name, value);
}

void Config::ApplyXPaddingToHeader(Header& h, const XPaddingConfig& c) const {
  std::string pad = GeneratePadding(c.Method, c.Length);
  const auto& p = c.Placement;
  if (p.Placement == "header") {
    h.Set(http::CanonicalHeaderKey(p.Header), pad);
  } else if (p.Placement == "queryInHeader") {
    std::string base = p.RawURL;
    if (!base.empty()) {
      // Parsing serves only as a check: a base that fails leaves the header unset, and the text
      // itself is cut by hand below.
      auto u = http::URL::Parse(base);
      if (!u) return;
    }
    // Drops query and fragment so that the padding is the sole parameter: "/a?b=1#c" becomes "/a".
    std::string noQuery = base.substr(0, base.find('?'));
    size_t hash = noQuery.find('#');
    if (hash != std::string::npos) noQuery.resize(hash);
    h.Set(http::CanonicalHeaderKey(p.Header), noQuery + "?" + p.Key + "=" + pad);
  }
}

void Config::ApplyXPaddingToRequest(Request& req, const XPaddingConfig& c) const {
  const auto& p = c.Placement.Placement;
  if (p == "header" || p == "queryInHeader") {
    ApplyXPaddingToHeader(req.Headers, c);
    return;
  }
  std::string pad = GeneratePadding(c.Method, c.Length);
  if (p == "query") {
    ApplyPaddingToQuery(req, c.Placement.Key, pad);
  } else if (p == "cookie") {
    if (!c.Placement.Key.empty() && !pad.empty()) AddCookie(req.Headers, c.Placement.Key, pad);
  }
}

// Handles header and cookie placements. Padding configured for "query" adds nothing, since a
// response has no URL of its own to extend.
void Config::ApplyXPaddingToResponse(http::ResponseWriter& w, const XPaddingConfig& c) const {
  const auto& p = c.Placement.Placement;
  if (p == "header" || p == "queryInHeader") {
    ApplyXPaddingToHeader(w.Headers(), c);
    return;
  }
  if (p == "cookie") {
    std::string pad = GeneratePadding(c.Method, c.Length);
    // Add keeps Set-Cookie lines already on the response, where Set would replace them.
    if (!c.Placement.Key.empty() && !pad.empty()) w.Headers().Add("Set-Cookie", c.Placement.Key + "=" + pad + "; Path=/");
  }
}

namespace {
// The query of a URL text, or none when it does not parse as one.
std::optional<std::string> urlQuery(std::string_view text) {
  auto u = http::URL::Parse(text);
  if (!u) {
    // A path-only reference still carries a query.
    if (!text.empty() && text.front() == '/') return SplitTarget(text).second;
    return std::nullopt;
  }
  return SplitTarget(u->Target).second;
}
}  // namespace

// Without obfsMode, the Referer is tried first, or the request's own query if there is none.
// Otherwise the configured cookie, header and query key are tried in that order, and the first
// non-empty cookie or header decides.
std::string Config::ExtractXPaddingFromRequest(const http::ServerRequest& req, bool obfsMode) const {
  const std::string query = SplitTarget(req.Target).second;
  if (!obfsMode) {
    std::string ref = req.Headers.Get("Referer");
    if (ref.empty()) return QueryValue(query, "x_padding").value_or("");
    // A Referer that parses ends the search even if it has no padding; one that doesn't falls
    // through to the configured places.
    if (auto q = urlQuery(ref)) return QueryValue(*q, "x_padding").value_or("");
  }
  if (!XPaddingKey.empty()) {
    auto c = http::RequestCookie(req.Headers, XPaddingKey);
    if (c && !c->empty()) return *c;
  }
  if (!XPaddingHeader.empty()) {
    std::string v = req.Headers.Get(http::CanonicalHeaderKey(XPaddingHeader));
    if (!v.empty()) {
      if (XPaddingPlacement == "header") return v;
      if (auto q = urlQuery(v)) return QueryValue(*q, XPaddingKey).value_or("");
    }
  }
  if (auto v = QueryValue(query, XPaddingKey); v && !v->empty()) return *v;
  return "";
}

bool Config::IsPaddingValid(std::string_view p, int64_t min, int64_t max, std::string_view method) const {
  if (p.empty()) return false;
  // A max of zero or less asks for the configured bounds; if those fail to parse, the passed ones
  // stay in force.
  if (max <= 0) {
    if (auto r = GetNormalizedXPaddingBytes()) {
      min = r->Min;
      max = r->Max;
    }
  }
  if (method == "tokenish") {
    auto s = static_cast<int64_t>(HuffmanLen(p));
    // Allows the same deviation of 2 at which the generator stops adjusting, so bounds of 100 and
    // 1000 accept encoded sizes from 98 to 1002.
    return std::max<int64_t>(min - 2, 0) <= s && s <= max + 2;
  }
  auto n = static_cast<int64_t>(p.size());
  return min <= n && n <= max;
}

}  // namespace korvel::xhttp
