/*
 * Serves the tunnel's proxy providers, rule providers and rules as JSON, and takes the requests
 * that refresh, health-check or disable them. Lookup middlewares run ahead of the handlers: they
 * either leave the object they found in the Request and return true, or answer 404 and return
 * false, so a handler dereferences r.Provider or r.RuleProvider without a check. The routers at
 * the end bind paths to these chains. Their order matters, because the search for a provider's
 * proxy reads both the provider and the proxy name set before it.
 */
#include <boost/json.hpp>

#include "korvel/adapter/provider/provider.h"
#include "korvel/adapter/provider/proxy_set.h"
#include "korvel/constant/iface/records.h"
#include "korvel/hub/route/common.h"
#include "korvel/rules/provider/provider.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::hub::route {
namespace {

namespace json = boost::json;

// MarshalJSON is reached through the concrete class, so the known kinds are tried by cast one
// after the other. A null pointer fails every cast and gives JSON null, as does a kind not listed
// here, so a new provider class needs a line of its own to show up with content.
json::value providerJSON(const constant::provider::ProxyProviderPtr& p) {
  if (auto c = std::dynamic_pointer_cast<provider::CompatibleProvider>(p)) return jsonOf(c->MarshalJSON());
  if (auto c = std::dynamic_pointer_cast<provider::ProxySetProvider>(p)) return jsonOf(c->MarshalJSON());
  if (auto c = std::dynamic_pointer_cast<provider::InlineProvider>(p)) return jsonOf(c->MarshalJSON());
  return nullptr;
}

json::value ruleProviderJSON(const constant::provider::RuleProviderPtr& p) {
  if (auto c = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) return jsonOf(c->MarshalJSON());
  if (auto c = std::dynamic_pointer_cast<rules::provider::InlineProvider>(p)) return jsonOf(c->MarshalJSON());
  return nullptr;
}

Task<void> getProviders(http::ResponseWriter& w, Request&) {
  json::object table;
  // A provider that cannot be rendered still keeps its name in the table, with null as its value.
  for (const auto& [name, p] : tunnel::Providers()) table[name] = providerJSON(p);
  json::value v{{"providers", std::move(table)}};
  co_await renderJSON(w, v);
}

Task<bool> findProviderByName(http::ResponseWriter& w, Request& r) {
  r.ProviderName = getEscapeParam(r, "providerName");
  // The iterator below points into this local table. Copying the shared pointer into the request
  // keeps the provider alive once the table is gone.
  auto all = tunnel::Providers();
  auto it = all.find(r.ProviderName);
  // A name that maps to a null pointer counts as not found, which is what lets the later steps
  // dereference without a test.
  if (it == all.end() || !it->second) {
    co_await renderError(w, 404, ErrNotFound());
    co_return false;
  }
  r.Provider = it->second;
  co_return true;
}

// Needs r.Provider and r.ProxyName from the middlewares before it. The search covers this one
// provider's members, and the first of several with the same name wins.
Task<bool> findProviderProxyByName(http::ResponseWriter& w, Request& r) {
  for (const auto& p : r.Provider->Proxies()) {
    if (p && p->Name() == r.ProxyName) {
      r.Proxy = p;
      co_return true;
    }
  }
  co_await renderError(w, 404, ErrNotFound());
  co_return false;
}

Task<void> getProvider(http::ResponseWriter& w, Request& r) {
  auto v = providerJSON(r.Provider);
  co_await renderJSON(w, v);
}

Task<void> updateProvider(http::ResponseWriter& w, Request& r) {
  auto update = r.Provider->Update();
  if (Error e = co_await std::move(update)) {
    co_await renderError(w, 503, newError(e.Text()));
    co_return;
  }
  co_await noContent(w);
}

// The answer waits for the check to finish but carries none of its results.
Task<void> healthCheckProvider(http::ResponseWriter& w, Request& r) {
  co_await r.Provider->HealthCheck();
  co_await noContent(w);
}

Task<void> getRuleProviders(http::ResponseWriter& w, Request&) {
  json::object table;
  for (const auto& [name, p] : tunnel::RuleProviders()) table[name] = ruleProviderJSON(p);
  json::value v{{"providers", std::move(table)}};
  co_await renderJSON(w, v);
}

Task<bool> findRuleProviderByName(http::ResponseWriter& w, Request& r) {
  // The path parameter has the same key as a proxy's name elsewhere, but here it holds the rule
  // provider's name.
  r.ProviderName = getEscapeParam(r, "name");
  auto all = tunnel::RuleProviders();
  auto it = all.find(r.ProviderName);
  if (it == all.end() || !it->second) {
    co_await renderError(w, 404, ErrNotFound());
    co_return false;
  }
  r.RuleProvider = it->second;
  co_return true;
}

Task<void> updateRuleProvider(http::ResponseWriter& w, Request& r) {
  auto update = r.RuleProvider->Update();
  if (Error e = co_await std::move(update)) {
    co_await renderError(w, 503, newError(e.Text()));
    co_return;
  }
  co_await noContent(w);
}

Task<void> getRules(http::ResponseWriter& w, Request&) {
  json::array list;
  auto rules = tunnel::Rules();
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    if (!rule) continue;
    json::object o;
    // The index is the position in the tunnel's list with null entries counted: if entry 1 is
    // null, its neighbours are still reported as 0 and 2. disableRules takes these same numbers as
    // keys, so they must not be renumbered.
    o["index"] = i;
    o["type"] = std::string(constant::String(rule->RuleType()));
    o["payload"] = rule->Payload();
    o["proxy"] = rule->Adapter();
    // Stays -1 for a rule that has no record count to report.
    o["size"] = -1;
    // Type, payload and proxy are read from the rule as listed, but the size needs the rule inside
    // a wrapper. Starting from the rule itself lets an unwrapped one be measured too.
    constant::RulePtr inner = rule;
    if (auto wr = std::dynamic_pointer_cast<constant::RuleWrapper>(rule)) {
      json::object extra;
      extra["disabled"] = wr->IsDisabled();
      extra["hitCount"] = wr->HitCount();
      extra["hitAt"] = constant::FormatRFC3339Nano(wr->HitAt());
      extra["missCount"] = wr->MissCount();
      extra["missAt"] = constant::FormatRFC3339Nano(wr->MissAt());
      o["extra"] = std::move(extra);
      inner = wr->Unwrap();
    }
    if (inner && (inner->RuleType() == constant::RuleType::GEOSITE || inner->RuleType() == constant::RuleType::GEOIP))
      if (auto g = std::dynamic_pointer_cast<constant::RuleGroup>(inner)) o["size"] = g->GetRecodeSize();
    list.push_back(std::move(o));
  }
  json::value v{{"rules", std::move(list)}};
  co_await renderJSON(w, v);
}

// The body maps rule indexes to flags: {"0": true, "5": false} disables rule 0 and enables rule 5.
// An empty object is valid and changes nothing.
Task<void> disableRules(http::ResponseWriter& w, Request& r) {
  auto body = co_await readBody(r.R, 16 << 20);
  std::optional<json::value> v;
  if (body) v = decodeFirst(*body);
  // The changes are gathered first and applied only when the whole body has proved valid, so one
  // bad key or non-boolean value leaves the rules as they were.
  std::vector<std::pair<int64_t, bool>> changes;
  bool ok = v && v->is_object();
  if (ok) {
    for (const auto& kv : v->as_object()) {
      auto idx = parseInt(kv.key(), INT64_MIN, INT64_MAX);
      if (!idx || !kv.value().is_bool()) {
        ok = false;
        break;
      }
      changes.emplace_back(*idx, kv.value().as_bool());
    }
  }
  if (!ok) {
    co_await renderError(w, 400, ErrBadRequest());
    co_return;
  }
  auto rules = tunnel::Rules();
  for (const auto& [idx, off] : changes) {
    // An index outside the list is skipped rather than refused, as the rules may have been
    // replaced since the client read them. An entry that is not a RuleWrapper is passed over the
    // same way, having no switch to set.
    if (idx < 0 || idx >= static_cast<int64_t>(rules.size())) continue;
    if (auto wr = std::dynamic_pointer_cast<constant::RuleWrapper>(rules[idx])) wr->SetDisabled(off);
  }
  co_await noContent(w);
}

}  // namespace

Router proxyProviderRouter() {
  Router r;
  r.Handle("GET", "/", getProviders);
  std::vector<Middleware> named{findProviderByName};
  // The order is required: the last step searches the provider found by the first for the name
  // parsed by the second. getProxy and getProxyDelay then need only r.Proxy and work as they do
  // for the tunnel's own proxies.
  std::vector<Middleware> proxy{findProviderByName, parseProxyName, findProviderProxyByName};
  r.Handle("GET", "/{providerName}", getProvider, named);
  r.Handle("PUT", "/{providerName}", updateProvider, named);
  r.Handle("GET", "/{providerName}/healthcheck", healthCheckProvider, named);
  r.Handle("GET", "/{providerName}/{name}", getProxy, proxy);
  r.Handle("GET", "/{providerName}/{name}/healthcheck", getProxyDelay, proxy);
  return r;
}

Router ruleProviderRouter() {
  Router r;
  r.Handle("GET", "/", getRuleProviders);
  r.Handle("PUT", "/{name}", updateRuleProvider, {findRuleProviderByName});
  return r;
}

Router ruleRouter() {
  Router r;
  r.Handle("GET", "/", getRules);
  r.Handle("PATCH", "/disable", disableRules);
  return r;
}

}  // namespace korvel::hub::route
