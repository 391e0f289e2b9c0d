// Notifiers with state outside the settings and the start-up record: chain delays, the public-IP detection, the
// applied system proxy, platform flags, and the two states that exist only inside an editor's scope.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QTimer>

#include "app/models/enum.h"
#include "app/models/profile.h"
#include "app/models/proxy_selection.h"
#include "app/state/providers/view_state_records.h"
#include "app/state/container/container.h"
#include "app/state/providers/simple_notifiers.h"

namespace tarvolen::state {

TV_ENUM(PermissionStatus, denied, granted, restricted, limited, permanentlyDenied, provisional);

inline constexpr std::string_view kRuleInitError = "Initialization RuleProvider error";
inline constexpr std::string_view kProxyGroupInitError = "Initialization proxyGroupProvider error";

// Cancels one public-IP lookup; whoever runs the lookup checks it.
class CancelToken {
 public:
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }

 private:
  bool cancelled_ = false;
};

// Emptied whenever a new chain-delay session starts.
class ChainDelayDataSourceNotifier : public Notifier<models::DelayMap> {
 public:
  models::DelayMap build(Ref& ref) override;
};

class NetworkDetectionNotifier : public Notifier<models::NetworkDetectionState> {
 public:
  models::NetworkDetectionState build(Ref& ref) override;

  // Stops and forgets the retry timer, counts a new request and returns its number, stores `cancelToken` (may be
  // null) and cancels the one it replaces.
  std::int64_t beginNetworkDetection(std::shared_ptr<CancelToken> cancelToken);
  // The detection's retry timer; beginNetworkDetection stops it.
  void setRetryTimer(std::unique_ptr<QTimer> timer) { retryTimer_ = std::move(timer); }
  std::int64_t requestNumber() const { return requestNumber_; }
  const std::shared_ptr<CancelToken>& cancelToken() const { return cancelToken_; }

 private:
  std::int64_t requestNumber_ = 0;
  std::shared_ptr<CancelToken> cancelToken_;
  std::unique_ptr<QTimer> retryTimer_;
};

class RealSystemProxyEnableNotifier : public DefaultNotifier<bool> {};
// No mobile VPN service on this platform: it stays false.
class AndroidVpnActiveNotifier : public DefaultNotifier<bool> {};
class BatteryOptimizationDisableNotifier : public DefaultNotifier<bool> {};
class CurrentSSIDNotifier : public DefaultNotifier<std::optional<std::string>> {};
class LocationPermissionsNotifier : public Notifier<PermissionStatus> {
 public:
  PermissionStatus build(Ref&) override { return PermissionStatus::denied; }
};
// Exists only under an editor scope's override.
class RuleNotifier : public Notifier<models::Rule> {
 public:
  models::Rule build(Ref&) override;
};
class ProxyGroupNotifier : public Notifier<models::ProxyGroup> {
 public:
  models::ProxyGroup build(Ref&) override;
};

extern const NotifierProvider<ChainDelayDataSourceNotifier> chainDelayDataSourceProvider;
extern const NotifierProvider<NetworkDetectionNotifier> networkDetectionProvider;
extern const NotifierProvider<RealSystemProxyEnableNotifier> realSystemProxyEnableProvider;
extern const NotifierProvider<AndroidVpnActiveNotifier> androidVpnActiveProvider;
extern const NotifierProvider<BatteryOptimizationDisableNotifier> batteryOptimizationDisableProvider;
extern const NotifierProvider<CurrentSSIDNotifier> currentSSIDProvider;
extern const NotifierProvider<LocationPermissionsNotifier> locationPermissionsProvider;
extern const NotifierProvider<RuleNotifier> ruleProvider;
extern const NotifierProvider<ProxyGroupNotifier> proxyGroupProvider;

}  // namespace tarvolen::state
