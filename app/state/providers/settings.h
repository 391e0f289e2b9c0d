// The settings notifiers: the loaded Config lives in these twelve states while the application runs, each seeded
// with its part of the Config when the global container is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/settings.h"
#include "app/state/container/container.h"
#include "app/state/providers/simple_notifiers.h"

namespace tarvolen::state {

class AppSettingNotifier : public DefaultNotifier<models::AppSettingProps> {};
class WindowSettingNotifier : public DefaultNotifier<models::WindowProps> {};
class VpnSettingNotifier : public DefaultNotifier<models::VpnProps> {};
class NetworkSettingNotifier : public DefaultNotifier<models::NetworkProps> {};
// The default ThemeProps, without a primary colour.
class ThemeSettingNotifier : public DefaultNotifier<models::ThemeProps> {};
class CurrentProfileIdNotifier : public DefaultNotifier<std::optional<std::int64_t>> {};
class DavSettingNotifier : public DefaultNotifier<std::optional<models::DAVProps>> {};
class OverrideDnsNotifier : public DefaultNotifier<bool> {};
class HotKeyActionsNotifier : public DefaultNotifier<models::List<models::HotKeyAction>> {};
class ProxiesStyleSettingNotifier : public DefaultNotifier<models::ProxiesStyleProps> {};
// The default patch, whose TUN stack is mixed.
class PatchVexloConfigNotifier : public DefaultNotifier<models::PatchVexloConfig> {};
class ExcludeSSIDsNotifier : public DefaultNotifier<models::List<std::string>> {};

extern const NotifierProvider<AppSettingNotifier> appSettingProvider;
extern const NotifierProvider<WindowSettingNotifier> windowSettingProvider;
extern const NotifierProvider<VpnSettingNotifier> vpnSettingProvider;
extern const NotifierProvider<NetworkSettingNotifier> networkSettingProvider;
extern const NotifierProvider<ThemeSettingNotifier> themeSettingProvider;
extern const NotifierProvider<CurrentProfileIdNotifier> currentProfileIdProvider;
extern const NotifierProvider<DavSettingNotifier> davSettingProvider;
extern const NotifierProvider<OverrideDnsNotifier> overrideDnsProvider;
extern const NotifierProvider<HotKeyActionsNotifier> hotKeyActionsProvider;
extern const NotifierProvider<ProxiesStyleSettingNotifier> proxiesStyleSettingProvider;
extern const NotifierProvider<PatchVexloConfigNotifier> patchVexloConfigProvider;
extern const NotifierProvider<ExcludeSSIDsNotifier> excludeSSIDsProvider;

// The controller turned on without a secret gets one (32 random bytes as hex), so it never opens unguarded; any
// other state comes back unchanged.
models::PatchVexloConfig withControllerSecret(models::PatchVexloConfig config);

// The twelve settings notifiers seeded with their parts of `config`, in the catalogue's order.
std::vector<Override> configProviderOverrides(const models::Config& config);

}  // namespace tarvolen::state
