/*
 * Reads the settings tree from stored JSON and writes it back, deciding at each level how much a
 * bad value may cost. The readers in detail run while fromJson walks a Config: an unknown widget
 * costs one list, an error inside the theme or app settings costs that section, and an error in
 * the network settings fails the whole read. Failures travel as a thrown ReadFailure until a
 * fallback absorbs them or they become an Expected error. The version 2 upgrade edits raw JSON, so
 * it must run before configFromJsonOrDefaults to affect the Config.
 */
#include "app/models/settings.h"

#include <algorithm>

#include "platform/secret/secret.h"

namespace tarvolen::models {

List<DashboardWidget> defaultDashboardWidgets() {
  using W = DashboardWidget;
  return {W::networkSpeed, W::systemProxyButton, W::tunButton,  W::outboundMode,
          W::networkDetection, W::trafficUsage,   W::intranetIp};
}

List<std::string> defaultBypassDomain() {
  return {"*zhihu.com", "*zhimg.com", "*bilibili.com", "iat-api.xfyun.cn", "*hdslb.com", "localhost", "*.local",
          "127.*",      "10.*",       "172.16.*",      "172.17.*",         "172.18.*",   "172.19.*",  "172.2*",
          "172.30.*",   "172.31.*",   "192.168.*"};
}

namespace detail {

List<DashboardWidget> readDashboardWidgets(const json::value& v, const JsonContext& ctx) {
  // The type check stays outside the try so that a non-list escapes as an error; inside, the catch
  // would turn it into the default list.
  if (!v.is_array()) wrongType("a list", v);
  try {
    return readValue<List<DashboardWidget>>(v, ctx);
  } catch (ReadFailure&) {
    return defaultDashboardWidgets();  // one unknown card loses the arrangement, not the other settings
  }
}

AppSettingProps readAppSettingProps(const json::value& v, const JsonContext& ctx) {
  // A non-object throws to the caller, while errors within the object are absorbed by the fallback
  // below.
  if (!v.is_object()) wrongType("an object", v);
  return appSettingPropsFromJsonOrDefault(&v, ctx);
}

ThemeProps readThemeProps(const json::value& v, const JsonContext& ctx) {
  if (!v.is_object()) wrongType("an object", v);
  return themePropsFromJsonOrDefault(&v, ctx);
}

NetworkProps readNetworkProps(const json::value& v, const JsonContext& ctx) {
  return normalizeChainProxySettings(readValue<NetworkProps>(v, ctx));
}

}  // namespace detail

AppSettingProps appSettingPropsFromJsonOrDefault(const json::value* v, const JsonContext& ctx) {
  if (!v || v->is_null()) return AppSettingProps{};
  return fromJson<AppSettingProps>(*v, ctx).value_or(AppSettingProps{});
}

ThemeProps themePropsFromJsonOrDefault(const json::value* v, const JsonContext& ctx) {
  if (!v || v->is_null()) return storedDefaultThemeProps();
  auto read = fromJson<ThemeProps>(*v, ctx);
  if (!read) return storedDefaultThemeProps();
  const ThemeProps& theme = *read;
  const auto& colors = theme.primaryColors.items();
  bool retired = theme.primaryColor == kRetiredPrimaryColor ||
                 std::ranges::find(colors, kRetiredPrimaryColor) != colors.end();
  if (!retired) return theme;
  // Replacing the retired colour can duplicate a default already listed, so each colour is added
  // once, in order: {retired, 5, default} becomes {default, 5}.
  std::vector<std::int64_t> migrated;
  for (std::int64_t c : colors) {
    std::int64_t m = c == kRetiredPrimaryColor ? kDefaultPrimaryColor : c;
    if (std::ranges::find(migrated, m) == migrated.end()) migrated.push_back(m);
  }
  return theme.copyWith([&](ThemeProps& t) {
    if (t.primaryColor == kRetiredPrimaryColor) t.primaryColor = kDefaultPrimaryColor;
    t.primaryColors = std::move(migrated);
  });
}

Expected<List<DashboardWidget>> dashboardWidgetsFromJson(const json::value* v) {
  if (!v || v->is_null()) return defaultDashboardWidgets();
  try {
    return detail::readDashboardWidgets(*v, {});
  } catch (detail::ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

// An id that matches no profile, or no id at all, resets the active proxy and the selection even
// when enabled is true. The enabled argument replaces the profile's own flag, and with duplicate
// ids the first profile wins.
NetworkProps selectChainProxyProfile(const NetworkProps& props, bool enabled, const List<ChainProxyProfile>& profiles,
                                     const std::optional<std::string>& selectedId) {
  return props.copyWith([&](NetworkProps& p) {
    p.chainProxyProfiles = profiles;
    auto it = std::ranges::find_if(profiles, [&](const ChainProxyProfile& e) { return selectedId == e.id; });
    if (it == profiles.end()) {
      p.chainProxy = ChainProxyProps{};
      p.selectedChainProxyId = std::nullopt;
    } else {
      p.chainProxy = it->proxy.copyWith(&ChainProxyProps::enabled, enabled);
      p.selectedChainProxyId = it->id;
    }
  });
}

NetworkProps normalizeChainProxySettings(const NetworkProps& props) {
  if (props.chainProxyProfiles.isEmpty() && !props.selectedChainProxyId && props.chainProxy != ChainProxyProps{}) {
    // The saved copy is switched off while chainProxy keeps its own flag. On a second pass the
    // list is no longer empty, so chainProxy is rebuilt from this entry with that flag and comes
    // out unchanged.
    ChainProxyProfile legacy{std::string(kLegacyChainProxyId), "", props.chainProxy.copyWith(&ChainProxyProps::enabled, false)};
    return props.copyWith([&](NetworkProps& p) {
      p.chainProxyProfiles = List<ChainProxyProfile>{legacy};
      p.selectedChainProxyId = std::string(kLegacyChainProxyId);
    });
  }
  return selectChainProxyProfile(props, props.chainProxy.enabled, props.chainProxyProfiles, props.selectedChainProxyId);
}

json::object configToJson(const Config& config, const secret::Protector& protector) {
  JsonContext ctx;
  ctx.protector = &protector;
  return toJson(config, ctx);
}

Expected<Config> configFromJsonOrDefaults(const json::value* stored, const secret::Protector& protector,
                                          std::function<void(const std::string&)> log) {
  if (!stored || stored->is_null()) return Config{};
  JsonContext ctx;
  ctx.protector = &protector;
  ctx.log = std::move(log);
  auto read = fromJson<Config>(*stored, ctx);
  if (!read) return read;
  // A stored tun block that names its stack keeps it; otherwise the stored-settings stack applies.
  bool storedStack = false;
  // The raw JSON is consulted because the read Config no longer shows whether the stack was stated
  // or filled in: a tun without a stack key gets gvisor.
  if (const json::value* patch = stored->get_object().if_contains("patchVexloConfig"); patch && patch->is_object())
    if (const json::value* tun = patch->get_object().if_contains("tun"); tun && tun->is_object())
      storedStack = tun->get_object().contains("stack");
  return read->copyWith([&](Config& c) {
    c.appSettingProps.customUserAgent.clear();
    c.patchVexloConfig.globalUa = std::nullopt;
    // This replaces the whole tun block, so the stack has to be set after it.
    c.patchVexloConfig.tun = withDefaultTunDevice(c.patchVexloConfig.tun);
    if (!storedStack) c.patchVexloConfig.tun.stack = TunStack::gvisor;
  });
}

// Other keys of both sections survive, a section that is not an object is replaced, and a
// non-object input yields just the two forced sections. Values are overwritten unconditionally, so
// a second run would undo a later change.
json::object applyConfigVersion2Upgrade(const json::value& stored) {
  json::object out = stored.is_object() ? stored.get_object() : json::object();
  auto force = [&](std::string_view key, std::string_view field, std::string_view value) {
    json::object part;
    if (const json::value* v = out.if_contains(key); v && v->is_object()) part = v->get_object();
    part[field] = value;
    out[key] = std::move(part);
  };
  force("appSettingProps", "testUrl", kDefaultTestUrl);
  force("patchVexloConfig", "find-process-mode", "off");
  return out;
}

}  // namespace tarvolen::models
