/*
 * Makes and checks the tunnel's time-stamped tokens, and carries early handshake bytes in URL
 * queries and authorize responses. A token is signed over mode, method, path and time, and placed
 * in both a header and the query; the checking side signs the same fields again and compares. The
 * response writer and parser here form a pair, as do the setter and reader of the early data
 * query. The rest chooses the handshake for a dialed connection, marks connections whose early
 * handshake is done, and supplies a clock.
 */
#include "korvel/transport/sudoku/obfs/httpmask/auth.h"

#include "korvel/common/base/first_of.h"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cstring>
#include <map>

#include "korvel/common/base/format.h"
#include "korvel/common/convert/base64.h"
#include "korvel/component/http/message.h"
#include "korvel/transport/sudoku/obfs/httpmask/httpmask.h"

namespace korvel::sudoku::httpmask {

namespace {

int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Escapes a query name or value: "a b/" becomes "a+b%2F". The loop variable is unsigned because
// std::isalnum is undefined for negative values and the shift indexes hx.
std::string queryEscape(std::string_view s) {
  static const char* hx = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hx[c >> 4]);
      out.push_back(hx[c & 15]);
    }
  }
  return out;
}

namespace {

using queryValues = std::map<std::string, std::vector<std::string>>;

// The query of a request target or URL, decoded; a parse failure is the error.
Result<queryValues> parseQuery(std::string_view query) {
  queryValues v;
  // An empty query has no parameters (the parser would give one with an empty name).
  if (query.empty()) return v;
  // The parser expects a whole reference, so the question mark is put back. Repeated names keep
  // their values in order: "a=1&b=2&a=3" gives a the values 1 and 3. A name without an equals sign
  // gets an empty value.
  std::string text = "?" + std::string(query);
  auto ref = boost::urls::parse_relative_ref(text);
  if (!ref) return Fail(Sprintf("invalid URL query: %s", ref.error().message()));
  for (auto p : ref->params()) v[std::string(p.key)].push_back(p.has_value ? std::string(p.value) : std::string());
  return v;
}

// Names in ascending order, as url.Values.Encode gives them.
std::string encodeQuery(const queryValues& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    for (const auto& x : vals) {
      if (!out.empty()) out.push_back('&');
      out += queryEscape(k) + "=" + queryEscape(x);
    }
  }
  return out;
}

// Splits a target or URL at its query; the fragment stays behind the query.
struct urlParts {
  std::string before, query, fragment;
  bool hasQuery = false;
};
urlParts splitURL(std::string_view u) {
  urlParts p;
  // The fragment is cut first, since a question mark after the hash belongs to it. "/p?a=1#x?y"
  // splits into "/p", "a=1" and "#x?y".
  auto hash = u.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(u.substr(hash));
    u = u.substr(0, hash);
  }
  auto q = u.find('?');
  p.before = std::string(u.substr(0, q));
  if (q != std::string_view::npos) {
    // Tells "/p?", which has an empty query, from "/p", which has none.
    p.hasQuery = true;
    p.query = std::string(u.substr(q + 1));
  }
  return p;
}

}  // namespace

std::string encodeBase64URL(std::span<const uint8_t> b) { return EncodeBase64(b, Base64::RawURL); }

Result<Bytes> decodeBase64URL(std::string_view s) {
  // The codec also skips line breaks; a token never holds one, so they are refused here.
  if (s.find_first_of("\r\n=") != std::string_view::npos) return Fail("illegal base64 data");
  auto d = convert::DecodeBase64(s, convert::Base64::RawURL);
  if (!d.ok) return Fail("illegal base64 data");
  return Bytes(d.bytes.begin(), d.bytes.end());
}

// A blank key gives null, which the free functions below take as authentication being off. The
// prefix makes the derived key differ from a plain SHA-256 of the configured one.
tunnelAuthPtr newTunnelAuth(std::string_view key, std::chrono::seconds skew) {
  auto k = trimSpace(key);
  if (k.empty()) return nullptr;
  auto a = std::make_shared<tunnelAuth>();
  std::string label = "sudoku-httpmask-auth-v1:" + std::string(k);
  // libsodium, not OpenSSL: tokens are made and checked on I/O threads, where OpenSSL would keep state per thread.
  crypto_hash_sha256(a->key.data(), reinterpret_cast<const unsigned char*>(label.data()), label.size());
  // A zero or negative skew becomes 60 seconds, so the stored value is positive and verifyValue
  // can convert it to unsigned.
  a->skew = skew.count() <= 0 ? std::chrono::seconds(60) : skew;
  return a;
}

// Both sides must build the same message. The method is trimmed and uppercased, with empty meaning
// GET, and the path is trimmed, but the mode is used exactly as given.
std::array<uint8_t, 16> tunnelAuth::sign(std::string_view mode, std::string_view method, std::string_view path,
                                         int64_t t) const {
  std::string m(trimSpace(method));
  for (auto& c : m) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (m.empty()) m = "GET";
  std::string msg(mode);
  // The zero bytes separate the fields, so that moving a letter from the end of one to the start
  // of the next changes the signature.
  msg.push_back('\0');
  msg += m;
  msg.push_back('\0');
  msg += trimSpace(path);
  msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(char(uint64_t(t) >> (8 * i)));
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  crypto_auth_hmacsha256_final(&st, mac);
  std::array<uint8_t, 16> out{};
  // Only the first 16 of the 32 HMAC bytes are kept, which shortens the token.
  std::memcpy(out.data(), mac, 16);
  return out;
}

// The token is 8 big-endian time bytes followed by the 16 signature bytes. These 24 bytes encode
// to exactly 32 characters without padding.
std::string tunnelAuth::token(std::string_view mode, std::string_view method, std::string_view path,
                              SysTime now) const {
  int64_t t = unixSeconds(now);
  Bytes raw;
  for (int i = 7; i >= 0; --i) raw.push_back(uint8_t(uint64_t(t) >> (8 * i)));
  auto sig = sign(mode, method, path, t);
  raw.insert(raw.end(), sig.begin(), sig.end());
  return encodeBase64URL(raw);
}

bool tunnelAuth::verifyValue(std::string_view value, std::string_view mode, std::string_view method,
                             std::string_view path, SysTime now) const {
  auto v = trimSpace(value);
  if (v.empty()) return false;
  // A "Bearer " prefix is optional and matched in any letter case, so the header value and the
  // bare query value both work. A value of seven characters or fewer is too short to hold the
  // prefix and a token.
  if (v.size() > 7) {
    bool bearer = true;
    for (size_t i = 0; i < 7; ++i) {
      if (std::tolower(static_cast<unsigned char>(v[i])) != "bearer "[i]) bearer = false;
    }
    if (bearer) v = trimSpace(v.substr(7));
  }
  auto raw = decodeBase64URL(v);
  if (!raw || raw->size() != 24) return false;
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | (*raw)[size_t(i)];
  // t is the peer's and may sit at either 64-bit end: the difference is taken only once it is known to fit.
  int64_t n = unixSeconds(now), ts = int64_t(t);
  // Unsigned subtraction of the smaller from the larger gives the true distance even at opposite
  // ends of the signed range. With a skew of 60, a token made 60 seconds ago passes and one made
  // 61 seconds ago does not; the same holds for times ahead.
  uint64_t diff = ts > n ? uint64_t(ts) - uint64_t(n) : uint64_t(n) - uint64_t(ts);
  if (diff > uint64_t(skew.count())) return false;
  auto want = sign(mode, method, path, int64_t(t));
  uint8_t acc = 0;
  // Differences are gathered over all 16 bytes with no early exit, so the time taken does not show
  // how many bytes matched.
  for (size_t i = 0; i < 16; ++i) acc |= uint8_t(want[i] ^ (*raw)[8 + i]);
  return acc == 0;
}

bool verifyValue(const tunnelAuthPtr& a, std::string_view value, std::string_view mode, std::string_view method,
                 std::string_view path, SysTime now) {
  // Without a key there is nothing to check, and every request passes.
  if (!a) return true;
  return a->verifyValue(value, mode, method, path, now);
}

// The signature covers the method and path given as arguments, not those in the request, so the
// caller must pass the values the other end will check.
void applyTunnelAuth(http::Request* req, const tunnelAuthPtr& auth, std::string_view mode, std::string_view method,
                     std::string_view path, SysTime now) {
  if (!req || !auth) return;
  auto tok = auth->token(mode, method, path, now);
  if (tok.empty()) return;
  req->Headers.Set("Authorization", "Bearer " + tok);
  auto parts = splitURL(req->Url.Target);
  auto q = parseQuery(parts.query);
  // If the existing query cannot be parsed, its parameters are dropped and the target carries only
  // auth.
  queryValues v = q ? *q : queryValues{};
  v["auth"] = {tok};
  req->Url.Target = parts.before + "?" + encodeQuery(v);
}

// Adds the payload as "ed", replacing any earlier one. For the bytes 01 02, "/x?b=1&a=2#f" becomes
// "/x?a=2&b=1&ed=AQI#f". An empty payload returns the URL unchanged and unchecked.
Result<std::string> setEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload) {
  if (payload.empty()) return std::string(url);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail(Sprintf("parse %q: %s", std::string(url), parsed.error().message()));
  auto parts = splitURL(url);
  auto q = parseQuery(parts.query);
  if (!q) return Fail(q.error());
  (*q)["ed"] = {encodeBase64URL(payload)};
  return parts.before + "?" + encodeQuery(*q) + parts.fragment;
}

// An empty result means no early data, whether the query, the parameter or its value is absent.
// Only a value that is present but not valid base64 is an error.
Result<Bytes> parseEarlyDataQuery(std::string_view target) {
  auto parts = splitURL(target);
  if (!parts.hasQuery) return Bytes();
  auto q = parseQuery(parts.query);
  if (!q) return Bytes();  // an unreadable query carries no early data
  auto it = q->find("ed");
  if (it == q->end() || it->second.empty()) return Bytes();
  auto v = trimSpace(it->second.front());
  if (v.empty()) return Bytes();
  return decodeBase64URL(v);
}

bool isTunnelTokenByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Returns the rest of the first line that starts with the prefix, trimmed. A missing field and an
// empty one both give an empty string.
std::string findAuthorizeField(std::string_view body, std::string_view prefix) {
  size_t start = 0;
  // Equality is allowed because start reaches size() after a final newline; substr then gives an
  // empty last line and the loop ends.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    auto line = trimSpace(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (line.starts_with(prefix)) return std::string(trimSpace(line.substr(prefix.size())));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "";
}

// The token runs from "token=" to the first byte outside the URL-safe base64 alphabet, so a line
// break ends it. "token=abc\ned=AQI" gives the token "abc" and the early bytes 01 02. The ed line
// is optional, but one that does not decode fails the whole response.
Result<authorizeResponse> parseAuthorizeResponse(std::string_view body) {
  auto b = trimSpace(body);
  auto at = b.find("token=");
  if (at == std::string_view::npos) return Fail("missing token");
  size_t i = at + 6, j = i;
  while (j < b.size() && isTunnelTokenByte(b[j])) ++j;
  if (j == i) return Fail("empty token");
  authorizeResponse r;
  r.token = std::string(b.substr(i, j - i));
  auto ed = findAuthorizeField(b, "ed=");
  if (!ed.empty()) {
    auto d = decodeBase64URL(ed);
    if (!d) return Fail(Errorf("decode early authorize payload failed: %w", d.error()));
    r.earlyPayload = std::move(*d);
  }
  return r;
}

// Trailing line breaks are cut from the token so that the ed field starts on the very next line.
// The token "abc" with the bytes 01 02 makes a 16-byte body, which Content-Length states.
std::string tokenHTTPResponseWithEarlyData(std::string_view token, std::span<const uint8_t> early) {
  std::string body = "token=";
  auto t = token;
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
  body += t;
  if (!early.empty()) body += "\ned=" + encodeBase64URL(early);
  return Sprintf(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nPragma: "
      "no-cache\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
      body.size(), body);
}

// Runs one of the two at most. The early handshake goes first if it can wrap and is ready; having
// no Ready function counts as ready. Otherwise the upgrade runs, if set. A null connection from
// either means success with c kept as it is.
net::Task<Result<net::ConnPtr>> applyEarlyHandshakeOrUpgrade(net::ConnPtr c, const TunnelDialOptions& opts) {
  auto& eh = opts.EarlyHandshake;
  if (eh && eh->WrapConn && (!eh->Ready || eh->Ready())) {
    auto w = eh->WrapConn(c);
    if (!w) co_return Fail(w.error());
    co_return *w ? *w : c;
  }
  if (opts.Upgrade) {
    auto u = co_await opts.Upgrade(c);
    if (!u) co_return Fail(u.error());
    co_return *u ? *u : c;
  }
  co_return c;
}

net::ConnPtr wrapEarlyHandshakeConn(net::ConnPtr c, std::string userHash) {
  return std::make_shared<earlyHandshakeConn>(std::move(c), std::move(userHash));
}

// The flag tells a marked connection with an empty hash from one that is not marked. Only the
// outermost object is examined, so a further wrapper around it hides the mark.
std::pair<std::string, bool> EarlyHandshakeUserHash(const net::ConnPtr& c) {
  if (!c) return {"", false};
  if (auto* e = dynamic_cast<earlyHandshakeConn*>(c.get())) return {e->HTTPMaskEarlyHandshakeUserHash(), true};
  return {"", false};
}

TunnelClock systemTunnelClock() {
  TunnelClock c;
  c.Now = [] { return std::chrono::system_clock::now(); };
  // Gives true only when the full delay has passed and the context is still live. The context is
  // tested once more because it may end just as the sleep does.
  c.Wait = [](ContextPtr ctx, std::chrono::nanoseconds d) -> net::Task<bool> {
    auto slept = Sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    auto ended = ctx->Wait();
    auto r = co_await FirstOf(std::move(slept), std::move(ended));
    co_return r.index() == 0 && std::get<0>(r) && !ctx->Done();
  };
  return c;
}

// Both functions must be set; a clock with just one is replaced whole, so Now and Wait do not come
// from different clocks.
TunnelClock tunnelClockOr(const TunnelClock& c) { return c.Now && c.Wait ? c : systemTunnelClock(); }

}  // namespace korvel::sudoku::httpmask
