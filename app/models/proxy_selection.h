// From the core's proxy listing to the groups the screens show: the current group of a mode, the effective
// selection of a group, selections followed through nested groups, member order, and the group and node the chain
// proxy attaches to. Pure functions over copied values; they may run on a worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/core_data.h"
#include "app/models/enums.h"
#include "app/models/profile.h"
#include "app/models/record.h"
#include "app/models/settings.h"

namespace tarvolen::models {

// Groups that the chain-proxy set-up adds to the configuration: the user's exit proxy and the node it is reached
// through. They are never shown.
inline constexpr std::string_view kUserExitGroup = "__DRAVO_USER_EXIT__";
inline constexpr std::string_view kNodeHopGroup = "__DRAVO_NODE_HOP__";
inline constexpr std::string_view kGlobalGroup = "GLOBAL";

bool isReservedGroupName(std::string_view name);

// Test URL, then proxy name, to the delay in milliseconds (0 not tested, below 0 failed).
using DelayMap = Map<std::string, Map<std::string, std::optional<std::int64_t>>>;

// A proxy name followed through nested groups.
struct SelectedProxyState {
  std::string proxyName;             // the proxy finally reached
  bool group = false;                // set once a non-empty name was looked up, found or not
  std::optional<std::string> testUrl;  // of the last group passed through

  TV_RECORD(SelectedProxyState, TV_FIELD(proxyName), TV_FIELD(group), TV_FIELD(testUrl))
};

// The sort key of a member by delay: tested ones first, then untested (0), then failed (below 0); smaller delays
// first; on equal delays a followed group comes first.
struct DelayState {
  std::int64_t delay = 0;
  bool group = false;

  TV_RECORD(DelayState, TV_FIELD(delay), TV_FIELD(group))
};

// True when `a` sorts before `b`.
bool delayStateLess(const DelayState& a, const DelayState& b);

// The input of the group computation.
struct ComputeGroupsState {
  ProxiesData proxiesData;
  ProxiesSortType sortType = ProxiesSortType::none;
  DelayMap delayMap;
  Map<std::string, std::string> selectedMap;
  std::string defaultTestUrl;

  TV_RECORD(ComputeGroupsState, TV_FIELD(proxiesData), TV_FIELD(sortType), TV_FIELD(delayMap),
            TV_FIELD(selectedMap), TV_FIELD(defaultTestUrl))
};

// The group the chain proxy attaches to and the node through which its exit proxy is reached.
struct ChainProxyTarget {
  std::string groupName;
  std::string nodeName;

  TV_RECORD(ChainProxyTarget, TV_FIELD(groupName), TV_FIELD(nodeName))
};

// URLTest and Fallback: the kernel makes their selection.
bool isAutoSelectGroupType(GroupType type);
// The proxy a group has effectively selected, given the user's stored selection ("" when none).
std::string effectiveSelectedProxy(const Group& group, std::string_view stored);
std::optional<Group> findGroupByName(const List<Group>& groups, std::string_view name);
// Direct mode: none; global: the "GLOBAL" group, hidden or not; rule: the shown group named `currentGroupName`,
// else the first shown group. Shown: not hidden, neither "GLOBAL" nor reserved.
std::optional<Group> selectCurrentGroup(const List<Group>& groups, const std::optional<std::string>& currentGroupName,
                                        Mode mode = Mode::rule);
SelectedProxyState followSelectedProxy(std::string_view name, const List<Group>& groups,
                                       const Map<std::string, std::string>& selectedMap);
// Follows effective selections until a name is not a group or a group has no selection. Selections that lead back
// to a group already passed stop there, at that group's name.
SelectedProxyState resolveSelectedProxyState(SelectedProxyState state, const List<Group>& groups,
                                             const Map<std::string, std::string>& selectedMap);
std::optional<ChainProxyTarget> resolveChainProxyTarget(const List<Group>& groups, Mode mode,
                                                        const std::optional<std::string>& currentGroupName,
                                                        const Map<std::string, std::string>& selectedMap);
// A chain proxy is usable when its server, trimmed, is not empty and its port lies in 1..65535.
bool isChainProxyValid(const ChainProxyProps& chainProxy);
// The target for the current settings: none unless the chain proxy is enabled and usable; the current profile (if
// any) gives the current group name and the selections.
std::optional<ChainProxyTarget> resolveActiveChainProxyTarget(const ChainProxyProps& chainProxy,
                                                              const std::optional<Profile>& currentProfile,
                                                              const List<Group>& groups, Mode mode);
// The displayed groups of a proxy listing: groups of the five kernel types in configuration order, reserved names
// left out, a user-exit selection shown as the node-hop group's selection, members sorted by `sortType`.
Expected<List<Group>> buildGroupsFromProxies(const ComputeGroupsState& state);
List<Group> buildDisplayGroups(std::string_view defaultTestUrl, const DelayMap& delayMap, const List<Group>& groups,
                               const Map<std::string, std::string>& selectedMap, ProxiesSortType sortType);
std::int64_t totalMemberCount(const List<Group>& groups);

}  // namespace tarvolen::models
