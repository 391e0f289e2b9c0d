/*
 * Builds the request handler of a control server and implements the routes that need no router of
 * their own. NewRouter stacks the checks in a fixed order, origin, CORS, host and then
 * authentication on the mounted routes, and a check either passes the request on or answers it
 * itself. Behind them are short JSON replies and streams, which push messages over a WebSocket or
 * the response body until a send fails or their source ends. A loopback-only server without a
 * secret relies on the origin and host checks in place of authentication.
 */
#include <malloc.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <ctime>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/runtime.h"
#include "korvel/constant/version.h"
#include "korvel/hub/route/common.h"
#include "korvel/hub/route/route.h"
#include "korvel/hub/route/state.h"
#include "korvel/hub/route/websocket.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/statistic/manager.h"

namespace korvel::hub::route {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The lambda takes unsigned char because tolower is undefined for most negative values, which
// bytes above 127 become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host of a Host header or an origin's authority, without port and brackets.
std::string hostOnly(std::string_view hostport) {
  // "[::1]:9090" has its closing bracket at 4, so three characters from position 1 give "::1".
  // Without a closing bracket everything after the opening one is kept.
  if (hostport.starts_with('[')) {
    auto end = hostport.find(']');
    return std::string(hostport.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  // Exactly one colon separates a port: "localhost:9090" becomes "localhost". Two or more mean a
  // bare IPv6 address, so "::1" stays whole.
  auto colon = hostport.find(':');
  if (colon != std::string_view::npos && hostport.find(':', colon + 1) == std::string_view::npos)
    hostport = hostport.substr(0, colon);
  return std::string(hostport);
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (lower(host) == "localhost") return true;
  auto ip = IP::Parse(host);
  return ip && ip->Unmap().IsLoopback();
}

namespace {

bool isLoopbackOrigin(std::string_view origin) {
  auto scheme = origin.find("://");
  // An origin with no scheme is never loopback. This covers "null", which browsers send for
  // sandboxed pages and other opaque origins.
  if (scheme == std::string_view::npos) return false;
  auto rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return isLoopbackHost(hostOnly(rest));
}

// The first star stands for any run of characters, even an empty one; a later star is matched
// literally as part of the suffix. A pattern without a star must equal the whole string.
bool wildcardMatch(std::string_view pattern, std::string_view s) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == s;
  auto pre = pattern.substr(0, star), suf = pattern.substr(star + 1);
  // The length test keeps prefix and suffix from sharing characters: "aba" starts with "ab" and
  // ends with "ba", but its 3 characters are fewer than the 4 that "ab*ba" needs.
  return s.size() >= pre.size() + suf.size() && s.starts_with(pre) && s.ends_with(suf);
}

struct corsPolicy {
  std::vector<std::string> origins;  // lower case
  bool all = false;
  bool privateNetwork = false;
  bool loopbackOnly = false;

  bool allowed(std::string_view origin) const {
    // Comes before the test of all, so even a "*" in the configuration admits no foreign origin to
    // a server without a secret.
    if (loopbackOnly && !isLoopbackOrigin(origin)) return false;
    if (all) return true;
    auto o = lower(origin);
    return std::any_of(origins.begin(), origins.end(), [&](const std::string& p) { return wildcardMatch(p, o); });
  }
};

bool methodAllowed(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// Compares the comma-separated names without regard to case or surrounding blanks. Empty items are
// skipped and an empty list is allowed; one unknown name refuses the whole request.
bool headersAllowed(std::string_view requested) {
  while (!requested.empty()) {
    auto comma = requested.find(',');
    auto h = requested.substr(0, comma);
    // After the last item this becomes empty, which ends the loop.
    requested = comma == std::string_view::npos ? std::string_view() : requested.substr(comma + 1);
    while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
    if (h.empty()) continue;
    auto l = lower(h);
    if (l != "content-type" && l != "authorization" && l != "origin")
      return false;
  }
  return true;
}

Middleware corsLayer(const Cors& c, bool loopbackOnly) {
  auto p = std::make_shared<corsPolicy>();
  p->loopbackOnly = loopbackOnly;
  // Private network access is never granted in loopback-only mode, whatever the configuration
  // says.
  p->privateNetwork = c.AllowPrivateNetwork && !loopbackOnly;
  // No configured origins means that all are allowed, the same as an explicit "*".
  p->all = c.AllowOrigins.empty();
  for (const auto& o : c.AllowOrigins) {
    if (o == "*") p->all = true;
    p->origins.push_back(lower(o));
  }
  return [p](http::ResponseWriter& w, Request& r) -> Task<bool> {
    auto& out = w.Headers();
    const auto& in = r.R.Headers;
    auto origin = in.Get("Origin");
    // Only OPTIONS together with this header is a preflight. A plain OPTIONS request goes on down
    // the chain.
    if (r.R.Method == "OPTIONS" && in.Has("Access-Control-Request-Method")) {
      // The answer depends on these request headers, so a cache must not reuse it for a request
      // where they differ.
      out.Add("Vary", "Origin");
      out.Add("Vary", "Access-Control-Request-Method");
      out.Add("Vary", "Access-Control-Request-Headers");
      if (p->privateNetwork) out.Add("Vary", "Access-Control-Request-Private-Network");
      auto method = in.Get("Access-Control-Request-Method");
      auto headers = in.Get("Access-Control-Request-Headers");
      if (!origin.empty() && p->allowed(origin) && methodAllowed(method) && headersAllowed(headers)) {
        // The star is used only when every origin is really admitted. In loopback-only mode the
        // policy may say all while foreign origins are refused, so the checked origin is named
        // instead.
        out.Set("Access-Control-Allow-Origin", p->all && !p->loopbackOnly ? "*" : origin);
        out.Set("Access-Control-Allow-Methods", method);
        if (!headers.empty()) out.Set("Access-Control-Allow-Headers", headers);
        out.Set("Access-Control-Max-Age", "300");
        if (p->privateNetwork && in.Get("Access-Control-Request-Private-Network") == "true")
          out.Set("Access-Control-Allow-Private-Network", "true");
      }
      // A refused preflight gets 204 too. The missing Allow headers are what makes the browser
      // hold back the real request.
      w.WriteHeader(204);
      co_return false;
    }
    // Set even when the request has no Origin, because a cached copy without CORS headers could
    // otherwise be given to a page that needs them.
    out.Add("Vary", "Origin");
    if (!origin.empty() && p->allowed(origin))
      out.Set("Access-Control-Allow-Origin", p->all && !p->loopbackOnly ? "*" : origin);
    // The request proceeds whether or not its origin was allowed: CORS headers govern what a page
    // may read, and turning requests away is left to the other layers.
    co_return true;
  };
}

// A web page reaching the kernel through a name of its own (DNS rebinding) must not drive it.
Middleware hostCheck() {
  return [](http::ResponseWriter& w, Request& r) -> Task<bool> {
    // Judged by the header alone, so a foreign name is refused even when it resolves to 127.0.0.1.
    if (isLoopbackHost(hostOnly(r.R.Host))) co_return true;
    co_await renderError(w, 403, ErrForbidden());
    co_return false;
  };
}

// Parameters are cut off first, so "application/json; charset=utf-8" counts as JSON. An empty
// value does not.
bool isJSONType(std::string_view value) {
  auto type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return lower(type) == "application/json";
}

// Without a secret, a page of another site in the user's browser is the client to fear: what it sends says so
// (Origin, or Sec-Fetch-Site for the requests that carry no Origin) and does nothing. A change also needs the JSON
// type, which a page can send only after a preflight, and the CORS layer grants foreign origins none.
Middleware originCheck() {
  return [](http::ResponseWriter& w, Request& r) -> Task<bool> {
    const auto& in = r.R.Headers;
    // Presence is tested apart from the value, so an empty or "null" Origin is refused, while a
    // request with no Origin at all is judged by Sec-Fetch-Site.
    if ((in.Has("Origin") && !isLoopbackOrigin(in.Get("Origin"))) || lower(in.Get("Sec-Fetch-Site")) == "cross-site") {
      co_await renderError(w, 403, ErrForbidden());
      co_return false;
    }
    const auto& m = r.R.Method;
    // Holds for requests without a body as well: a bare PUT or DELETE must also name the JSON
    // type.
    if ((m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") && !isJSONType(in.Get("Content-Type"))) {
      // Built once and never destroyed, so the reference passed to renderError stays valid while
      // the coroutine is suspended, even during process exit.
      static const auto* e = new HTTPError(newError("Content-Type must be application/json"));
      co_await renderError(w, 415, *e);
      co_return false;
    }
    co_return true;
  };
}

// Differences are gathered over the full length instead of stopping at the first, so the time
// taken does not tell how many leading characters were right. d stays 0 only if every pair of
// bytes is equal.
bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

Middleware authentication(std::string secret) {
  return [secret = std::move(secret)](http::ResponseWriter& w, Request& r) -> Task<bool> {
    // A browser's WebSocket API cannot set an Authorization header, so the secret may come as a
    // query token. A token that is present decides alone: a wrong one is not rescued by a correct
    // header. An empty one falls through to the header.
    if (r.R.Headers.Get("Upgrade") == "websocket") {
      auto token = r.Query("token");
      if (!token.empty()) {
        if (safeEqual(token, secret)) co_return true;
        co_await renderError(w, 401, ErrUnauthorized());
        co_return false;
      }
    }
    auto header = r.R.Headers.Get("Authorization");
    // For "Bearer abc" the blank is at 6, and the secret compared is everything from position 7.
    // The scheme must be spelled exactly so.
    auto blank = header.find(' ');
    if (blank != std::string::npos && header.substr(0, blank) == "Bearer" &&
        safeEqual(std::string_view(header).substr(blank + 1), secret))
      co_return true;
    co_await renderError(w, 401, ErrUnauthorized());
    co_return false;
  };
}

// Where a stream's messages go: a WebSocket or the chunked body of the response.
struct streamSink {
  // Only a reference, so a sink must not outlive the handler that was given the writer.
  http::ResponseWriter& w;
  std::optional<Upgraded> ws;

  // An empty Error means success, and callers stop at the first failure. A plain body is flushed
  // after each message, as the text could otherwise sit in a buffer while the client waits for it.
  Task<Error> send(const std::string& msg) {
    if (ws) co_return co_await wsWriteServerText(*ws->Conn, bytesOf(msg));
    auto n = co_await w.Write(bytesOf(msg));
    if (!n) co_return n.error();
    co_return co_await w.Flush();
  }
  void close() {
    if (ws) ws->Conn->Close();
  }
};

// Opens the sink: the handshake when asked for, else the plain stream's head. False when the handshake failed.
Task<bool> openSink(http::ResponseWriter& w, Request& r, streamSink& sink) {
  if (r.R.Headers.Get("Upgrade") == "websocket") {
    auto up = co_await wsUpgrade(r.R, w);
    if (!up) co_return false;
    sink.ws = std::move(*up);
    co_return true;
  }
  // Once the head is written the status can no longer change, so anything that may be refused has
  // to be checked before the sink is opened.
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  co_return true;
}

// Sends what next returns once a second, the first time after one second. The function is taken by
// value, so the coroutine frame owns it across all waits.
Task<void> tickerStream(http::ResponseWriter& w, Request& r, std::function<json::value(bool first)> next) {
  streamSink sink{w, std::nullopt};
  if (!co_await openSink(w, r, sink)) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto at = std::chrono::steady_clock::now();
  bool first = true;
  for (;;) {
    // The deadline moves on from the previous deadline, not from the present, so the time spent
    // sending does not add up to a drift. After a send that took 2.5 seconds, the two ticks it
    // missed fire at once.
    at += std::chrono::seconds(1);
    timer.expires_at(at);
    // as_tuple delivers a cancelled wait as an error code instead of an exception, so the loop
    // ends normally and the sink is closed.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::string msg = encodeJSON(next(first));
    first = false;
    if (co_await sink.send(msg)) break;
  }
  sink.close();
}

Task<void> traffic(http::ResponseWriter& w, Request& r) {
  std::function<json::value(bool)> next = [](bool) {
    auto& m = statistic::DefaultManager();
    auto [up, down] = m.Now();
    auto [upTotal, downTotal] = m.Total();
    return json::value{{"up", up}, {"down", down}, {"upTotal", upTotal}, {"downTotal", downTotal}};
  };
  co_await tickerStream(w, r, std::move(next));
}

Task<void> memory(http::ResponseWriter& w, Request& r) {
  std::function<json::value(bool)> next = [](bool first) {
    // The first message reports 0 without asking the manager; real figures start with the second.
    uint64_t inuse = first ? 0 : statistic::DefaultManager().Memory();
    return json::value{{"inuse", inuse}, {"oslimit", 0}};
  };
  co_await tickerStream(w, r, std::move(next));
}

// localtime_r fills the caller's struct, so streams on different threads do not share localtime's
// static buffer. The text takes 8 characters and a terminator, well within buf.
std::string clockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Keeps draining the subscription while getLogs is held up by a slow client. When the subscription
// ends it closes local, which in turn ends the loop in getLogs. Both arguments are held by value
// because this task may outlive the handler.
Task<void> forwardLogs(log::Subscription sub, std::shared_ptr<Chan<log::Event>> local) {
  for (;;) {
    auto ev = co_await sub->Recv();
    if (!ev) break;
    (void)local->TrySend(std::move(*ev));  // a full queue drops the line: the log never waits for a reader
  }
  local->Close();
}

Task<void> getLogs(http::ResponseWriter& w, Request& r) {
  auto levelText = r.Query("level");
  if (levelText.empty()) levelText = "info";
  const auto& names = log::LevelByName();
  auto it = names.find(levelText);
  // Checked before the sink is opened, while a 400 can still be sent.
  if (it == names.end()) {
    co_await renderError(w, 400, ErrBadRequest());
    co_return;
  }
  const log::LogLevel level = it->second;
  const bool structured = r.Query("format") == "structured";
  streamSink sink{w, std::nullopt};
  if (!co_await openSink(w, r, sink)) co_return;

  auto sub = log::Subscribe();
  // Up to 1024 events wait for a slow client before further ones are dropped. Events below the
  // wanted level take up room too, as they are filtered only after they leave the queue.
  auto local = std::make_shared<Chan<log::Event>>(1024);
  runtime::Spawn(forwardLogs(sub, local));
  for (;;) {
    auto ev = co_await local->Recv();
    if (!ev) break;
    if (ev->LogLevel < level) continue;
    json::value v;
    if (structured) {
      auto name = String(ev->LogLevel);
      // The structured format says "warn" where the level's own name is "warning"; the plain
      // format keeps what Type returns.
      if (name == "warning") name = "warn";
      v = json::value{{"time", clockText()}, {"level", name}, {"message", ev->Payload}, {"fields", json::array()}};
    } else {
      v = json::value{{"type", ev->Type()}, {"payload", ev->Payload}};
    }
    if (co_await sink.send(encodeJSON(v))) break;
  }
  // Reached after a failed send or a closed queue. forwardLogs is not waited for: it has its own
  // references to the subscription and the queue and finishes by itself.
  log::UnSubscribe(sub);
  sink.close();
}

Task<void> hello(http::ResponseWriter& w, Request&) {
  json::value v{{"hello", constant::Name}};
  co_await renderJSON(w, v);
}

Task<void> version(http::ResponseWriter& w, Request&) {
  json::object v;
  v["kalvo"] = true;
  v["version"] = constant::Version;
  co_await renderJSON(w, v);
}

// malloc_trim hands unused heap memory back to the system, the nearest thing to a collection in a
// process without a garbage collector.
Task<void> debugGC(http::ResponseWriter& w, Request&) {
  ::malloc_trim(0);
  w.WriteHeader(200);
  co_return;
}

// The process's own figures, in place of a runtime's profiling endpoints.
Task<void> debugVars(http::ResponseWriter& w, Request&) {
  auto& m = statistic::DefaultManager();
  json::object v;
  v["memory"] = m.Memory();
  v["connections"] = m.Snapshot().Connections.size();
  co_await renderJSON(w, v);
}

}  // namespace

http::Handler NewRouter(const RouterOptions& opt) {
  auto r = std::make_shared<Router>();
  // Stands before the CORS layer, which answers preflights itself and so hides them from later
  // layers; here a foreign preflight is already refused with 403. Both loopback checks are left
  // out when there is a secret, since the secret then decides.
  if (opt.LoopbackOnly && opt.Secret.empty()) r->Use(originCheck());
  r->Use(corsLayer(opt.Cors, opt.LoopbackOnly && opt.Secret.empty()));
  if (opt.LoopbackOnly && opt.Secret.empty()) r->Use(hostCheck());
  // Attached to the mounts rather than to the whole router, so preflights, which carry no
  // credentials, are answered first and the dashboard's files load without it: a browser adds no
  // bearer header when it opens a page.
  std::vector<Middleware> auth;
  if (!opt.Secret.empty()) auth.push_back(authentication(opt.Secret));

  if (opt.IsDebug) {
    Router debug;
    debug.Handle("PUT", "/gc", debugGC);
    debug.Handle("GET", "/vars", debugVars);
    r->Mount("/debug", debug, auth);
  }
  Router main;
  main.Handle("GET", "/", hello);
  main.Handle("GET", "/logs", getLogs);
  main.Handle("GET", "/traffic", traffic);
  main.Handle("GET", "/memory", memory);
  main.Handle("GET", "/version", version);
  main.Mount("/configs", configRouter());
  main.Mount("/proxies", proxyRouter());
  main.Mount("/group", groupRouter());
  main.Mount("/rules", ruleRouter());
  main.Mount("/connections", connectionRouter());
  main.Mount("/providers/proxies", proxyProviderRouter());
  main.Mount("/providers/rules", ruleProviderRouter());
  main.Mount("/cache", cacheRouter());
  main.Mount("/dns", dnsRouter());
  main.Mount("/storage", storageRouter());
  main.Mount("/restart", restartRouter());
  main.Mount("/upgrade", upgradeRouter());
  r->Mount("", main, auth);

  // Read once for each router built. An empty path leaves the dashboard routes out.
  auto ui = uiPath();
  if (!ui.empty()) {
    // The files first: "/ui/" would otherwise be taken for "/ui".
    r->Handle("GET", "/ui/*", uiHandler(ui));
    r->Handle("GET", "/ui", [](http::ResponseWriter& w, Request&) -> Task<void> {
      // The trailing slash matters to the page: its relative links resolve below "/ui/" only when
      // the address ends that way.
      w.Headers().Set("Location", "/ui/");
      w.WriteHeader(307);
      co_return;
    });
  }
  // A value without a leading slash, the empty default included, adds no route.
  if (opt.DohServer.starts_with('/')) r->Handle("", opt.DohServer, dohHandler());
  // The shared pointer keeps the router, and with it the state captured by the middlewares, alive
  // for as long as any copy of the handler exists. Suspended requests depend on that.
  return [r](http::ResponseWriter& w, http::ServerRequest& req) -> Task<void> { co_await r->Serve(w, req); };
}

}  // namespace korvel::hub::route
