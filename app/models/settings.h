// The settings tree whose root is Config, as the preference store keeps it (lowerCamelCase JSON keys).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/enums.h"
#include "app/models/patch.h"
#include "app/models/record.h"

namespace tarvolen::secret {
class Protector;
}

namespace tarvolen::models {

inline constexpr std::string_view kDefaultTestUrl = "http://www.gstatic.com/generate_204";
inline constexpr std::int64_t kDefaultPrimaryColor = 0xFF356FF6;
// A former default colour that stored settings are moved away from.
inline constexpr std::int64_t kRetiredPrimaryColor = 0xFFD8C0C3;
inline constexpr std::string_view kLegacyChainProxyId = "legacy-chain-proxy";

List<DashboardWidget> defaultDashboardWidgets();
List<std::string> defaultBypassDomain();

struct HotKeyAction {
  HotAction action = HotAction::start;
  std::optional<std::int64_t> key;
  Set<KeyboardModifier> modifiers;

  TV_RECORD(HotKeyAction, TV_FIELD(action).required(), TV_FIELD(key), TV_FIELD(modifiers))
};

namespace detail {
List<DashboardWidget> readDashboardWidgets(const json::value& v, const JsonContext& ctx);
}

struct AppSettingProps {
  std::optional<std::string> locale;
  List<DashboardWidget> dashboardWidgets = defaultDashboardWidgets();
  bool onlyStatisticsProxy = true;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;
  bool openLogs = false;
  bool closeConnections = true;
  std::string testUrl{kDefaultTestUrl};
  bool isAnimateToPage = true;
  bool autoCheckUpdate = true;
  bool showLabel = false;
  bool disclaimerAccepted = false;
  bool crashlyticsTip = false;
  bool crashlytics = false;
  bool minimizeOnExit = true;
  bool hidden = false;
  bool developerMode = false;
  RestoreStrategy restoreStrategy = RestoreStrategy::compatible;
  bool showTrayTitle = true;
  std::string customUserAgent;

  TV_RECORD(AppSettingProps, TV_FIELD(locale), TV_FIELD(dashboardWidgets).reader(&detail::readDashboardWidgets),
            TV_FIELD(onlyStatisticsProxy), TV_FIELD(autoLaunch), TV_FIELD(silentLaunch), TV_FIELD(autoRun),
            TV_FIELD(openLogs), TV_FIELD(closeConnections), TV_FIELD(testUrl), TV_FIELD(isAnimateToPage),
            TV_FIELD(autoCheckUpdate), TV_FIELD(showLabel), TV_FIELD(disclaimerAccepted), TV_FIELD(crashlyticsTip),
            TV_FIELD(crashlytics), TV_FIELD(minimizeOnExit), TV_FIELD(hidden), TV_FIELD(developerMode),
            TV_FIELD(restoreStrategy), TV_FIELD(showTrayTitle), TV_FIELD(customUserAgent))
};

struct DAVProps {
  std::string uri;
  std::string user;
  std::string password;
  std::string fileName = "backup.zip";

  TV_RECORD(DAVProps, TV_FIELD(uri).required(), TV_FIELD(user).required(), TV_FIELD(password).required(),
            TV_FIELD(fileName))
};

struct AccessControlProps {
  bool enable = false;
  AccessControlMode mode = AccessControlMode::rejectSelected;
  List<std::string> acceptList;
  List<std::string> rejectList;
  AccessSortType sort = AccessSortType::none;
  bool isFilterSystemApp = true;
  bool isFilterNonInternetApp = true;

  TV_RECORD(AccessControlProps, TV_FIELD(enable), TV_FIELD(mode), TV_FIELD(acceptList), TV_FIELD(rejectList),
            TV_FIELD(sort), TV_FIELD(isFilterSystemApp), TV_FIELD(isFilterNonInternetApp))
};

struct VpnProps {
  bool enable = true;
  bool systemProxy = true;
  bool ipv6 = true;
  bool allowBypass = true;
  bool dnsHijacking = false;
  AccessControlProps accessControlProps;

  TV_RECORD(VpnProps, TV_FIELD(enable), TV_FIELD(systemProxy), TV_FIELD(ipv6), TV_FIELD(allowBypass),
            TV_FIELD(dnsHijacking), TV_FIELD(accessControlProps))
};

// One exit proxy. Its JSON form sent to the core carries the password as it is; only the stored form protects it.
struct ChainProxyProps {
  bool enabled = false;
  std::string type = "socks5";
  std::string server;
  std::int64_t port = 0;
  std::string username;
  std::string password;

  TV_RECORD(ChainProxyProps, TV_FIELD(enabled), TV_FIELD(type), TV_FIELD(server), TV_FIELD(port),
            TV_FIELD(username), TV_FIELD(password))
};

struct ChainProxyProfile {
  std::string id;
  std::string name;
  ChainProxyProps proxy;

  TV_RECORD(ChainProxyProfile, TV_FIELD(id).required(), TV_FIELD(name), TV_FIELD(proxy))
};

struct NetworkProps {
  bool systemProxy = true;
  std::optional<bool> tunEnabledOnConnect;
  List<std::string> bypassDomain = defaultBypassDomain();
  RouteMode routeMode = RouteMode::config;
  bool autoSetSystemDns = true;
  bool appendSystemDns = false;
  bool dnsHijackProtection = false;
  ChainProxyProps chainProxy;
  List<ChainProxyProfile> chainProxyProfiles;
  std::optional<std::string> selectedChainProxyId;

  TV_RECORD(NetworkProps, TV_FIELD(systemProxy), TV_FIELD(tunEnabledOnConnect), TV_FIELD(bypassDomain),
            TV_FIELD(routeMode), TV_FIELD(autoSetSystemDns), TV_FIELD(appendSystemDns),
            TV_FIELD(dnsHijackProtection), TV_FIELD(chainProxy), TV_FIELD(chainProxyProfiles),
            TV_FIELD(selectedChainProxyId))
};

struct ProxiesStyleProps {
  ProxiesType type = ProxiesType::tab;
  ProxiesSortType sortType = ProxiesSortType::none;
  ProxiesLayout layout = ProxiesLayout::standard;
  ProxiesIconStyle iconStyle = ProxiesIconStyle::standard;
  ProxyCardType cardType = ProxyCardType::expand;

  TV_RECORD(ProxiesStyleProps, TV_FIELD(type), TV_FIELD(sortType), TV_FIELD(layout), TV_FIELD(iconStyle),
            TV_FIELD(cardType))
};

struct TextScale {
  bool enable = false;
  double scale = 1.0;

  TV_RECORD(TextScale, TV_FIELD(enable), TV_FIELD(scale))
};

// The record default (no primary colour) is the theme notifier's start; storedDefaultThemeProps() is what stored
// settings without a usable theme get.
struct ThemeProps {
  std::optional<std::int64_t> primaryColor;
  List<std::int64_t> primaryColors = {0xFF356FF6, 0xFF1677C8, 0xFF008C85, 0xFF2D936C,
                                      0xFF7065D6, 0xFFC05C9A, 0xFFE07835};
  ThemeMode themeMode = ThemeMode::light;
  DynamicSchemeVariant schemeVariant = DynamicSchemeVariant::content;
  bool pureBlack = false;
  TextScale textScale;

  TV_RECORD(ThemeProps, TV_FIELD(primaryColor), TV_FIELD(primaryColors), TV_FIELD(themeMode),
            TV_FIELD(schemeVariant), TV_FIELD(pureBlack), TV_FIELD(textScale))
};

inline ThemeProps storedDefaultThemeProps() { return ThemeProps{}.copyWith(&ThemeProps::primaryColor, kDefaultPrimaryColor); }

struct WindowProps {
  double width = 0.0;
  double height = 0.0;
  std::optional<double> top;
  std::optional<double> left;

  TV_RECORD(WindowProps, TV_FIELD(width), TV_FIELD(height), TV_FIELD(top), TV_FIELD(left))
};

// The patch that stored settings start from: the record default with the TUN stack gvisor.
inline PatchVexloConfig storedDefaultPatchVexloConfig() {
  return PatchVexloConfig{}.copyWith([](PatchVexloConfig& p) { p.tun.stack = TunStack::gvisor; });
}

namespace detail {
AppSettingProps readAppSettingProps(const json::value& v, const JsonContext& ctx);
ThemeProps readThemeProps(const json::value& v, const JsonContext& ctx);
NetworkProps readNetworkProps(const json::value& v, const JsonContext& ctx);
}  // namespace detail

// The root of the settings. Config{} is the default Config, the one read when nothing is stored.
struct Config {
  std::optional<std::int64_t> currentProfileId;
  bool overrideDns = false;
  List<HotKeyAction> hotKeyActions;
  AppSettingProps appSettingProps;
  std::optional<DAVProps> davProps;
  NetworkProps networkProps;
  VpnProps vpnProps;
  ThemeProps themeProps = storedDefaultThemeProps();
  ProxiesStyleProps proxiesStyleProps;
  WindowProps windowProps;
  PatchVexloConfig patchVexloConfig = storedDefaultPatchVexloConfig();
  List<std::string> excludeSSIDs;

  TV_RECORD(Config, TV_FIELD(currentProfileId), TV_FIELD(overrideDns), TV_FIELD(hotKeyActions),
            TV_FIELD(appSettingProps).reader(&detail::readAppSettingProps), TV_FIELD(davProps),
            TV_FIELD(networkProps).reader(&detail::readNetworkProps), TV_FIELD(vpnProps),
            TV_FIELD(themeProps).reader(&detail::readThemeProps), TV_FIELD(proxiesStyleProps),
            TV_FIELD(windowProps), TV_FIELD(patchVexloConfig), TV_FIELD(excludeSSIDs))
};

// The stored form of the settings: every key in order, passwords protected by `protector`.
json::object configToJson(const Config& config, const secret::Protector& protector);
// The settings from their stored form, or the default Config when nothing is stored (null). Either a whole Config
// or a read error, never a partly read tree; protected passwords are opened with `protector`.
// `log` hears of a password that no longer decrypts (kept as its stored text).
Expected<Config> configFromJsonOrDefaults(const json::value* stored, const secret::Protector& protector,
                                          std::function<void(const std::string&)> log = {});
// The stored object brought to version 2: the delay-test URL and the process lookup reset to their defaults.
json::object applyConfigVersion2Upgrade(const json::value& stored);

// None or any read error inside the object gives the default AppSettingProps as a whole.
AppSettingProps appSettingPropsFromJsonOrDefault(const json::value* v, const JsonContext& ctx = {});
// None or any read error gives storedDefaultThemeProps(); otherwise the retired colour is migrated.
ThemeProps themePropsFromJsonOrDefault(const json::value* v, const JsonContext& ctx = {});
// None gives the default list, as does a list holding anything but dashboard widget names; not a list fails.
Expected<List<DashboardWidget>> dashboardWidgetsFromJson(const json::value* v);

// Saved exit proxies and the one in use made consistent (an old single chain proxy becomes a saved entry).
NetworkProps normalizeChainProxySettings(const NetworkProps& props);
NetworkProps selectChainProxyProfile(const NetworkProps& props, bool enabled, const List<ChainProxyProfile>& profiles,
                                     const std::optional<std::string>& selectedId);

}  // namespace tarvolen::models
