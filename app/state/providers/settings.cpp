/*
 * Defines the settings providers and the two steps that prepare their values: seeding them from a
 * loaded Config, and giving an open external controller a secret. A provider without an override
 * starts from its notifier's default, so the overrides built here have to be supplied when the
 * container is made.
 */
#include "app/state/providers/settings.h"

#include <QRandomGenerator>

namespace tarvolen::state {

using L = Lifetime;

const NotifierProvider<AppSettingNotifier> appSettingProvider("appSettingProvider", L::released);
const NotifierProvider<WindowSettingNotifier> windowSettingProvider("windowSettingProvider", L::kept);
const NotifierProvider<VpnSettingNotifier> vpnSettingProvider("vpnSettingProvider", L::released);
const NotifierProvider<NetworkSettingNotifier> networkSettingProvider("networkSettingProvider", L::released);
const NotifierProvider<ThemeSettingNotifier> themeSettingProvider("themeSettingProvider", L::released);
const NotifierProvider<CurrentProfileIdNotifier> currentProfileIdProvider("currentProfileIdProvider", L::released);
const NotifierProvider<DavSettingNotifier> davSettingProvider("davSettingProvider", L::released);
const NotifierProvider<OverrideDnsNotifier> overrideDnsProvider("overrideDnsProvider", L::released);
const NotifierProvider<HotKeyActionsNotifier> hotKeyActionsProvider("hotKeyActionsProvider", L::released);
const NotifierProvider<ProxiesStyleSettingNotifier> proxiesStyleSettingProvider("proxiesStyleSettingProvider",
                                                                                 L::released);
const NotifierProvider<PatchVexloConfigNotifier> patchVexloConfigProvider("patchVexloConfigProvider", L::released);
const NotifierProvider<ExcludeSSIDsNotifier> excludeSSIDsProvider("excludeSSIDsProvider", L::released);

models::PatchVexloConfig withControllerSecret(models::PatchVexloConfig config) {
  // Only an open controller with an empty secret goes on, so an existing secret is kept and a
  // second call changes nothing.
  if (config.externalController != models::ExternalControllerStatus::open || !config.secret.empty()) return config;
  quint32 words[8];
  // system() draws from the operating system's secure source, unlike a generator with a seed that
  // could be guessed. Eight 32-bit words give 256 bits.
  QRandomGenerator::system()->fillRange(words);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const quint32 w : words) {
    // Takes four bits at a time, highest first, keeping leading zeros: the word 0x2a becomes
    // "0000002a". The secret is therefore 64 digits long each time.
    for (int shift = 28; shift >= 0; shift -= 4) config.secret.push_back(kHex[(w >> shift) & 15]);
  }
  return config;
}

// Each provider must be paired with the field that configProvider reads back from it. One missing
// here would start at its default, and the loaded value would not reach the running state.
std::vector<Override> configProviderOverrides(const models::Config& config) {
  return {
      appSettingProvider.overrideWithState(config.appSettingProps),
      windowSettingProvider.overrideWithState(config.windowProps),
      vpnSettingProvider.overrideWithState(config.vpnProps),
      networkSettingProvider.overrideWithState(config.networkProps),
      themeSettingProvider.overrideWithState(config.themeProps),
      currentProfileIdProvider.overrideWithState(config.currentProfileId),
      davSettingProvider.overrideWithState(config.davProps),
      overrideDnsProvider.overrideWithState(config.overrideDns),
      hotKeyActionsProvider.overrideWithState(config.hotKeyActions),  // records' lists are read-only already
      proxiesStyleSettingProvider.overrideWithState(config.proxiesStyleProps),
      patchVexloConfigProvider.overrideWithState(config.patchVexloConfig),
      excludeSSIDsProvider.overrideWithState(config.excludeSSIDs),
  };
}

}  // namespace tarvolen::state
