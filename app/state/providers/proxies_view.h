// What the proxies page and the proxy cards read: the search filter, unfolded groups, column count, list and tab
// states, the regroup trigger, selections followed through nested groups, test URLs, delays with the chain node's
// delay through the chain, and the label of the selected chain-proxy entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "app/models/proxy_selection.h"
#include "app/state/container/container.h"
#include "app/state/providers/view_state_records.h"

namespace tarvolen::state {

using ProxiesTabControllerState = std::pair<models::List<std::string>, std::optional<std::string>>;
using NeedUpdateGroupsState = std::tuple<bool, std::int64_t, models::ProxiesSortType>;
using DelayKey = std::tuple<std::string, std::optional<std::string>>;

// Proxy cards per row: max(2, ceil(width / 250)), one fewer for loose, one more for tight; a non-finite width
// counts as the smallest.
std::int64_t proxiesColumnsOf(double contentWidth, models::ProxiesLayout layout);
// Groups keeping only members whose lower-cased name contains the lower-cased query; emptied groups dropped.
models::GroupsState filterGroups(const models::GroupsState& groups, const std::string& query);
// The plain delays with the chain node's entry replaced by its delay through the chain (or left out).
models::DelayMap activeDelayMap(const models::DelayMap& plain, const models::DelayMap& chain, const std::string& node);
// "host:port", the host in brackets when it holds a ":".
std::string hostPortText(const models::ChainProxyProfile& profile);

extern const ProviderFamily<models::GroupsState, std::string> filterGroupsStateProvider;
extern const Provider<models::Set<std::string>> unfoldSetProvider;
extern const Provider<std::int64_t> proxiesColumnsProvider;
extern const Provider<models::ProxiesListState> proxiesListStateProvider;
extern const Provider<models::ProxiesTabState> proxiesTabStateProvider;
extern const Provider<ProxiesTabControllerState> proxiesTabControllerStateProvider;
extern const Provider<NeedUpdateGroupsState> needUpdateGroupsProvider;

extern const ProviderFamily<std::optional<std::string>, std::string> proxyNameProvider;
extern const ProviderFamily<std::optional<std::string>, std::string> selectedProxyNameProvider;
extern const ProviderFamily<models::SelectedProxyState, std::string> realSelectedProxyStateProvider;
extern const ProviderFamily<std::string, models::Proxy> proxyDescProvider;

extern const ProviderFamily<std::string, std::optional<std::string>> realTestUrlProvider;
extern const Provider<models::DelayMap> activeDelayMapProvider;
extern const ProviderFamily<std::optional<std::int64_t>, DelayKey> delayProvider;
extern const Provider<std::string> selectedChainProxyNameProvider;

}  // namespace tarvolen::state
