// Derived state: the settings gathered into one Config, the current profile, whether the connection runs, is
// suspended or active, what the system proxy, the tray, the core's live update and the IP check react to, and the
// layout, groups, selections and chain-delay session those read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "app/models/core_link.h"
#include "app/models/settings.h"
#include "app/state/providers/view_state_records.h"
#include "app/state/container/container.h"

namespace tarvolen::state {

// One rule for the running core's TUN block, for the live update and the set-up alike.
using models::runtimeTun;

// One chain-delay session; sessions compare by identity.
struct ChainDelaySession {};
using ChainDelayToken = std::shared_ptr<const ChainDelaySession>;

using CheckIpState = std::tuple<bool, std::int64_t, bool>;

// Settings and profiles.
extern const Provider<models::Config> configProvider;
extern const Provider<std::optional<models::Profile>> currentProfileProvider;
extern const ProviderFamily<std::optional<models::Profile>, std::optional<std::int64_t>> profileProvider;
extern const ProviderFamily<models::HotKeyAction, models::HotAction> getHotKeyActionProvider;

// Run state.
extern const Provider<bool> isStartProvider;
extern const Provider<bool> suspendProvider;
extern const Provider<bool> activeConnectionProvider;
extern const Provider<bool> systemProxyDisplayEnabledProvider;

// States for listeners.
extern const Provider<models::ProxyState> proxyStateProvider;
extern const Provider<models::TrayState> trayStateProvider;
extern const Provider<models::UpdateParams> updateParamsProvider;
extern const Provider<CheckIpState> checkIpProvider;

// Layout, groups and selections read by the above.
extern const Provider<double> viewWidthProvider;
extern const Provider<double> contentWidthProvider;
extern const Provider<models::DashboardState> dashboardStateProvider;
extern const Provider<models::GroupsState> currentGroupsStateProvider;
extern const Provider<models::Map<std::string, std::string>> selectedMapProvider;
extern const Provider<std::optional<std::string>> activeChainProxyNodeProvider;
extern const Provider<ChainDelayToken> chainDelaySessionProvider;

}  // namespace tarvolen::state
