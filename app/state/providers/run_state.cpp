/*
 * Joins the settings, profile, group and run-time states into the values that pages and listeners
 * read, without writing to any of them. Much of it goes through select, so that a reader depends
 * on a few fields and not on a whole record. The current profile yields the selected map; that
 * map, the groups and the mode yield the active chain node; and the node, the profile id and the
 * chain settings together decide when a new delay session begins.
 */
#include "app/state/providers/run_state.h"

#include <algorithm>
#include <vector>

#include "app/models/proxy_selection.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/settings.h"

namespace tarvolen::state {

using L = Lifetime;
using models::Group;
using models::List;
using models::Profile;

// The reverse of configProviderOverrides: both must cover the same fields. A setting not copied
// here would show its default in the gathered Config, whatever its notifier holds.
const Provider<models::Config> configProvider("configProvider", L::released, [](Ref& ref) {
  models::Config c;
  c.currentProfileId = ref.watch(currentProfileIdProvider);
  c.overrideDns = ref.watch(overrideDnsProvider);
  c.hotKeyActions = ref.watch(hotKeyActionsProvider);
  c.appSettingProps = ref.watch(appSettingProvider);
  c.davProps = ref.watch(davSettingProvider);
  c.networkProps = ref.watch(networkSettingProvider);
  c.vpnProps = ref.watch(vpnSettingProvider);
  c.themeProps = ref.watch(themeSettingProvider);
  c.proxiesStyleProps = ref.watch(proxiesStyleSettingProvider);
  c.windowProps = ref.watch(windowSettingProvider);
  c.patchVexloConfig = ref.watch(patchVexloConfigProvider);
  c.excludeSSIDs = ref.watch(excludeSSIDsProvider);
  return c;
});

namespace {
// Returns the first profile with the id. Null covers both no id and an id that is not in the list,
// so callers need a single test.
std::optional<Profile> findProfile(const ProfileList& list, std::optional<std::int64_t> id) {
  if (!id) return std::nullopt;
  for (const auto& p : list)
    if (p.id == *id) return p;
  return std::nullopt;
}
}  // namespace

const Provider<std::optional<Profile>> currentProfileProvider("currentProfileProvider", L::released, [](Ref& ref) {
  const auto id = ref.watch(currentProfileIdProvider);
  // The id is watched first and copied into the selector, so switching profiles searches for the
  // new id, while edits to other profiles give an equal result.
  return ref.watch(profilesProvider.select([id](const ProfileList& l) { return findProfile(l, id); }));
});

const ProviderFamily<std::optional<Profile>, std::optional<std::int64_t>> profileProvider(
    "profileProvider", L::released, [](Ref& ref, const std::optional<std::int64_t>& id) {
      return ref.watch(profilesProvider.select([id](const ProfileList& l) { return findProfile(l, id); }));
    });

const ProviderFamily<models::HotKeyAction, models::HotAction> getHotKeyActionProvider(
    "getHotKeyActionProvider", L::released, [](Ref& ref, const models::HotAction& action) {
      for (const auto& a : ref.watch(hotKeyActionsProvider))
        if (a.action == action) return a;
      // An action without a stored entry gets a default record carrying just the action, so the
      // caller always has a value to show or edit.
      models::HotKeyAction none;
      none.action = action;
      return none;
    });

const Provider<bool> isStartProvider("isStartProvider", L::released, [](Ref& ref) {
  // Running means that a run time is present, whatever its value, so a run time of 0 already
  // counts as started.
  return ref.watch(runTimeProvider.select([](const std::optional<std::int64_t>& t) { return t.has_value(); }));
});

const Provider<bool> suspendProvider("suspendProvider", L::released, [](Ref& ref) {
  const auto ssid = ref.watch(currentSSIDProvider);
  // With no known network name nothing is suspended, and the exclusion list is not watched until
  // there is a name to compare. The comparison is exact, including case.
  if (!ssid) return false;
  const auto excluded = ref.watch(excludeSSIDsProvider);
  return std::find(excluded.begin(), excluded.end(), *ssid) != excluded.end();
});

const Provider<bool> activeConnectionProvider("activeConnectionProvider", L::released, [](Ref& ref) {
  // The && stops early, so the suspension is watched only while started; a start triggers a
  // rebuild, which then picks it up.
  return ref.watch(isStartProvider) && !ref.watch(suspendProvider);
});

const Provider<bool> systemProxyDisplayEnabledProvider("systemProxyDisplayEnabledProvider", L::released, [](Ref& ref) {
  return ref.watch(networkSettingProvider.select([](const models::NetworkProps& n) { return n.systemProxy; }));
});

const Provider<models::ProxyState> proxyStateProvider("proxyStateProvider", L::released, [](Ref& ref) {
  models::ProxyState s;
  // This is the active connection, not the bare start state: on an excluded network it is false
  // although a run time is present.
  s.isStart = ref.watch(activeConnectionProvider);
  // Both fields come from one selection. The order in tie must match the order in make_tuple, as
  // the compiler would not notice two swapped fields of the same type.
  std::tie(s.systemProxy, s.bassDomain) = ref.watch(networkSettingProvider.select(
      [](const models::NetworkProps& n) { return std::make_tuple(n.systemProxy, n.bypassDomain); }));
  s.port = ref.watch(patchVexloConfigProvider.select([](const models::PatchVexloConfig& p) { return p.mixedPort; }));
  return s;
});

const Provider<models::TrayState> trayStateProvider("trayStateProvider", L::released, [](Ref& ref) {
  models::TrayState s;
  std::tie(s.mode, s.port) = ref.watch(patchVexloConfigProvider.select(
      [](const models::PatchVexloConfig& p) { return std::make_tuple(p.mode, p.mixedPort); }));
  std::tie(s.autoLaunch, s.locale, s.showTrayTitle) = ref.watch(appSettingProvider.select(
      [](const models::AppSettingProps& a) { return std::make_tuple(a.autoLaunch, a.locale, a.showTrayTitle); }));
  s.systemProxy = ref.watch(systemProxyDisplayEnabledProvider);
  s.tunEnable = ref.watch(realTunEnableProvider);
  // Unlike in proxyStateProvider, suspension is not considered here, so the tray still reports a
  // start on an excluded network.
  s.isStart = ref.watch(runTimeProvider.select([](const std::optional<std::int64_t>& t) { return t.has_value(); }));
  s.brightness = ref.watch(systemBrightnessProvider);
  // These groups come with their selections blanked, so selectedMap below is what tells the tray
  // which proxy is chosen.
  s.groups = ref.watch(currentGroupsStateProvider).value;
  s.selectedMap = ref.watch(selectedMapProvider);
  return s;
});

const Provider<models::UpdateParams> updateParamsProvider("updateParamsProvider", L::released, [](Ref& ref) {
  // The whole record is built inside the selector, so a patch change that touches none of these
  // fields gives an equal UpdateParams. A new field must be copied here to take part in the live
  // update.
  return ref.watch(patchVexloConfigProvider.select([](const models::PatchVexloConfig& p) {
    models::UpdateParams u;
    u.tun = runtimeTun(p.tun);
    u.mixedPort = p.mixedPort;
    u.allowLan = p.allowLan;
    u.findProcessMode = p.findProcessMode;
    u.mode = p.mode;
    u.logLevel = p.logLevel;
    u.ipv6 = p.ipv6;
    u.tcpConcurrent = p.tcpConcurrent;
    u.externalController = p.externalController;
    u.unifiedDelay = p.unifiedDelay;
    u.geoAutoUpdate = p.geoAutoUpdate;
    u.geoUpdateInterval = p.geoUpdateInterval;
    u.secret = p.secret;
    return u;
  }));
});

const Provider<CheckIpState> checkIpProvider("checkIpProvider", L::released, [](Ref& ref) {
  // The dashboard state also carries the content width, so resizing rebuilds this. Reducing the
  // widgets to one bool keeps the resulting tuple equal.
  const auto widgets = ref.watch(dashboardStateProvider).dashboardWidgets;
  const bool detection =
      std::find(widgets.begin(), widgets.end(), models::DashboardWidget::networkDetection) != widgets.end();
  return CheckIpState{ref.watch(initProvider), ref.watch(checkIpNumProvider), detection};
});

const Provider<double> viewWidthProvider("viewWidthProvider", L::kept, [](Ref& ref) {
  return ref.watch(viewSizeProvider).width;
});

const Provider<double> contentWidthProvider("contentWidthProvider", L::released, [](Ref& ref) {
  // A view of 1000 with a side of 200 leaves 800. The result turns negative when the side is wider
  // than the view, a case proxiesColumnsOf handles by counting it as zero.
  return ref.watch(viewWidthProvider) - ref.watch(sideWidthProvider);
});

const Provider<models::DashboardState> dashboardStateProvider("dashboardStateProvider", L::released, [](Ref& ref) {
  models::DashboardState s;
  s.dashboardWidgets =
      ref.watch(appSettingProvider.select([](const models::AppSettingProps& a) { return a.dashboardWidgets; }));
  s.contentWidth = ref.watch(contentWidthProvider);
  return s;
});

const Provider<models::GroupsState> currentGroupsStateProvider("currentGroupsStateProvider", L::released, [](Ref& ref) {
  const auto mode = ref.watch(patchVexloConfigProvider.select([](const models::PatchVexloConfig& p) { return p.mode; }));
  const auto groups = ref.watch(groupsProvider);
  // Current selections are left out, so that a change of selections alone gives an equal value.
  std::vector<Group> shown;
  // Direct mode uses no proxy groups, so the list is empty whatever groups exist.
  if (mode == models::Mode::direct) return models::GroupsState{};
  for (const auto& g : groups) {
    // Only rule mode leaves out hidden groups and the global group; in the modes other than rule
    // and direct every group is passed on.
    if (mode == models::Mode::rule && (g.hidden != false || g.name == models::kGlobalGroup)) continue;
    std::vector<models::Proxy> members;
    members.reserve(g.all.size());
    // Members are rebuilt from name and type with the last field blank, matching the blanked now
    // of the group.
    for (const auto& p : g.all) members.push_back(models::Proxy{p.name, p.type, std::string()});
    Group copy = g;
    copy.now = std::string();
    copy.all = List<models::Proxy>(std::move(members));
    shown.push_back(std::move(copy));
  }
  return models::GroupsState{List<Group>(std::move(shown))};
});

const Provider<models::Map<std::string, std::string>> selectedMapProvider(
    "selectedMapProvider", L::released, [](Ref& ref) {
      return ref.watch(currentProfileProvider.select([](const std::optional<Profile>& p) {
        // Without a current profile the map is empty, so readers can look up a group without a
        // separate check for the profile.
        return p ? p->selectedMap : models::Map<std::string, std::string>{};
      }));
    });

const Provider<std::optional<std::string>> activeChainProxyNodeProvider(
    "activeChainProxyNodeProvider", L::released, [](Ref& ref) -> std::optional<std::string> {
      const auto chain =
          ref.watch(networkSettingProvider.select([](const models::NetworkProps& n) { return n.chainProxy; }));
      // Returning here when the chain is off or invalid also means that group and selection
      // changes cause no work until it is turned on.
      if (!chain.enabled || !models::isChainProxyValid(chain)) return std::nullopt;
      const auto groups = ref.watch(groupsProvider);
      const auto selected = ref.watch(selectedMapProvider);
      const auto mode = ref.watch(patchVexloConfigProvider.select([](const models::PatchVexloConfig& p) { return p.mode; }));
      const auto currentGroup = ref.watch(currentProfileProvider.select(
          [](const std::optional<Profile>& p) { return p ? p->currentGroupName : std::nullopt; }));
      // The target may itself be a group, so its selections are followed to the end: a target G
      // whose selected entry is A gives A. An empty end name becomes null, leaving readers one way
      // to see that no node is active.
      const auto target = models::resolveChainProxyTarget(groups, mode, currentGroup, selected);
      if (!target) return std::nullopt;
      auto node = models::followSelectedProxy(target->nodeName, groups, selected).proxyName;
      if (node.empty()) return std::nullopt;
      return node;
    });

// The watched values are not used; watching them makes a change build a new session object. Tokens
// compare by pointer, so a holder of an older token can tell that the chain, profile or node has
// changed since, and holding it keeps its address from being reused. The kept lifetime suits this,
// since a session made anew for lack of listeners would look like such a change.
const Provider<ChainDelayToken> chainDelaySessionProvider("chainDelaySessionProvider", L::kept, [](Ref& ref) {
  ref.watch(networkSettingProvider.select(
      [](const models::NetworkProps& n) { return std::make_tuple(n.chainProxy, n.selectedChainProxyId); }));
  ref.watch(currentProfileIdProvider);
  ref.watch(activeChainProxyNodeProvider);
  return std::make_shared<const ChainDelaySession>();
});

}  // namespace tarvolen::state
