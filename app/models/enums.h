// The application's enumerations, values in declaration order, with their JSON texts and the constant data some
// values carry. Text form, JSON text and parsing come from enum.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/models/enum.h"
#include "app/models/read_error.h"
#include "app/models/record.h"
#include "platform/ipc/protocol/core_actions.h"

namespace tarvolen::models {

// Kernel and core link.
TV_ENUM(Mode, rule, global, direct);
TV_ENUM(LogLevel, debug, info, warning, error, silent);
TV_ENUM(TunStack, gvisor, system, mixed);
TV_ENUM(DnsMode, normal, fakeIp, redirHost, hosts);
TV_ENUM_TEXTS(DnsMode, "normal", "fake-ip", "redir-host", "hosts");
TV_ENUM(FindProcessMode, always, off);
TV_ENUM(GeodataLoader, standard, memconservative);
TV_ENUM(ExternalControllerStatus, close, open);
TV_ENUM_TEXTS(ExternalControllerStatus, "", "127.0.0.1:9090");
TV_ENUM(GeoResource, MMDB, ASN, GEOIP, GEOSITE);
TV_ENUM_TEXTS(GeoResource, "mmdb", "asn", "geo-ip", "geo-site");
TV_ENUM(GroupType, Selector, URLTest, Fallback, LoadBalance, Relay);
TV_ENUM_TEXTS(GroupType, "select", "url-test", "fallback", "load-balance", "relay");
TV_ENUM(RuleAction, DOMAIN, DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN_REGEX, GEOSITE, IP_CIDR, IP_CIDR6, IP_SUFFIX, IP_ASN,
        GEOIP, SRC_GEOIP, SRC_IP_ASN, SRC_IP_CIDR, SRC_IP_SUFFIX, DST_PORT, SRC_PORT, IN_PORT, IN_TYPE, IN_USER,
        IN_NAME, PROCESS_PATH, PROCESS_PATH_REGEX, PROCESS_NAME, PROCESS_NAME_REGEX, UID, NETWORK, DSCP, RULE_SET, AND,
        OR, NOT, SUB_RULE, MATCH);
TV_ENUM(RuleTarget, DIRECT, REJECT);
// The core's methods come from the pipe's own list; the names after them are ones this core does not serve.
#define TV_CORE_ACTION_NAME(name) name,
TV_ENUM_EXPANDED(ActionMethod, message, TARVOLEN_CORE_ACTIONS(TV_CORE_ACTION_NAME) setState, startTun, stopTun,
                 getRunTime, updateDns, getAndroidVpnOptions, getCurrentProfileName);
#undef TV_CORE_ACTION_NAME
TV_ENUM(CoreEventType, log, delay, request, loaded, crash, geoUpdate);
// Travels as the numbers 0 and -1 (see core_link.h); these texts name them in messages.
TV_ENUM(ResultType, success, error);
TV_ENUM_TEXTS(ResultType, "0", "-1");
TV_ENUM(CoreStatus, connecting, connected, disconnected);
TV_ENUM(WindowsHelperServiceStatus, none, mismatched, stopped, transitioning, running);
TV_ENUM(TunAuthorizationResult, ready, coreRestarted, denied);
TV_ENUM(CoreFailureStage, helperUnavailable, helperStart, elevationCancelled, elevationDenied, elevationFailed,
        elevationUnverified, coreMissing, coreStart, coreExited, ipcStart, ipcTimeout, coreStop, listenerStart,
        configApply, tunNotActive, tunCreate, tunStillActive, tunStatus, quickConnection);

// Settings and views.
TV_ENUM(AccessControlMode, acceptSelected, rejectSelected);
TV_ENUM(AccessSortType, none, name, time);
TV_ENUM(RouteMode, bypassPrivate, config);
TV_ENUM(ProxiesType, tab, list);
TV_ENUM(ProxiesSortType, none, delay, name);
TV_ENUM(ProxiesLayout, loose, standard, tight);
TV_ENUM(ProxiesIconStyle, none, standard, icon);
TV_ENUM(ProxyCardType, expand, shrink, min);
TV_ENUM(DashboardWidget, networkSpeed, outboundModeV2, outboundMode, trafficUsage, networkDetection, tunButton,
        vpnButton, systemProxyButton, intranetIp, memoryInfo);
TV_ENUM(SupportPlatform, Windows, MacOS, Linux, Android);
TV_ENUM(HotAction, start, view, mode, proxy, tun);
TV_ENUM(KeyboardModifier, alt, capsLock, control, fn, meta, shift);
TV_ENUM(RestoreStrategy, compatible, override);
TV_ENUM(OverwriteType, standard, script, custom);
TV_ENUM(RuleScene, added, disabled, custom);
TV_ENUM(ProxyEnvironmentType, bash, fish, nushell, cmd, powershell);
TV_ENUM(ViewMode, mobile, laptop, desktop);
TV_ENUM(NavigationItemMode, mobile, desktop, more);
TV_ENUM(PageLabel, dashboard, plans, proxies, profiles, account, tools, logs, requests, resources, connections);
TV_ENUM(NodeSortOrder, defaultOrder, latency, name);
TV_ENUM(TrafficUnit, B, KB, MB, GB, TB);
TV_ENUM(Language, yaml, javaScript, json);
TV_ENUM(RuleContentValidation, valid, empty, cidrMaskMissing, cidrInvalid);
TV_ENUM(ProfileType, file, url);
TV_ENUM(SheetType, page, bottomSheet, sideSheet);
TV_ENUM(ChipType, action, delete_);
TV_ENUM(CommonCardType, plain, filled);
TV_ENUM(ItemPosition, start, middle, end, startAndEnd);
TV_ENUM(CrossSlideState, showFirst, showSecond);
TV_ENUM(ExternalDismissibleEffect, normal, resize);

// Tags of throttled work, loading indicators and search queries.
TV_ENUM(FunctionTag, updateConfig, updateGroups, savePreferences, changeProxy, checkIp, updateDelay, autoLaunch,
        renderPause, logs, requests, loadedProvider, suspend);
TV_ENUM(LoadingTag, profiles, proxies, batteryOptimization);
TV_ENUM(QueryTag, proxies);

// Account panel.
TV_ENUM(PanelApiFailureType, connectionTimeout, sendTimeout, receiveTimeout, certificate, tlsHandshake, connection,
        cancelled, invalidResponse, notConfigured, unknown);
TV_ENUM(PanelOrderStatus, pending, processing, cancelled, completed, unknown);
TV_ENUM(PanelCheckoutType, free, url, stripe, qrCode, unknown);
TV_ENUM(PanelAccountData, user, subscription, plans);
TV_ENUM(XboardPortalDisposition, allowInWebView, openExternally, importSubscription, block);
TV_ENUM(AuthMode, login, register_, reset);
TV_ENUM(PlanFilter, all, recurring, oneTime);

// The toolkit's theme mode and dynamic colour-scheme variant, as the settings store them.
TV_ENUM(ThemeMode, system, light, dark);
TV_ENUM(DynamicSchemeVariant, tonalSpot, fidelity, monochrome, neutral, vibrant, expressive, content, rainbow,
        fruitSalad);

// A ResultType travels as the number 0 or -1; any other number is refused.
template <>
struct ValueOps<ResultType> {
  static bool equal(ResultType a, ResultType b) { return a == b; }
  static std::size_t hash(ResultType v) { return static_cast<std::size_t>(v) + 0x52534c54; }
  static void print(std::string& out, ResultType v) { out += enumText(v); }
  static json::value toJson(ResultType v, const JsonContext&) { return v == ResultType::success ? 0 : -1; }
  static ResultType fromJson(const json::value& v, const JsonContext& ctx);
};

// Carried data.

// The kernel's value of the REST controller setting: "" or "127.0.0.1:9090".
constexpr std::string_view externalControllerValue(ExternalControllerStatus s) { return jsonText(s); }
// The kernel's group type text: "select", "url-test", ...
constexpr std::string_view groupTypeKernelText(GroupType t) { return jsonText(t); }
// A group type from a kernel or stored text, case-insensitively, with the spellings "selector", "urltest" and
// "loadbalance" accepted too.
Expected<GroupType> parseGroupType(std::string_view text);
// The kernel rule keyword: the value name with '_' replaced by '-' ("SRC-IP-CIDR").
std::string ruleKeyword(RuleAction a);
// The geodata map key: "mmdb", "asn", "geo-ip" or "geoip", "geo-site" or "geosite"; exact and case-sensitive.
Expected<GeoResource> parseGeoResource(std::string_view text);
// The localisation key of a failure stage's user text ("coreErrorHelperUnavailable").
std::string_view coreFailureMessageKey(CoreFailureStage s);
// The physical keys that count as a modifier, as USB HID usage codes: the keyboard page's left and right keys for
// alt, control, meta and shift (the left one first), caps lock, and the toolkit's code 0x12 for fn. The first key
// gives the modifier's label.
std::span<const std::int64_t> keyboardModifierKeys(KeyboardModifier m);
// The platforms on which a dashboard card is offered.
std::span<const SupportPlatform> dashboardWidgetPlatforms(DashboardWidget w);
// "Bash", "Fish", "Nushell", "CMD", "PowerShell".
std::string_view proxyEnvironmentDisplayName(ProxyEnvironmentType t);
// "NET_CONNECT_TIMEOUT", ... "API_UNKNOWN".
std::string_view panelApiFailureCode(PanelApiFailureType t);

}  // namespace tarvolen::models
