/*
 * Takes a control API request from its path to a handler and back to an answer. Serve parses the
 * query, runs the router's own middlewares, then tries the routes in the order they were added and
 * runs the first whose path and method both fit, after that route's middlewares. One Request
 * object goes through the whole chain, so values a middleware stores in it reach the handler. The
 * remaining helpers decode parameters and bodies and write JSON, text and error answers.
 */
#include "korvel/hub/route/common.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>

#include "korvel/common/convert/link.h"
#include "korvel/log/log.h"

namespace korvel::hub::route {
namespace {

// Splits patterns and request paths alike. Empty segments are kept, as match needs them to see a
// trailing slash: /a/b/ gives a, b and an empty one, while / and the empty path give no segments.
std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> segs;
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.empty()) return segs;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    segs.emplace_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segs;
}

// Whether segs match the pattern; the parameters are appended to params.
bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& segs,
           std::vector<std::pair<std::string, std::string>>& params) {
  // n is the segment count to compare with: /a/ has two segments but n drops to 1, so it matches
  // the pattern /a. The count stays at 2 when the pattern is /a/ itself.
  size_t n = segs.size();
  // A trailing slash is the route without it.
  if (n > 0 && segs.back().empty() && !(pattern.size() == n && pattern.back().empty())) --n;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const auto& p = pattern[i];
    if (p == "*") {
      if (i >= segs.size()) return false;
      std::string rest;
      for (size_t k = i; k < segs.size(); ++k) rest += (k > i ? "/" : "") + segs[k];
      params.emplace_back("*", std::move(rest));
      return true;
    }
    if (i >= n) return false;
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (segs[i].empty()) return false;
      params.emplace_back(p.substr(1, p.size() - 2), segs[i]);
    } else if (p != segs[i]) {
      return false;
    }
  }
  return pattern.size() == n;
}

}  // namespace

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

HTTPError newError(std::string_view message) { return HTTPError{log::RedactHosts(message)}; }
const HTTPError& ErrUnauthorized() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit; the other error bodies work alike.
  static const auto* e = new HTTPError(newError("Unauthorized"));
  return *e;
}
const HTTPError& ErrBadRequest() {
  static const auto* e = new HTTPError(newError("Body invalid"));
  return *e;
}
const HTTPError& ErrForbidden() {
  static const auto* e = new HTTPError(newError("Forbidden"));
  return *e;
}
const HTTPError& ErrNotFound() {
  static const auto* e = new HTTPError(newError("Resource not found"));
  return *e;
}
const HTTPError& ErrRequestTimeout() {
  static const auto* e = new HTTPError(newError("Timeout"));
  return *e;
}

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : QueryValues)
    if (k == key) return v;
  return {};
}
bool Request::HasQuery(std::string_view key) const {
  for (const auto& [k, v] : QueryValues)
    if (k == key) return true;
  return false;
}
std::string Request::Param(std::string_view key) const {
  for (const auto& [k, v] : Params)
    if (k == key) return v;
  return {};
}

std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  if (!convert::Unescape(s, false, out)) return std::nullopt;
  return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  if (!convert::Unescape(s, true, out)) return std::nullopt;
  return out;
}

std::string getEscapeParam(const Request& r, std::string_view key) {
  auto raw = r.Param(key);
  auto d = pathUnescape(raw);
  return d ? *d : raw;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty parts and parts with a semicolon are dropped: a=1&&b&c=x=y gives a with 1, b with an
    // empty value and c with x=y. Repeated keys are all kept, in order.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto k = queryUnescape(part.substr(0, eq));
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string encodeJSON(const boost::json::value& v) {
  std::string s = boost::json::serialize(v);
  std::string out;
  out.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out.push_back(c);
  }
  out.push_back('\n');
  return out;
}

Task<void> renderJSON(http::ResponseWriter& w, const boost::json::value& v, int status) {
  // body has to be a local of the coroutine: bytesOf gives only a view, and the write may suspend.
  std::string body = encodeJSON(v);
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status ? status : 200);
  co_await w.Write(bytesOf(body));
}

Task<void> renderError(http::ResponseWriter& w, int status, const HTTPError& e) {
  boost::json::object o;
  o["message"] = e.Message;
  boost::json::value v(std::move(o));
  co_await renderJSON(w, v, status);
}

Task<void> renderText(http::ResponseWriter& w, int status, std::string_view text) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  co_await w.Write(bytesOf(body));
}

Task<void> noContent(http::ResponseWriter& w) {
  w.WriteHeader(204);
  co_return;
}

Task<Result<std::string>> readBody(http::ServerRequest& r, size_t limit) {
  std::string out;
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto n = co_await r.Body->Read(buf);
    if (!n) {
      // End of input is the normal way out. The limit is tested before a block is appended: with a
      // limit of 10, blocks of 6 and 4 bytes pass, while 6 and 5 fail at the second.
      if (n.error().Is(ErrEOF())) co_return out;
      co_return Fail(n.error());
    }
    if (out.size() + *n > limit) co_return Fail("http: request body too large");
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

boost::json::value jsonOf(const Result<std::string>& text) {
  if (!text) return nullptr;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec) return nullptr;
  return v;
}

std::optional<boost::json::value> decodeFirst(std::string_view body) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (ec) return std::nullopt;
  // A bare number such as 12 is not complete until the input ends, since more digits could follow;
  // finish settles it. For an empty or cut-off body finish fails and the result is none.
  if (!p.done()) {
    p.finish(ec);
    if (ec) return std::nullopt;
  }
  return p.release();
}

std::optional<int64_t> parseInt(std::string_view s, int64_t lo, int64_t hi) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be consumed, so 12x is refused, as is a number too big for int64_t; lo
  // and hi themselves are allowed.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

void Router::Handle(std::string method, std::string_view pattern, HandlerFn h, std::vector<Middleware> mws) {
  routes_.push_back(route{std::move(method), splitPath(pattern), std::move(h), std::move(mws)});
}

void Router::Mount(std::string_view prefix, const Router& sub, std::vector<Middleware> mws) {
  auto pre = splitPath(prefix);
  // The routes are copied now, so one added to sub later is not seen here.
  for (const auto& r : sub.routes_) {
    route n = r;
    n.segs = pre;
    // The sub-router's "/" is the prefix itself.
    if (!(r.segs.empty())) n.segs.insert(n.segs.end(), r.segs.begin(), r.segs.end());
    // Outer checks run first: the mws given here, then sub's own, then the route's.
    n.mws = mws;
    n.mws.insert(n.mws.end(), sub.global_.begin(), sub.global_.end());
    n.mws.insert(n.mws.end(), r.mws.begin(), r.mws.end());
    routes_.push_back(std::move(n));
  }
}

Task<void> Router::Serve(http::ResponseWriter& w, http::ServerRequest& r) const {
  Request req{r, {}, {}, {}, {}, {}, {}, {}};
  auto q = r.Target.find('?');
  if (q != std::string::npos) req.QueryValues = parseQuery(std::string_view(r.Target).substr(q + 1));
  for (const auto& mw : global_) {
    auto go = mw(w, req);
    if (!co_await std::move(go)) co_return;
  }
  auto segs = splitPath(r.Path);
  bool pathKnown = false;
  for (const auto& rt : routes_) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!match(rt.segs, segs, params)) continue;
    pathKnown = true;
    // A path match with another method only sets pathKnown and the search goes on, so one path can
    // have an entry per method; 405 comes only when none of them fits.
    if (!rt.method.empty() && rt.method != r.Method) continue;
    req.Params = std::move(params);
    for (const auto& mw : rt.mws) {
      auto go = mw(w, req);
      if (!co_await std::move(go)) co_return;
    }
    co_await rt.h(w, req);
    co_return;
  }
  if (pathKnown) {
    w.WriteHeader(405);
    co_return;
  }
  co_await http::NotFound(w);
}

}  // namespace korvel::hub::route
