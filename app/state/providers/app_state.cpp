/*
 * Defines one provider for each piece of application state and builds the list of overrides that
 * seeds them from a single AppState record. A provider without its override starts from its
 * notifier's own build value instead. A new piece of state therefore needs its declaration, its
 * definition here and its line in the override list. After start-up the values change through the
 * notifiers, as the log append below does.
 */
#include "app/state/providers/app_state.h"

#include "app/state/logger/app_logger.h"

namespace tarvolen::state {

using L = Lifetime;

const NotifierProvider<InitNotifier> initProvider("initProvider", L::kept);
const NotifierProvider<BackBlockNotifier> backBlockProvider("backBlockProvider", L::kept);
const NotifierProvider<CurrentPageLabelNotifier> currentPageLabelProvider("currentPageLabelProvider", L::kept);
const NotifierProvider<PackagesNotifier> packagesProvider("packagesProvider", L::kept);
const NotifierProvider<SortNumNotifier> sortNumProvider("sortNumProvider", L::kept);
// Written by the theme action's updateViewSize, one frame after the size was reported.
const NotifierProvider<ViewSizeNotifier> viewSizeProvider("viewSizeProvider", L::kept);
const NotifierProvider<SideWidthNotifier> sideWidthProvider("sideWidthProvider", L::kept);
// Seeded from the record's delayMap field, whose name differs from the provider's.
const NotifierProvider<DelayDataSourceNotifier> delayDataSourceProvider("delayDataSourceProvider", L::kept);
// Filled by the proxies action's updateGroups, whose failure leaves it empty.
const NotifierProvider<GroupsNotifier> groupsProvider("groupsProvider", L::kept);
const NotifierProvider<CheckIpNumNotifier> checkIpNumProvider("checkIpNumProvider", L::kept);
// Unseeded it is dark, whereas the window-less view platform reports light, so
// updateSystemBrightness can change it even without a window.
const NotifierProvider<SystemBrightnessNotifier> systemBrightnessProvider("systemBrightnessProvider", L::kept);
const NotifierProvider<RunTimeNotifier> runTimeProvider("runTimeProvider", L::kept);
const NotifierProvider<ProvidersNotifier> providersProvider("providersProvider", L::kept);
const NotifierProvider<LocalIpNotifier> localIpProvider("localIpProvider", L::kept);
const NotifierProvider<RequestsNotifier> requestsProvider("requestsProvider", L::kept);
const NotifierProvider<VersionNotifier> versionProvider("versionProvider", L::kept);
// Unseeded, the list is limited to 500 entries by kUnseededMaxLogs.
const NotifierProvider<LogsNotifier> logsProvider("logsProvider", L::kept);
const NotifierProvider<TrafficsNotifier> trafficsProvider("trafficsProvider", L::kept);
const NotifierProvider<TotalTrafficNotifier> totalTrafficProvider("totalTrafficProvider", L::kept);
// The only provider here with the released lifetime; the others are all kept.
const NotifierProvider<RealTunEnableNotifier> realTunEnableProvider("realTunEnableProvider", L::released);
const NotifierProvider<SystemUiOverlayStyleStateNotifier> systemUiOverlayStyleStateProvider(
    "systemUiOverlayStyleStateProvider", L::kept);
// Unseeded, the core counts as disconnected.
const NotifierProvider<CoreStatusNotifier> coreStatusProvider("coreStatusProvider", L::kept);

void LogsNotifier::appendLogEntry(models::Log entry) {
  // Log entries can arrive after the notifier has gone out of use; they are dropped before the
  // state is read or set.
  if (!isLive()) return;
  // The new list is computed from the present state and then set as a whole, so the change goes
  // through setState like that of any other notifier.
  setState(withLogEntry(state(), std::move(entry)));
}

std::vector<Override> appStateProviderOverrides(const models::AppState& s) {
  // Pairing is by hand and some names differ, such as pageLabel for currentPageLabelProvider and
  // brightness for systemBrightnessProvider. Fields of the same type, such as sortNum, checkIpNum
  // and version, could be swapped without a compile error.
  return {
      initProvider.overrideWithState(s.isInit),
      backBlockProvider.overrideWithState(s.backBlock),
      currentPageLabelProvider.overrideWithState(s.pageLabel),
      packagesProvider.overrideWithState(s.packages),
      sortNumProvider.overrideWithState(s.sortNum),
      viewSizeProvider.overrideWithState(s.viewSize),
      sideWidthProvider.overrideWithState(s.sideWidth),
      delayDataSourceProvider.overrideWithState(s.delayMap),
      groupsProvider.overrideWithState(s.groups),
      checkIpNumProvider.overrideWithState(s.checkIpNum),
      systemBrightnessProvider.overrideWithState(s.brightness),
      runTimeProvider.overrideWithState(s.runTime),
      providersProvider.overrideWithState(s.providers),
      localIpProvider.overrideWithState(s.localIp),
      requestsProvider.overrideWithState(s.requests),
      versionProvider.overrideWithState(s.version),
      logsProvider.overrideWithState(s.logs),
      trafficsProvider.overrideWithState(s.traffics),
      totalTrafficProvider.overrideWithState(s.totalTraffic),
      realTunEnableProvider.overrideWithState(s.realTunEnable),
      systemUiOverlayStyleStateProvider.overrideWithState(s.systemUiOverlayStyle),
      coreStatusProvider.overrideWithState(s.coreStatus),
  };
}

}  // namespace tarvolen::state
