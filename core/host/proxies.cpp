/*
 * Answers the application's questions and commands about proxies and providers. Listings are built
 * from the tunnel's current maps; getExternalProviders also stores the providers it listed in a
 * shared snapshot, and the single lookup, update and side-load actions find names there, so a
 * listing has to come first. Work that may wait runs in spawned workers that own their arguments
 * and send the reply themselves. Failures travel as reply text, with an empty text for success.
 */
#include "core/host/proxies.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <mutex>
#include <vector>

#include "core/host/dispatcher.h"
#include "core/host/link.h"
#include "core/host/proxy_params.h"
#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/adapter/provider/proxy_set.h"
#include "korvel/config/proxies.h"
#include "korvel/rules/provider/provider.h"
#include "korvel/constant/iface/records.h"
#include "korvel/tunnel/tunnel.h"

namespace tarvolen::core {

namespace cp = korvel::constant::provider;
using korvel::constant::AdapterType;
using korvel::runtime::Task;

namespace {

constexpr std::string_view kGlobal = "GLOBAL";

// Decides which proxies enter the "all" list of getProxies; a new group type stays out of it until
// it is added here.
bool isGroup(AdapterType t) {
  switch (t) {
    case AdapterType::Relay:
    case AdapterType::Selector:
    case AdapterType::Fallback:
    case AdapterType::URLTest:
    case AdapterType::LoadBalance: return true;
    default: return false;
  }
}

// The providers "getExternalProviders" last listed; the other provider actions find names only here.
struct Snapshot {
  // Guards the map alone, not the providers it points to; it is held for a lookup or a swap, not
  // across a wait.
  std::mutex mu;
  std::map<std::string, ProviderPtr> providers;
};

// Allocated once and not destroyed, so a worker still running at process exit does not meet a dead
// mutex or map.
Snapshot& snapshot() {
  static auto* s = new Snapshot();
  return *s;
}

// Returns a shared pointer, so the provider outlives the lock and a later listing that replaces
// the map. Null when the name was not in the last listing.
ProviderPtr fromSnapshot(std::string_view name) {
  auto& s = snapshot();
  std::lock_guard lk(s.mu);
  auto it = s.providers.find(std::string(name));
  return it == s.providers.end() ? nullptr : it->second;
}

// A provider without an update time gets the fixed kUnsetTime text, so "update-at" is a string
// either way.
std::string timeText(const std::optional<korvel::resource::TimePoint>& t) {
  return t ? korvel::constant::FormatRFC3339Nano(*t) : std::string(korvel::provider::kUnsetTime);
}

// Both provider kinds go through here, so their records have the same seven keys; one without
// subscription data still carries "subscription-info", as null.
json::object record(std::string name, std::string_view type, cp::VehicleType vehicle, std::int64_t count,
                    std::string path, std::string updateAt, json::value subscription) {
  json::object o;
  o.reserve(7);
  o.emplace("name", std::move(name));
  o.emplace("type", type);
  o.emplace("vehicle-type", cp::String(vehicle));
  o.emplace("count", count);
  o.emplace("path", std::move(path));
  o.emplace("update-at", std::move(updateAt));
  o.emplace("subscription-info", std::move(subscription));
  return o;
}

// A fallback group tests the member it is given: awaited, so no thread of the pool waits for that test, and
// outside the core-wide lock, so the other actions answer while a dead member times out.
Task<std::string> changeProxy(std::string data) {
  auto params = decodeChangeProxyParams(data);
  if (!params) co_return redactCoreError(params.error());
  std::shared_ptr<korvel::outboundgroup::SelectAble> group;
  {
    // Held for the lookup and, with an empty name, for clearing the choice; the block's end
    // releases it before the member is tested.
    auto guard = co_await coreLock().Lock();
    const auto proxies = korvel::tunnel::AllProxies();
    const auto it = proxies.find(params->groupName);
    if (it == proxies.end() || !it->second) co_return std::string(kNotFoundGroup);
    // The cast to SelectAble decides whether a choice can be made: other proxies, and groups
    // without that interface, answer kGroupNotSelectable.
    group = std::dynamic_pointer_cast<korvel::outboundgroup::SelectAble>(it->second->Adapter());
    if (!group) co_return std::string(kGroupNotSelectable);
    // An empty name clears the forced member. There is nothing to test then, so it is done at once
    // under the lock and answered with "".
    if (params->proxyName.empty()) {
      group->ForceSet(std::string());
      co_return "";
    }
  }
  // The shared pointer taken above keeps the group alive during the test, even if a new
  // configuration replaces the proxies meanwhile.
  auto set = group->Set(params->proxyName);
  const Error e = co_await std::move(set);
  co_return redactCoreError(e);
}

// The guard comes from the caller and is not the core-wide lock, which changeProxy takes itself.
// It keeps changes in order, while the core-wide lock stays free during the test.
Task<void> changeProxyWorker(std::string data, CoreLock::Guard guard, ActionResult reply) {
  auto change = changeProxy(std::move(data));
  std::string answer = co_await std::move(change);
  success(reply, answer);
  // Released only once answered, so a second change waits for the first one's reply.
  guard.Release();
  co_return;
}

Task<void> updateWorker(std::string name, ActionResult reply) {
  ProviderPtr provider = fromSnapshot(name);
  if (!provider) {
    success(reply, kExternalProviderNotExist);
    co_return;
  }
  // Awaited without the core-wide lock; the local shared pointer keeps the provider alive until
  // the update returns.
  const Error e = co_await provider->Update();
  success(reply, redactCoreError(e));
}

Task<void> sideLoadWorker(SideLoadParams params, ActionResult reply) {
  // Unlike updateWorker, this holds the core-wide lock until the reply is sent, so the load does
  // not overlap other work under that lock.
  auto guard = co_await coreLock().Lock();
  ProviderPtr provider = fromSnapshot(params.providerName);
  if (!provider) {
    success(reply, kExternalProviderNotExist);
    co_return;
  }
  // The span points into params, which lives in this coroutine's frame, so the bytes stay valid
  // until the load has been awaited.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(params.data.data());
  auto load = sideUpdateExternalProvider(provider, {bytes, params.data.size()});
  success(reply, redactCoreError(co_await std::move(load)));
}

}  // namespace

json::value handleGetProxies() {
  const auto names = korvel::config::GetProxyNameList();
  const auto proxies = korvel::tunnel::AllProxies();
  json::object entries;
  for (const auto& [name, proxy] : proxies) {
    // Null entries are skipped here and again when "all" is built, since either map lookup may
    // meet one.
    if (!proxy) continue;
    auto text = proxy->MarshalJSON();
    boost::system::error_code ec;
    json::value v = text ? json::parse(*text, ec) : json::value();
    // One entry that does not encode must not cost the whole listing its reply.
    if (!text || ec) {
      logError("getProxies: proxy %s does not encode: %v", name, text ? ec.message() : text.error().Text());
      continue;
    }
    entries.emplace(name, std::move(v));
  }
  json::array all;
  bool listsGlobal = false;
  // The configured name list sets the order of "all"; the proxies map supplies just the lookup.
  // Names without a proxy, and proxies that are no group, are passed over.
  for (const auto& name : *names) {
    if (name == kGlobal) listsGlobal = true;
    const auto it = proxies.find(name);
    if (it != proxies.end() && it->second && isGroup(it->second->Type())) all.emplace_back(name);
  }
  // GLOBAL is put in front when the name list lacks it but the tunnel has it: names [A, B], both
  // groups, give [GLOBAL, A, B]. When the list does name it, it keeps its place there.
  if (!listsGlobal && proxies.count(std::string(kGlobal))) all.insert(all.begin(), json::value(kGlobal));
  json::object out;
  out.emplace("proxies", std::move(entries));
  out.emplace("all", std::move(all));
  return out;
}

void handleChangeProxy(std::string data, CoreLock::Guard guard, ActionResult reply) {
  korvel::runtime::Spawn(changeProxyWorker(std::move(data), std::move(guard), std::move(reply)));
}

// Merges proxy and rule providers into one map, leaving out those of the Compatible vehicle. Names
// share one space: if a rule provider has the name of a proxy provider, the rule provider is kept,
// as it is written second.
std::map<std::string, ProviderPtr> getExternalProvidersRaw() {
  std::map<std::string, ProviderPtr> out;
  for (const auto& [name, p] : korvel::tunnel::Providers())
    if (p && p->VehicleType() != cp::VehicleType::Compatible) out[name] = p;
  for (const auto& [name, p] : korvel::tunnel::RuleProviders())
    if (p && p->VehicleType() != cp::VehicleType::Compatible) out[name] = p;
  return out;
}

// The concrete type picks the record: "Proxy" for proxy sets, "Rule" for rule sets. Anything else
// is an error, which the listing turns into a missing entry and the single lookup into "".
Result<json::object> toExternalProvider(const ProviderPtr& provider) {
  if (auto set = std::dynamic_pointer_cast<korvel::provider::ProxySetProvider>(provider)) {
    json::value info;
    // Without subscription data info stays a default json::value, which is null.
    if (auto i = set->GetSubscriptionInfo()) info = json::parse(i->MarshalJSON());
    // A provider may have no vehicle; its path is then the empty text.
    auto vehicle = set->Vehicle();
    return record(set->Name(), "Proxy", set->VehicleType(), set->Count(), vehicle ? vehicle->Path() : std::string(),
                  timeText(set->UpdatedAt()), std::move(info));
  }
  if (auto rules = std::dynamic_pointer_cast<korvel::rules::provider::RuleSetProvider>(provider)) {
    auto vehicle = rules->Vehicle();
    return record(rules->Name(), "Rule", rules->VehicleType(), rules->Count(),
                  vehicle ? vehicle->Path() : std::string(), timeText(rules->UpdatedAt()), nullptr);
  }
  return korvel::Fail(Error(std::string(kNotExternalProvider)));
}

std::string handleGetExternalProviders() {
  auto raw = getExternalProvidersRaw();
  std::vector<json::object> records;
  records.reserve(raw.size());
  // Records are made before the map is moved into the snapshot below, which leaves raw unusable. A
  // provider that gives no record is absent from the list but still in the snapshot.
  for (const auto& [_, p] : raw)
    if (auto r = toExternalProvider(p)) records.push_back(std::move(*r));
  {
    auto& s = snapshot();
    std::lock_guard lk(s.mu);
    // Replaces the whole map, so providers gone from the tunnel can no longer be found by name
    // after this listing.
    s.providers = std::move(raw);
  }
  // Sorted by the name in the record, which need not be the map's key; records with equal names
  // keep their key order.
  std::stable_sort(records.begin(), records.end(), [](const json::object& a, const json::object& b) {
    return std::string_view(a.at("name").get_string()) < std::string_view(b.at("name").get_string());
  });
  json::array list;
  list.reserve(records.size());
  for (auto& r : records) list.emplace_back(std::move(r));
  return json::serialize(list);
}

// The record is built afresh from the provider, so count and update time are current although the
// provider is found through the last listing. An unknown name gives "".
std::string handleGetExternalProvider(std::string_view name) {
  ProviderPtr provider = fromSnapshot(name);
  if (!provider) return "";
  auto r = toExternalProvider(provider);
  return r ? json::serialize(*r) : std::string();
}

void handleUpdateExternalProvider(std::string name, ActionResult reply) {
  korvel::runtime::Spawn(updateWorker(std::move(name), std::move(reply)));
}

// Parameters that do not decode are answered at once, without a worker or a wait for the core-wide
// lock.
void handleSideLoadExternalProvider(std::string_view data, ActionResult reply) {
  auto params = decodeSideLoadParams(data);
  if (!params) {
    // The decoder's own message, unmasked: it quotes no host.
    success(reply, params.error().Text());
    return;
  }
  korvel::runtime::Spawn(sideLoadWorker(std::move(*params), std::move(reply)));
}

// Holds its own share of the provider across the wait, but only a view of the content: the caller
// must keep the bytes alive until the task is done. It takes no lock itself; sideLoadWorker
// already holds the core-wide one.
korvel::runtime::Task<Error> sideUpdateExternalProvider(ProviderPtr provider, std::span<const std::uint8_t> content) {
  if (auto set = std::dynamic_pointer_cast<korvel::provider::ProxySetProvider>(provider)) {
    auto load = set->SideUpdate(content);
    auto r = co_await std::move(load);
    // Just the outcome is passed on: a successful load's value is dropped and an empty Error
    // stands for success.
    co_return r ? Error() : r.error();
  }
  if (auto rules = std::dynamic_pointer_cast<korvel::rules::provider::RuleSetProvider>(provider)) {
    auto load = rules->SideUpdate(content);
    auto r = co_await std::move(load);
    co_return r ? Error() : r.error();
  }
  co_return Error(std::string(kNotExternalProvider));
}

}  // namespace tarvolen::core
