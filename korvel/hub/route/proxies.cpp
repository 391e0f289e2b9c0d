/*
 * Lists proxies and groups, sets or releases the member a group uses, and measures delays. In the
 * named routes parseProxyName and findProxyByName run first and leave a non-null r.Proxy, which
 * the handlers use unchecked; getProxy and getProxyDelay also serve routes that find the proxy by
 * another lookup. What a proxy can do is learned by casting the adapter it holds. A changed choice
 * goes to the group first and to the cache afterwards.
 */
#include <boost/json.hpp>
#include <cstdint>

#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/common/utils/ranges.h"
#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/hub/route/common.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::hub::route {
namespace {

namespace json = boost::json;

// Lays the providers' proxies over a copy of the tunnel's table. On equal names the provider's
// proxy replaces the tunnel's, and among providers the one visited last wins.
tunnel::ProxyMap proxiesWithProviders() {
  auto all = tunnel::Proxies();
  for (const auto& [_, p] : tunnel::Providers()) {
    if (!p) continue;
    for (const auto& px : p->Proxies())
      if (px) all[px->Name()] = px;
  }
  return all;
}

// The cast is made on the adapter held by the proxy, not on the proxy. A null proxy gives null, so
// callers have one result to test.
std::shared_ptr<outboundgroup::SelectAble> selectable(const constant::ProxyPtr& p) {
  return p ? std::dynamic_pointer_cast<outboundgroup::SelectAble>(p->Adapter()) : nullptr;
}
std::shared_ptr<outboundgroup::ProxyGroup> groupOf(const constant::ProxyPtr& p) {
  return p ? std::dynamic_pointer_cast<outboundgroup::ProxyGroup>(p->Adapter()) : nullptr;
}

// With no cache available the choice still holds in the running group, but is not stored.
void storeSelected(const std::string& group, const std::string& member) {
  if (auto c = cachefile::Cache()) c->SetSelected(group, member);
}

Task<void> getProxies(http::ResponseWriter& w, Request&) {
  json::object table;
  for (const auto& [name, p] : proxiesWithProviders())
    if (p) table[name] = jsonOf(p->MarshalJSON());
  json::value v{{"proxies", std::move(table)}};
  co_await renderJSON(w, v);
}

Task<void> updateProxy(http::ResponseWriter& w, Request& r) {
  auto body = co_await readBody(r.R, 1 << 20);
  std::optional<json::value> v;
  if (body) v = decodeFirst(*body);
  // Points into v, so v has to live until the name is copied into member.
  const json::string* name = nullptr;
  if (!v || !v->is_object()) {
    co_await renderError(w, 400, ErrBadRequest());
    co_return;
  }
  // A missing name and a null one are treated alike: both reach Set as an empty string, and the
  // group decides about it. Any other type that is not a string is refused here.
  if (const auto* n = v->as_object().if_contains("name")) {
    if (n->is_string()) name = &n->as_string();
    else if (!n->is_null()) {
      co_await renderError(w, 400, ErrBadRequest());
      co_return;
    }
  }
  auto group = selectable(r.Proxy);
  if (!group) {
    co_await renderError(w, 400, newError("Must be a Selector"));
    co_return;
  }
  std::string member = name ? std::string(*name) : std::string();
  auto set = group->Set(member);
  if (Error e = co_await std::move(set)) {
    co_await renderError(w, 400, newError("Selector update error: " + e.Text()));
    co_return;
  }
  // Stored only after Set succeeded, so a member the group refused never gets into the cache.
  storeSelected(r.Proxy->Name(), member);
  co_await noContent(w);
}

Task<void> unfixedProxy(http::ResponseWriter& w, Request& r) {
  auto group = selectable(r.Proxy);
  // The null test has to come first. A Selector is refused here although updateProxy can set it;
  // for other selectable groups an empty member is forced and the stored choice emptied with it.
  if (group && r.Proxy->Type() != constant::AdapterType::Selector) {
    group->ForceSet("");
    storeSelected(r.Proxy->Name(), "");
    co_await noContent(w);
    co_return;
  }
  co_await renderError(w, 400, ErrBadRequest());
}

Task<void> getGroups(http::ResponseWriter& w, Request&) {
  json::array list;
  // Reads the tunnel's own table, without the providers' proxies that getProxies adds. A non-null
  // groupOf implies a non-null p, so the dereference needs no test of its own.
  for (const auto& [_, p] : tunnel::Proxies())
    if (groupOf(p)) list.push_back(jsonOf(p->MarshalJSON()));
  json::value v{{"proxies", std::move(list)}};
  co_await renderJSON(w, v);
}

Task<void> getGroup(http::ResponseWriter& w, Request& r) {
  // findProxyByName accepts any proxy, so one that is not a group has to be turned into a 404
  // here.
  if (!groupOf(r.Proxy)) {
    co_await renderError(w, 404, ErrNotFound());
    co_return;
  }
  co_await getProxy(w, r);
}

Task<void> getGroupDelay(http::ResponseWriter& w, Request& r) {
  auto group = groupOf(r.Proxy);
  if (!group) {
    co_await renderError(w, 404, ErrNotFound());
    co_return;
  }
  // A selectable group that is not a Selector loses its forced member, in the group and in the
  // cache, before the test starts. A Selector keeps its choice.
  if (auto s = selectable(r.Proxy); s && r.Proxy->Type() != constant::AdapterType::Selector) {
    s->ForceSet("");
    storeSelected(r.Proxy->Name(), "");
  }
  // Accepts 32-bit milliseconds, where getProxyDelay stops at 32767: a timeout of 40000 is fine
  // for a group but a 400 for a single proxy.
  auto timeout = parseInt(r.Query("timeout"), INT32_MIN, INT32_MAX);
  auto expected = utils::NewUnsignedRanges<uint16_t>(r.Query("expected"));
  if (!timeout || !expected) {
    co_await renderError(w, 400, ErrBadRequest());
    co_return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(*timeout));
  auto test = group->URLTest(ctx, r.Query("url"), *expected);
  auto res = co_await std::move(test);
  cancel();
  if (!res) {
    co_await renderError(w, 504, newError(res.error().Text()));
    co_return;
  }
  json::object o;
  for (const auto& [name, d] : *res) o[name] = d;
  json::value v(std::move(o));
  co_await renderJSON(w, v);
}

}  // namespace

// Never refuses a request: an unknown or missing name is left for the lookup that follows.
Task<bool> parseProxyName(http::ResponseWriter&, Request& r) {
  r.ProxyName = getEscapeParam(r, "name");
  co_return true;
}

// Needs r.ProxyName, so parseProxyName has to stand before it in the chain.
Task<bool> findProxyByName(http::ResponseWriter& w, Request& r) {
  auto all = proxiesWithProviders();
  auto it = all.find(r.ProxyName);
  if (it == all.end() || !it->second) {
    co_await renderError(w, 404, ErrNotFound());
    co_return false;
  }
  r.Proxy = it->second;
  co_return true;
}

Task<void> getProxy(http::ResponseWriter& w, Request& r) {
  auto v = jsonOf(r.Proxy->MarshalJSON());
  co_await renderJSON(w, v);
}

Task<void> getProxyDelay(http::ResponseWriter& w, Request& r) {
  auto timeout = parseInt(r.Query("timeout"), INT16_MIN, INT16_MAX);
  auto expected = utils::NewUnsignedRanges<uint16_t>(r.Query("expected"));
  if (!timeout || !expected) {
    co_await renderError(w, 400, ErrBadRequest());
    co_return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(*timeout));
  auto test = r.Proxy->URLTest(ctx, r.Query("url"), *expected);
  auto res = co_await std::move(test);
  // Taken before cancel, which ends the context as well: afterwards a finished context alone would
  // no longer mean that time ran out. An expired deadline outranks whatever the test returned and
  // is answered with 504.
  bool expired = ctx->Done() && ctx->Err().Is(ErrDeadlineExceeded());
  cancel();
  if (expired) {
    co_await renderError(w, 504, ErrRequestTimeout());
    co_return;
  }
  // A delay of 0 is handled like an error, so a successful answer always holds at least 1.
  uint16_t delay = res ? *res : 0;
  if (!res || delay == 0) {
    // A failed test reports no delay, which is what the message speaks of.
    co_await renderError(w, 503, newError("An error occurred in the delay test"));
    co_return;
  }
  json::value v{{"delay", delay}};
  co_await renderJSON(w, v);
}

Router proxyRouter() {
  Router r;
  r.Handle("GET", "/", getProxies);
  std::vector<Middleware> named{parseProxyName, findProxyByName};
  r.Handle("GET", "/{name}", getProxy, named);
  r.Handle("GET", "/{name}/delay", getProxyDelay, named);
  r.Handle("PUT", "/{name}", updateProxy, named);
  r.Handle("DELETE", "/{name}", unfixedProxy, named);
  return r;
}

Router groupRouter() {
  Router r;
  r.Handle("GET", "/", getGroups);
  std::vector<Middleware> named{parseProxyName, findProxyByName};
  r.Handle("GET", "/{name}", getGroup, named);
  r.Handle("GET", "/{name}/delay", getGroupDelay, named);
  return r;
}

}  // namespace korvel::hub::route
