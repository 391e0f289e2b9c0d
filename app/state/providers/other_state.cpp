/*
 * Defines the providers for chain delays, public-IP detection, platform flags and the two editor
 * states, with the build steps that need code. Chain delays restart empty with each session, and a
 * new IP detection replaces the one before it. The rule and proxy-group providers are released
 * rather than kept, and their build only throws.
 */
#include "app/state/providers/other_state.h"

#include <stdexcept>

#include "app/state/providers/run_state.h"

namespace tarvolen::state {

using L = Lifetime;

const NotifierProvider<ChainDelayDataSourceNotifier> chainDelayDataSourceProvider("chainDelayDataSourceProvider",
                                                                                   L::kept);
const NotifierProvider<NetworkDetectionNotifier> networkDetectionProvider("networkDetectionProvider", L::kept);
const NotifierProvider<RealSystemProxyEnableNotifier> realSystemProxyEnableProvider("realSystemProxyEnableProvider",
                                                                                     L::kept);
const NotifierProvider<AndroidVpnActiveNotifier> androidVpnActiveProvider("androidVpnActiveProvider", L::kept);
const NotifierProvider<BatteryOptimizationDisableNotifier> batteryOptimizationDisableProvider(
    "batteryOptimizationDisableProvider", L::kept);
const NotifierProvider<CurrentSSIDNotifier> currentSSIDProvider("currentSSIDProvider", L::kept);
const NotifierProvider<LocationPermissionsNotifier> locationPermissionsProvider("locationPermissionsProvider",
                                                                                 L::kept);
const NotifierProvider<RuleNotifier> ruleProvider("ruleProvider", L::released);
const NotifierProvider<ProxyGroupNotifier> proxyGroupProvider("proxyGroupProvider", L::released);

models::DelayMap ChainDelayDataSourceNotifier::build(Ref& ref) {
  // The value is not used; watching it is what makes build run again and return an empty map when
  // the session changes.
  ref.watch(chainDelaySessionProvider);
  return {};
}

models::NetworkDetectionState NetworkDetectionNotifier::build(Ref& ref) {
  // Releasing or re-making the state cancels the timer and the lookup in flight.
  ref.onDispose([this] { beginNetworkDetection(nullptr); });
  return models::NetworkDetectionState{.isLoading = true, .ipInfo = std::nullopt};
}

std::int64_t NetworkDetectionNotifier::beginNetworkDetection(std::shared_ptr<CancelToken> cancelToken) {
  if (retryTimer_) {
    retryTimer_->stop();
    retryTimer_.reset();
  }
  // Counted for a null token as well, so a caller that kept its number can compare it with
  // requestNumber() and see that it was replaced.
  ++requestNumber_;
  auto previous = std::exchange(cancelToken_, std::move(cancelToken));
  if (previous) previous->cancel();
  return requestNumber_;
}

// There is no sensible default rule, so reading this provider without an override fails at once
// instead of yielding an empty one.
models::Rule RuleNotifier::build(Ref&) { throw std::runtime_error(std::string(kRuleInitError)); }

models::ProxyGroup ProxyGroupNotifier::build(Ref&) { throw std::runtime_error(std::string(kProxyGroupInitError)); }

}  // namespace tarvolen::state
