// The proxies screen's actions: the listing of proxies and groups, the selection of a group's member, and the
// proxy and rule providers with their refresh from the network or from content the application fetched.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/host/core_lock.h"
#include "core/host/records.h"

namespace korvel::constant::provider {
class Provider;
}

namespace tarvolen::core {

using ProviderPtr = std::shared_ptr<korvel::constant::provider::Provider>;

inline constexpr std::string_view kNotFoundGroup = "Not found group";
inline constexpr std::string_view kGroupNotSelectable = "Group is not selectable";
inline constexpr std::string_view kNotExternalProvider = "not external provider";
inline constexpr std::string_view kExternalProviderNotExist = "external provider is not exist";

// {"proxies": every proxy and group the tunnel knows by name, "all": the group names in configuration order,
// "GLOBAL" first when the tunnel adds it on its own}. The caller holds the core-wide lock.
json::value handleGetProxies();

// Decodes ChangeProxyParams and selects the member in a worker task that owns `guard` (the selection lock) until
// it has replied. The group is found under the core-wide lock; the member test runs without it.
void handleChangeProxy(std::string data, CoreLock::Guard guard, ActionResult reply);

// The proxy providers, then the rule providers (one of the same name replacing a proxy provider), leaving out
// those a group holds for its own "proxies" list.
std::map<std::string, ProviderPtr> getExternalProvidersRaw();
// {"name", "type", "vehicle-type", "count", "path", "update-at", "subscription-info"}; kNotExternalProvider for
// a provider that no fetcher feeds.
Result<json::object> toExternalProvider(const ProviderPtr& provider);

// Stores a new providers snapshot and answers the JSON text of its records, sorted by name. The caller holds the
// core-wide lock.
std::string handleGetExternalProviders();
// The JSON text of one provider of the snapshot; "" when absent. The caller holds the core-wide lock.
std::string handleGetExternalProvider(std::string_view name);
// Fetches the provider of the snapshot again, in a worker task without the lock.
void handleUpdateExternalProvider(std::string name, ActionResult reply);
// Decodes {"providerName", "data"} (its error answers unmasked) and installs the content in a worker task that
// holds the core-wide lock.
void handleSideLoadExternalProvider(std::string_view data, ActionResult reply);
// Hands the content to the provider's fetcher: unchanged content only refreshes the update time, other content
// is parsed, written to the provider's file and installed, on the blocking pool.
korvel::runtime::Task<Error> sideUpdateExternalProvider(ProviderPtr provider, std::span<const std::uint8_t> content);

}  // namespace tarvolen::core
