// The app-state notifiers, seeded at start-up from the AppState record: core link state, layout inputs, delay
// results, groups, counters and the bounded lists of requests, logs and traffic samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/core_data.h"
#include "app/models/enums.h"
#include "app/models/proxy_selection.h"
#include "app/state/providers/view_state_records.h"
#include "app/state/container/container.h"
#include "app/state/providers/simple_notifiers.h"
#include "app/models/bounded_list.h"

namespace tarvolen::state {

inline constexpr std::int64_t kUnseededMaxLogs = 500;

class InitNotifier : public DefaultNotifier<bool> {};
class BackBlockNotifier : public DefaultNotifier<bool> {};
class CurrentPageLabelNotifier : public DefaultNotifier<models::PageLabel> {};
class PackagesNotifier : public DefaultNotifier<models::List<models::Package>> {};
class SortNumNotifier : public DefaultNotifier<std::int64_t> {};
class ViewSizeNotifier : public DefaultNotifier<models::ViewSize> {};
class SideWidthNotifier : public DefaultNotifier<double> {};
class DelayDataSourceNotifier : public DefaultNotifier<models::DelayMap> {};
class GroupsNotifier : public DefaultNotifier<models::List<models::Group>> {};
class CheckIpNumNotifier : public DefaultNotifier<std::int64_t> {};
class SystemBrightnessNotifier : public Notifier<models::Brightness> {
 public:
  models::Brightness build(Ref&) override { return models::Brightness::dark; }
};
class RunTimeNotifier : public DefaultNotifier<std::optional<std::int64_t>> {};
class ProvidersNotifier : public DefaultNotifier<models::List<models::ExternalProvider>> {
 public:
  // Replaces the first provider of the same name; an unknown name or none changes nothing (nothing is added).
  void replaceExternalProvider(const std::optional<models::ExternalProvider>& provider);
};
class LocalIpNotifier : public DefaultNotifier<std::optional<std::string>> {};
// Without the start-up seed: empty, without a limit.
class RequestsNotifier : public DefaultNotifier<models::BoundedList<models::TrackerInfo>> {};
class VersionNotifier : public DefaultNotifier<std::int64_t> {};
class LogsNotifier : public Notifier<models::BoundedList<models::Log>> {
 public:
  models::BoundedList<models::Log> build(Ref&) override { return models::BoundedList<models::Log>(kUnseededMaxLogs); }
  // Appends the entry (its payload redacted once more); nothing once the notifier is no longer live.
  void appendLogEntry(models::Log entry);
};
class TrafficsNotifier : public DefaultNotifier<models::BoundedList<models::Traffic>> {};
class TotalTrafficNotifier : public DefaultNotifier<models::Traffic> {};
class RealTunEnableNotifier : public DefaultNotifier<bool> {};
class SystemUiOverlayStyleStateNotifier : public DefaultNotifier<models::SystemUiOverlayStyle> {};
class CoreStatusNotifier : public Notifier<models::CoreStatus> {
 public:
  models::CoreStatus build(Ref&) override { return models::CoreStatus::disconnected; }
};

extern const NotifierProvider<InitNotifier> initProvider;
extern const NotifierProvider<BackBlockNotifier> backBlockProvider;
extern const NotifierProvider<CurrentPageLabelNotifier> currentPageLabelProvider;
extern const NotifierProvider<PackagesNotifier> packagesProvider;
extern const NotifierProvider<SortNumNotifier> sortNumProvider;
extern const NotifierProvider<ViewSizeNotifier> viewSizeProvider;
extern const NotifierProvider<SideWidthNotifier> sideWidthProvider;
extern const NotifierProvider<DelayDataSourceNotifier> delayDataSourceProvider;
extern const NotifierProvider<GroupsNotifier> groupsProvider;
extern const NotifierProvider<CheckIpNumNotifier> checkIpNumProvider;
extern const NotifierProvider<SystemBrightnessNotifier> systemBrightnessProvider;
extern const NotifierProvider<RunTimeNotifier> runTimeProvider;
extern const NotifierProvider<ProvidersNotifier> providersProvider;
extern const NotifierProvider<LocalIpNotifier> localIpProvider;
extern const NotifierProvider<RequestsNotifier> requestsProvider;
extern const NotifierProvider<VersionNotifier> versionProvider;
extern const NotifierProvider<LogsNotifier> logsProvider;
extern const NotifierProvider<TrafficsNotifier> trafficsProvider;
extern const NotifierProvider<TotalTrafficNotifier> totalTrafficProvider;
extern const NotifierProvider<RealTunEnableNotifier> realTunEnableProvider;
extern const NotifierProvider<SystemUiOverlayStyleStateNotifier> systemUiOverlayStyleStateProvider;
extern const NotifierProvider<CoreStatusNotifier> coreStatusProvider;

// The 22 start-up overrides, each seeded with the field of `appState` of the same meaning, in start-up order.
std::vector<Override> appStateProviderOverrides(const models::AppState& appState);

}  // namespace tarvolen::state
