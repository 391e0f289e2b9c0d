// The application's calls to the core, one operation per action: what each sends, its time limit, and what the
// empty reply (no usable reply) becomes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QString>
#include <QCoro/QCoroTask>

#include "app/core_link/core_controller.h"
#include "app/core_link/core_failure.h"
#include "app/models/core_data.h"
#include "app/models/core_link.h"
#include "app/state/providers/core_api.h"

namespace tarvolen::corelink {

// The text a call gives when the core did not answer.
inline constexpr std::string_view kCoreUnavailable = "Core is unavailable";

// A call that fails with the core's text or a decoding error.
class CoreCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kernel's current rates and its totals since the last reset.
struct TrafficSnapshot {
  models::Traffic current;
  models::Traffic total;
  bool operator==(const TrafficSnapshot& o) const { return current == o.current && total == o.total; }
};

// A subscription download done by the core itself.
struct SubscriptionRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool followRedirects = true;
  std::int64_t connectTimeoutMs = 0;
  std::int64_t receiveTimeoutMs = 0;
};

class CoreClient final : public state::CoreApi {
 public:
  // `homeDir` gives the application's home directory (the kernel's too).
  CoreClient(CoreController& controller, std::function<QString()> homeDir);
  static CoreClient& instance();
  CoreController& controller() { return controller_; }

  // "" once started and connected; a CoreFailure is thrown, any other failure given as its text.
  QCoro::Task<QString> startCore(bool requirePrivileged);
  QCoro::Task<bool> stopCore() { return controller_.stopCore(); }
  QCoro::Task<bool> shutdownCore() { return controller_.shutdownCore(); }
  bool isCoreConnected() const { return controller_.isConnected(); }
  QCoro::Task<bool> isCoreInitialised();
  QCoro::Task<bool> initCore(std::int64_t version);
  // "" on success, else the error; "Core is unavailable" without a reply.
  QCoro::Task<std::string> setupConfig(const models::SetupParams& params);
  QCoro::Task<std::string> updateConfig(const models::UpdateParams& params);
  QCoro::Task<std::string> validateConfig(const QString& path);
  // The profile's configuration as the kernel reads it, its rule lines under "rules"; throws CoreCallError with
  // the core's error, or "Core is unavailable" without a reply.
  QCoro::Task<json::object> getProfileConfig(std::int64_t profileId);
  // The core's parse of the profile file at `path` (its own keys, "rule" among them), or its error text. Without a
  // reply the configuration is an empty map.
  QCoro::Task<std::expected<json::object, std::string>> getConfig(std::string path);
  QCoro::Task<ActionOutcome> fetchSubscription(SubscriptionRequest request);
  // CoreApi
  QCoro::Task<models::Expected<models::ProxiesData>> getProxies() override;
  QCoro::Task<std::string> changeProxy(const std::string& groupName, const std::string& proxyName);
  // Parameters a coroutine reads after its first wait are taken by value.
  QCoro::Task<models::Delay> asyncTestDelay(std::string proxyName, std::string testUrl,
                                            std::optional<models::ChainProxyProps> chain = std::nullopt);
  // The rates and totals, of proxied traffic only when `onlyProxy`.
  QCoro::Task<TrafficSnapshot> getTrafficSnapshot(bool onlyProxy = true);
  void resetTraffic();
  QCoro::Task<std::vector<models::TrackerInfo>> getConnections();
  QCoro::Task<bool> closeConnections();
  QCoro::Task<bool> resetCoreConnections();
  QCoro::Task<bool> closeConnection(const std::string& id);
  QCoro::Task<std::vector<models::ExternalProvider>> getExternalProviders();
  QCoro::Task<std::optional<models::ExternalProvider>> getExternalProvider(const std::string& name);
  QCoro::Task<std::string> updateExternalProvider(const std::string& name);
  QCoro::Task<std::string> sideLoadExternalProvider(const std::string& name, const std::string& content);
  QCoro::Task<std::string> updateGeoData(models::GeoResource resource) override;
  QCoro::Task<std::string> deleteFile(const QString& path);
  QCoro::Task<std::int64_t> getMemory();
  QCoro::Task<bool> forceCoreGc();
  void stopLog();
  QCoro::Task<bool> crashCore();
  // True, or a CoreFailure (listenerStart, or tunCreate for a TUN failure).
  QCoro::Task<bool> startListener();
  QCoro::Task<bool> stopListener();
  // The TUN device's state, or a CoreFailure of tunStatus.
  QCoro::Task<bool> getTunStatus();
  // The core runs through the helper service or elevated.
  bool isCorePrivileged() const { return controller_.helperMode || controller_.elevated; }

 private:
  QCoro::Task<std::string> textCall(models::ActionMethod method, json::value data, std::string_view onEmpty);
  QCoro::Task<bool> boolCall(models::ActionMethod method, json::value data = nullptr,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  CoreController& controller_;
  std::function<QString()> homeDir_;
};

}  // namespace tarvolen::corelink
