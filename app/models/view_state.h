// What screens and background tasks work on: the start-up state, navigation and layout, the proxies, profiles,
// logs and connections views, messages and forms. None of these is stored or sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/bounded_list.h"
#include "app/models/core_data.h"
#include "app/models/enums.h"
#include "app/models/patch.h"
#include "app/models/profile.h"
#include "app/models/proxy_selection.h"
#include "app/models/record.h"
#include "app/models/settings.h"
#include "app/models/time_values.h"

namespace tarvolen::models {

// ---------------------------------------------------------------------------------------------------------------
// Toolkit values as the state holds them; the QML views turn them into their own objects.

TV_ENUM(Brightness, light, dark);

struct ViewSize {
  double width = 0.0;
  double height = 0.0;

  TV_RECORD(ViewSize, TV_FIELD(width), TV_FIELD(height))
};

// A material icon by name ("home_outlined").
struct IconRef {
  std::string name;

  TV_RECORD(IconRef, TV_FIELD(name))
};

// An element the views instantiate: a QML component and its property values.
struct ViewElement {
  std::string component;
  json::value properties;

  TV_RECORD(ViewElement, TV_FIELD(component), TV_FIELD(properties))
};

// The system bars' look on platforms that have them; all none is the toolkit's default.
struct SystemUiOverlayStyle {
  std::optional<std::int64_t> statusBarColor;  // ARGB
  std::optional<Brightness> statusBarIconBrightness;

  TV_RECORD(SystemUiOverlayStyle, TV_FIELD(statusBarColor), TV_FIELD(statusBarIconBrightness))
};

// An installed application of a mobile platform, for the access-control lists.
struct Package {
  std::string packageName;
  std::string label;
  bool system = false;
  bool internet = false;
  std::int64_t lastUpdateTime = 0;

  TV_RECORD(Package, TV_FIELD(packageName), TV_FIELD(label), TV_FIELD(system), TV_FIELD(internet),
            TV_FIELD(lastUpdateTime))
};

// ---------------------------------------------------------------------------------------------------------------
// Start-up state.

inline constexpr std::int64_t kMaxRequests = 1000;
inline constexpr std::int64_t kMaxLogs = 1000;
inline constexpr std::int64_t kMaxTraffics = 30;

// Seeds one provider per field; made once, at start-up.
struct AppState {
  bool isInit = false;
  bool backBlock = false;
  PageLabel pageLabel = PageLabel::dashboard;
  List<Package> packages;
  std::int64_t sortNum = 0;
  ViewSize viewSize;
  double sideWidth = 0.0;
  DelayMap delayMap;
  List<Group> groups;
  std::int64_t checkIpNum = 0;
  Brightness brightness = Brightness::light;
  std::optional<std::int64_t> runTime;
  List<ExternalProvider> providers;
  std::optional<std::string> localIp;
  BoundedList<TrackerInfo> requests{kMaxRequests};
  std::int64_t version = 0;
  BoundedList<Log> logs{kMaxLogs};
  BoundedList<Traffic> traffics{kMaxTraffics};
  Traffic totalTraffic;
  bool realTunEnable = false;
  bool loading = false;
  SystemUiOverlayStyle systemUiOverlayStyle;
  CoreStatus coreStatus = CoreStatus::connecting;

  TV_RECORD(AppState, TV_FIELD(isInit), TV_FIELD(backBlock), TV_FIELD(pageLabel), TV_FIELD(packages),
            TV_FIELD(sortNum), TV_FIELD(viewSize), TV_FIELD(sideWidth), TV_FIELD(delayMap), TV_FIELD(groups),
            TV_FIELD(checkIpNum), TV_FIELD(brightness), TV_FIELD(runTime), TV_FIELD(providers), TV_FIELD(localIp),
            TV_FIELD(requests), TV_FIELD(version), TV_FIELD(logs), TV_FIELD(traffics), TV_FIELD(totalTraffic),
            TV_FIELD(realTunEnable), TV_FIELD(loading), TV_FIELD(systemUiOverlayStyle), TV_FIELD(coreStatus))
};

// The state at start: everything empty or off, the platform's brightness and the given version.
inline AppState initialAppState(std::int64_t version, Brightness brightness) {
  return AppState{.brightness = brightness, .version = version};
}

// ---------------------------------------------------------------------------------------------------------------
// Navigation and layout.

struct NavigationItem {
  ViewElement icon;
  PageLabel label = PageLabel::dashboard;
  std::optional<std::string> description;  // localisation key of a one-line description
  Callback<ViewElement()> builder;         // makes the page
  bool keep = false;                       // the page keeps its state while another is shown
  std::optional<std::string> path;
  List<NavigationItemMode> modes;

  TV_RECORD(NavigationItem, TV_FIELD(icon), TV_FIELD(label), TV_FIELD(description), TV_FIELD(builder),
            TV_FIELD(keep), TV_FIELD(path), TV_FIELD(modes))
};

struct NavigationItemsState {
  List<NavigationItem> value;

  TV_RECORD(NavigationItemsState, TV_FIELD(value))
};

struct NavigationState {
  PageLabel pageLabel = PageLabel::dashboard;
  List<NavigationItem> navigationItems;
  ViewMode viewMode = ViewMode::mobile;
  std::optional<std::string> locale;
  std::int64_t currentIndex = 0;

  TV_RECORD(NavigationState, TV_FIELD(pageLabel), TV_FIELD(navigationItems), TV_FIELD(viewMode), TV_FIELD(locale),
            TV_FIELD(currentIndex))
};

struct MoreToolsSelectorState {
  List<NavigationItem> navigationItems;

  TV_RECORD(MoreToolsSelectorState, TV_FIELD(navigationItems))
};

struct DashboardState {
  List<DashboardWidget> dashboardWidgets;
  double contentWidth = 0.0;

  TV_RECORD(DashboardState, TV_FIELD(dashboardWidgets), TV_FIELD(contentWidth))
};

struct AppBarSearchState {
  Callback<void(const std::string&)> onSearch;
  bool autoAddSearch = true;
  std::optional<std::string> query;

  TV_RECORD(AppBarSearchState, TV_FIELD(onSearch), TV_FIELD(autoAddSearch), TV_FIELD(query))
};

// The app bar while items are being edited.
struct AppBarEditState {
  std::int64_t editCount = 0;
  Callback<void()> onExit;

  TV_RECORD(AppBarEditState, TV_FIELD(editCount), TV_FIELD(onExit))
};

struct AppBarState {
  List<ViewElement> actions;
  std::optional<AppBarSearchState> searchState;
  std::optional<AppBarEditState> editState;

  TV_RECORD(AppBarState, TV_FIELD(actions), TV_FIELD(searchState), TV_FIELD(editState))
};

struct IconButtonData {
  IconRef icon;
  Callback<void()> onPressed;

  TV_RECORD(IconButtonData, TV_FIELD(icon), TV_FIELD(onPressed))
};

struct ProxiesListHeaderSelectorState {
  double offset = 0.0;
  std::int64_t currentIndex = 0;

  TV_RECORD(ProxiesListHeaderSelectorState, TV_FIELD(offset), TV_FIELD(currentIndex))
};

// ---------------------------------------------------------------------------------------------------------------
// Proxies (SelectedProxyState, DelayState and ComputeGroupsState are in proxy_selection.h).

struct GroupsState {
  List<Group> value;

  TV_RECORD(GroupsState, TV_FIELD(value))
};

struct ProxiesListState {
  List<Group> groups;
  Set<std::string> currentUnfoldSet;
  ProxyCardType proxyCardType = ProxyCardType::expand;
  std::int64_t columns = 1;

  TV_RECORD(ProxiesListState, TV_FIELD(groups), TV_FIELD(currentUnfoldSet), TV_FIELD(proxyCardType),
            TV_FIELD(columns))
};

struct ProxiesTabState {
  List<Group> groups;
  std::optional<std::string> currentGroupName;
  ProxyCardType proxyCardType = ProxyCardType::expand;
  std::int64_t columns = 1;

  TV_RECORD(ProxiesTabState, TV_FIELD(groups), TV_FIELD(currentGroupName), TV_FIELD(proxyCardType),
            TV_FIELD(columns))
};

struct ProxyState {
  bool isStart = false;
  bool systemProxy = false;
  List<std::string> bassDomain;  // the system-proxy bypass list
  std::int64_t port = 0;

  TV_RECORD(ProxyState, TV_FIELD(isStart), TV_FIELD(systemProxy), TV_FIELD(bassDomain), TV_FIELD(port))
};

// ---------------------------------------------------------------------------------------------------------------
// Profiles and set-up.

struct ProfilesState {
  List<Profile> profiles;
  std::optional<std::int64_t> currentProfileId;
  std::int64_t columns = 1;

  TV_RECORD(ProfilesState, TV_FIELD(profiles), TV_FIELD(currentProfileId), TV_FIELD(columns))
};

// What a core set-up of one profile needs; SetupState{} is the set-up without a current profile.
struct SetupState {
  std::optional<std::int64_t> profileId;
  std::optional<std::int64_t> profileLastUpdateDate;  // milliseconds since the epoch
  OverwriteType overwriteType = OverwriteType::standard;
  List<Rule> rules;
  List<ProxyGroup> proxyGroups;
  List<Rule> addedRules;
  std::optional<Script> script;
  bool overrideDns = false;
  Dns dns;

  TV_RECORD(SetupState, TV_FIELD(profileId), TV_FIELD(profileLastUpdateDate), TV_FIELD(overwriteType),
            TV_FIELD(rules), TV_FIELD(proxyGroups), TV_FIELD(addedRules), TV_FIELD(script), TV_FIELD(overrideDns),
            TV_FIELD(dns))
};

// The input of the kernel-configuration assembly.
struct MakeRealProfileState {
  std::string profilesPath;
  std::int64_t profileId = 0;
  Map<std::string, json::value> rawConfig;
  PatchVexloConfig realPatchConfig;
  bool overrideDns = false;
  bool appendSystemDns = false;
  bool dnsHijackProtection = false;
  List<ProxyGroup> proxyGroups;
  List<Rule> rules;
  List<Rule> addedRules;
  std::string defaultUA;
  std::optional<ChainProxyProps> chainProxy;
  std::optional<std::string> chainProxyGroupName;
  std::optional<std::string> chainProxyNodeName;

  TV_RECORD(MakeRealProfileState, TV_FIELD(profilesPath), TV_FIELD(profileId), TV_FIELD(rawConfig),
            TV_FIELD(realPatchConfig), TV_FIELD(overrideDns), TV_FIELD(appendSystemDns),
            TV_FIELD(dnsHijackProtection), TV_FIELD(proxyGroups), TV_FIELD(rules), TV_FIELD(addedRules),
            TV_FIELD(defaultUA), TV_FIELD(chainProxy), TV_FIELD(chainProxyGroupName), TV_FIELD(chainProxyNodeName))
};

// One failure of a bulk update.
struct UpdatingMessage {
  std::string label;
  std::string message;

  TV_RECORD(UpdatingMessage, TV_FIELD(label), TV_FIELD(message))
};

struct FileInfo {
  std::int64_t size = 0;
  DateTime lastModified;

  TV_RECORD(FileInfo, TV_FIELD(size), TV_FIELD(lastModified))
};

// ---------------------------------------------------------------------------------------------------------------
// Logs, connections and network.

struct LogsState {
  List<Log> logs;
  List<std::string> keywords;
  std::string query;
  bool autoScrollToEnd = true;

  TV_RECORD(LogsState, TV_FIELD(logs), TV_FIELD(keywords), TV_FIELD(query), TV_FIELD(autoScrollToEnd))
};

struct TrackerInfosState {
  List<TrackerInfo> trackerInfos;
  List<std::string> keywords;
  std::string query;
  bool autoScrollToEnd = true;

  TV_RECORD(TrackerInfosState, TV_FIELD(trackerInfos), TV_FIELD(keywords), TV_FIELD(query),
            TV_FIELD(autoScrollToEnd))
};

struct NetworkDetectionState {
  bool isLoading = false;
  std::optional<IpInfo> ipInfo;

  TV_RECORD(NetworkDetectionState, TV_FIELD(isLoading), TV_FIELD(ipInfo))
};

// What the tray menu shows.
struct TrayState {
  Mode mode = Mode::rule;
  std::int64_t port = 0;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::optional<std::string> locale;
  Brightness brightness = Brightness::light;
  List<Group> groups;
  Map<std::string, std::string> selectedMap;
  bool showTrayTitle = true;

  TV_RECORD(TrayState, TV_FIELD(mode), TV_FIELD(port), TV_FIELD(autoLaunch), TV_FIELD(systemProxy),
            TV_FIELD(tunEnable), TV_FIELD(isStart), TV_FIELD(locale), TV_FIELD(brightness), TV_FIELD(groups),
            TV_FIELD(selectedMap), TV_FIELD(showTrayTitle))
};

// ---------------------------------------------------------------------------------------------------------------
// Messages and forms.

struct MessageActionState {
  std::string actionText;
  Callback<void()> action;

  TV_RECORD(MessageActionState, TV_FIELD(actionText), TV_FIELD(action))
};

// A notice shown to the user.
struct CommonMessage {
  std::string id;
  std::string text;
  Duration duration = std::chrono::seconds(3);
  std::optional<MessageActionState> actionState;

  TV_RECORD(CommonMessage, TV_FIELD(id), TV_FIELD(text), TV_FIELD(duration), TV_FIELD(actionState))
};

// One field of a key and value form; the validator gives an error text, or none when the text is valid. (Named
// FormField: Field is the record layer's field descriptor.)
struct FormField {
  std::string label;
  std::string value;
  std::optional<Callback<std::optional<std::string>(const std::string&)>> validator;

  TV_RECORD(FormField, TV_FIELD(label), TV_FIELD(value), TV_FIELD(validator))
};

}  // namespace tarvolen::models
