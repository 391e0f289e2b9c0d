// What the route groups share: the request they see (route parameters, query, request-scoped values), the
// small router with middlewares, JSON answers and the API's error bodies.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/component/http/server.h"
#include "korvel/constant/iface/adapters.h"
#include "korvel/constant/iface/provider.h"

namespace korvel::hub::route {

using net::Task;

// The error body of the API: {"message": ...}.
struct HTTPError {
  std::string Message;
  const std::string& Error() const { return Message; }
};
// The message passed through host redaction.
HTTPError newError(std::string_view message);
const HTTPError& ErrUnauthorized();
const HTTPError& ErrBadRequest();  // "Body invalid"
const HTTPError& ErrForbidden();
const HTTPError& ErrNotFound();  // "Resource not found"
const HTTPError& ErrRequestTimeout();  // "Timeout"

struct Request {
  http::ServerRequest& R;
  std::vector<std::pair<std::string, std::string>> Params;  // as they stand in the path
  std::vector<std::pair<std::string, std::string>> QueryValues;

  // Request-scoped values of the name middlewares.
  std::string ProxyName;
  constant::ProxyPtr Proxy;
  std::string ProviderName;
  constant::provider::ProxyProviderPtr Provider;
  constant::provider::RuleProviderPtr RuleProvider;

  // The first value of the query key, "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::string Param(std::string_view key) const;
};

// The route parameter with percent-escapes of a path segment decoded; the raw text when that fails.
std::string getEscapeParam(const Request& r, std::string_view key);
// Percent-decoding of a path segment ("+" stays) or of a query text ("+" is a blank); none when malformed.
std::optional<std::string> pathUnescape(std::string_view s);
std::optional<std::string> queryUnescape(std::string_view s);
// The pairs of a query text; a pair that does not decode is left out.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q);

std::span<const std::byte> bytesOf(std::string_view s);

// JSON encoded with <, > and & escaped, then a line feed.
std::string encodeJSON(const boost::json::value& v);
// A JSON answer with the status (200 when 0).
Task<void> renderJSON(http::ResponseWriter& w, const boost::json::value& v, int status = 0);
Task<void> renderError(http::ResponseWriter& w, int status, const HTTPError& e);
// A plain-text answer.
Task<void> renderText(http::ResponseWriter& w, int status, std::string_view text);
Task<void> noContent(http::ResponseWriter& w);
// The whole body, failing past limit bytes with "http: request body too large".
Task<Result<std::string>> readBody(http::ServerRequest& r, size_t limit);
// A kernel object's own JSON text as a value (null when it does not encode).
boost::json::value jsonOf(const Result<std::string>& text);
// The first JSON value of a body; what follows it is ignored.
std::optional<boost::json::value> decodeFirst(std::string_view body);
// Decimal with an optional "+" or "-", within [lo, hi].
std::optional<int64_t> parseInt(std::string_view s, int64_t lo, int64_t hi);

using HandlerFn = std::function<Task<void>(http::ResponseWriter&, Request&)>;
// Answers and returns false to stop the request, or returns true to go on.
using Middleware = std::function<Task<bool>(http::ResponseWriter&, Request&)>;

// Routes by method and path pattern: literal segments, "{name}" for one segment and a final "*" for the rest.
// Patterns are matched against the path as sent (escapes kept). A path no route takes gets 404, a known path
// with another method 405.
class Router {
 public:
  void Handle(std::string method, std::string_view pattern, HandlerFn h, std::vector<Middleware> mws = {});
  // Every route added to sub is added under prefix, behind mws and sub's own middlewares.
  void Mount(std::string_view prefix, const Router& sub, std::vector<Middleware> mws = {});
  // Runs before every route, 404 and 405 included.
  void Use(Middleware mw) { global_.push_back(std::move(mw)); }
  Task<void> Serve(http::ResponseWriter& w, http::ServerRequest& r) const;

 private:
  struct route {
    std::string method;  // "" for any
    std::vector<std::string> segs;
    HandlerFn h;
    std::vector<Middleware> mws;
  };
  std::vector<route> routes_;
  std::vector<Middleware> global_;
};

// The route groups.
Router configRouter();
Router proxyRouter();
Router groupRouter();
Router proxyProviderRouter();
Router ruleProviderRouter();
Router ruleRouter();
Router connectionRouter();
Router dnsRouter();
Router cacheRouter();
Router storageRouter();
Router restartRouter();
Router upgradeRouter();
HandlerFn dohHandler();
HandlerFn uiHandler(std::string dir);

// POST /configs/geo and POST /upgrade/geo.
Task<void> updateGeoDatabases(http::ResponseWriter& w, Request& r);

// The delay test shared by proxies and provider proxies.
Task<void> getProxyDelay(http::ResponseWriter& w, Request& r);
Task<void> getProxy(http::ResponseWriter& w, Request& r);
Task<bool> parseProxyName(http::ResponseWriter& w, Request& r);
Task<bool> findProxyByName(http::ResponseWriter& w, Request& r);

}  // namespace korvel::hub::route
