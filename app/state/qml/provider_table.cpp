// Every provider with a state, by name. The action notifiers hold no state and are reached through Notifiers;
// chainDelaySessionProvider is an opaque token with no QML form.
#include "app/state/providers/app_state.h"
#include "app/state/providers/color_scheme.h"
#include "app/state/providers/families.h"
#include "app/state/providers/navigation.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/provider_binding.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::state::qml {

// The lambda fills a local index that is then frozen as a const static. This runs on the first
// call only, and the language makes concurrent first callers wait for it, so later lookups need no
// lock. A provider that is not added here cannot be bound from QML: bindProvider answers "no such
// provider" for its name.
const ProviderIndex& ProviderIndex::instance() {
  static const ProviderIndex index = [] {
    ProviderIndex i;
    // The 22 app-state notifiers.
    i.add(initProvider);
    i.add(backBlockProvider);
    i.add(currentPageLabelProvider);
    i.add(packagesProvider);
    i.add(sortNumProvider);
    i.add(viewSizeProvider);
    i.add(sideWidthProvider);
    i.add(delayDataSourceProvider);
    i.add(groupsProvider);
    i.add(checkIpNumProvider);
    i.add(systemBrightnessProvider);
    i.add(runTimeProvider);
    i.add(providersProvider);
    i.add(localIpProvider);
    i.add(requestsProvider);
    i.add(versionProvider);
    i.add(logsProvider);
    i.add(trafficsProvider);
    i.add(totalTrafficProvider);
    i.add(realTunEnableProvider);
    i.add(systemUiOverlayStyleStateProvider);
    i.add(coreStatusProvider);
    // Settings.
    i.add(appSettingProvider);
    i.add(windowSettingProvider);
    i.add(vpnSettingProvider);
    i.add(networkSettingProvider);
    i.add(themeSettingProvider);
    i.add(currentProfileIdProvider);
    i.add(davSettingProvider);
    i.add(overrideDnsProvider);
    i.add(hotKeyActionsProvider);
    i.add(proxiesStyleSettingProvider);
    i.add(patchVexloConfigProvider);
    i.add(excludeSSIDsProvider);
    // Other notifiers with state.
    i.add(profilesProvider);
    i.add(profilesStreamProvider);
    i.add(chainDelayDataSourceProvider);
    i.add(networkDetectionProvider);
    i.add(realSystemProxyEnableProvider);
    i.add(androidVpnActiveProvider);
    i.add(batteryOptimizationDisableProvider);
    i.add(currentSSIDProvider);
    i.add(locationPermissionsProvider);
    i.add(ruleProvider);
    i.add(proxyGroupProvider);
    i.add(scriptsProvider);
    i.add(globalRulesProvider);
    // Families are registered with addFamily instead of add because each of their members is
    // picked by an argument. bindProvider reads the entry's family flag to decide whether an
    // argument may be given, so the choice between the two calls also decides what QML may write
    // in `arg`.
    i.addFamily(loadingProvider);
    i.addFamily(queryProvider);
    i.addFamily(itemsProvider);
    i.addFamily(itemProvider);
    i.addFamily(isUpdatingProvider);
    i.addFamily(profileAddedRulesProvider);
    i.addFamily(profileCustomRulesProvider);
    i.addFamily(proxyGroupsProvider);
    i.addFamily(profileDisabledRuleIdsProvider);
    // Layout and navigation.
    i.add(viewWidthProvider);
    i.add(viewModeProvider);
    i.add(isMobileViewProvider);
    i.add(contentWidthProvider);
    i.add(overlayTopOffsetProvider);
    i.add(navigationItemsStateProvider);
    i.add(currentNavigationItemsStateProvider);
    i.add(moreToolsSelectorStateProvider);
    i.add(navigationStateProvider);
    i.add(dashboardStateProvider);
    i.add(profilesStateProvider);
    // Proxies view.
    i.add(currentGroupsStateProvider);
    // Families and plain providers may be mixed within a group. Lookup goes by name, so the groups
    // only help the reader.
    i.addFamily(filterGroupsStateProvider);
    i.add(unfoldSetProvider);
    i.add(selectedMapProvider);
    i.add(proxiesColumnsProvider);
    i.add(proxiesListStateProvider);
    i.add(proxiesTabStateProvider);
    i.add(proxiesTabControllerStateProvider);
    i.add(needUpdateGroupsProvider);
    i.addFamily(realSelectedProxyStateProvider);
    i.addFamily(proxyNameProvider);
    i.addFamily(selectedProxyNameProvider);
    i.addFamily(proxyDescProvider);
    i.addFamily(realTestUrlProvider);
    i.addFamily(delayProvider);
    i.add(activeDelayMapProvider);
    i.add(activeChainProxyNodeProvider);
    i.add(selectedChainProxyNameProvider);
    // Overrides.
    i.addFamily(overwriteTypeProvider);
    i.addFamily(vexloConfigProvider);
    i.addFamily(scriptProvider);
    i.addFamily(setupStateProvider);
    i.addFamily(customOverwriteDateProvider);
    i.addFamily(customOverwriteTargetIsValidProvider);
    i.addFamily(customOverwriteProxyProviderIsValidProvider);
    i.addFamily(customOverwriteUseIsValidProvider);
    i.addFamily(customOverwriteProxiesIsValidProvider);
    i.addFamily(customOverwriteGroupIsValidProvider);
    i.addFamily(addedRulesStreamProvider);
    i.addFamily(customRulesCountProvider);
    i.addFamily(proxyGroupsCountProvider);
    // Run state.
    i.add(configProvider);
    i.add(currentProfileProvider);
    i.addFamily(profileProvider);
    i.add(isStartProvider);
    i.add(suspendProvider);
    i.add(activeConnectionProvider);
    i.add(systemProxyDisplayEnabledProvider);
    i.add(proxyStateProvider);
    i.add(trayStateProvider);
    i.add(updateParamsProvider);
    i.add(checkIpProvider);
    i.addFamily(getHotKeyActionProvider);
    i.addFamily(genColorSchemeProvider);
    return i;
  }();
  return index;
}

// Gives null for an unknown name instead of adding an entry. The pointer refers to an element
// inside the index, so the caller must not delete it. For the index from instance() it stays
// usable while the program runs, because nothing is added after construction.
const IndexEntry* ProviderIndex::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// Copies the names out in the iteration order of entries_, so the caller may sort or change the
// result without touching the index.
std::vector<std::string> ProviderIndex::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

// Checks the container, then the name, then the argument, and stops at the first failure with null
// and a message that starts with the name. The checks leave `error` alone when they pass, so the
// caller should hand in an empty string if it wants to read "no error" from it.
std::unique_ptr<Binding> bindProvider(const QString& name, const QVariant& arg, QString& error) {
  // Asked anew on each call, so a container set later counts for the next bind, while a binding
  // made earlier is not moved.
  ProviderContainer* container = stateContainer();
  if (!container) {
    error = QStringLiteral("%1: no state container yet").arg(name);
    return nullptr;
  }
  // find takes a view, and the temporary std::string behind it lives until the end of this
  // statement. The entry that comes back points into the index and not into that temporary.
  const IndexEntry* entry = ProviderIndex::instance().find(name.toStdString());
  if (!entry) {
    error = QStringLiteral("%1: no such provider").arg(name);
    return nullptr;
  }
  // Only an invalid variant, QML's undefined, counts as no argument. A JavaScript null arrives as
  // a valid variant that holds nullptr, so it is refused for a plain provider. The opposite case,
  // a family without an argument, is not refused here: bind receives the invalid variant and
  // decides.
  if (!entry->family && arg.isValid()) {
    error = QStringLiteral("%1: not a family, it takes no argument").arg(name);
    return nullptr;
  }
  return entry->bind(*container, arg, error);
}

}  // namespace tarvolen::state::qml
