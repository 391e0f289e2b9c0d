// The only way the application talks to the user panel: the panel's API hosts from the service configuration,
// the fastest of them found by probing all at once, every request to the preferred host first and on to the next
// one only when the failure allows it, the success envelope checked, every failure a PanelApiError.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/account/api/panel_error.h"
#include "app/account/api/panel_http.h"
#include "app/account/panel_records.h"

class QNetworkAccessManager;

namespace tarvolen::state {
class AppLogger;
class Clock;
}  // namespace tarvolen::state

namespace tarvolen::account {

inline constexpr std::chrono::milliseconds kHostProbeLimit{6000};
inline constexpr std::chrono::seconds kPreferredHostFresh{180};
inline constexpr const char* kProbePath = "/api/v1/guest/comm/config";

// Whether a request that failed so may go to the next host.
bool allowsFailover(const std::string& method, const std::string& path, const HttpFailure& failure);
// The absolute URL of a panel path on a host; a host whose path ends in "/appconnect" drops a leading "/api/v1".
std::string buildPanelUrl(const std::string& host, const std::string& path);
// The hosts of a configuration: the API base first, then the others, trimmed of blanks and trailing "/", empty
// ones and repeats dropped.
std::vector<std::string> panelHostsOf(const ServiceConfig& config);

class PanelApiClient : public std::enable_shared_from_this<PanelApiClient> {
 public:
  // `http` is the application's one client and `logger` the application log (neither owned).
  PanelApiClient(const ServiceConfig& config, QNetworkAccessManager& http, state::Clock& clock,
                 state::AppLogger& logger);
  ~PanelApiClient();
  PanelApiClient(const PanelApiClient&) = delete;
  PanelApiClient& operator=(const PanelApiClient&) = delete;

  // The decoded answer: the envelope's "data" (null when absent) when `unwrap`, else the body as decoded.
  // Throws PanelApiError.
  QCoro::Task<boost::json::value> sendPanelRequest(std::string method, std::string path,
                                                   std::optional<boost::json::object> query = std::nullopt,
                                                   std::optional<boost::json::object> body = std::nullopt,
                                                   bool authenticated = false, bool unwrap = true);
  QCoro::Task<std::optional<std::string>> ensureFastestHost();
  bool isPreferredHostFresh() const;
  QCoro::Task<std::optional<std::string>> probeFastestHost();
  QCoro::Task<bool> probePanelHost(std::string host, CancelHandlePtr handle);
  // {"Authorization": auth value}; throws "Missing Xboard authentication data" (401) without one.
  std::vector<std::pair<std::string, std::string>> panelAuthHeader() const;
  // An empty text stays; a URL with a scheme stays when it is http or https with a host; a relative one is resolved
  // against the preferred host, the first host or the API base. Anything else gives "".
  std::string resolvePanelAssetUrl(const std::string& text) const;

  const std::vector<std::string>& hosts() const { return hosts_; }
  const std::optional<std::string>& authValue() const { return authValue_; }
  // Set and cleared by the panel session. Never logged.
  void setAuthValue(std::optional<std::string> value) { authValue_ = std::move(value); }
  const std::optional<std::string>& preferredHost() const { return preferredHost_; }
  const PanelHttpClient& httpClient() const { return http_; }

 private:
  struct Probe;
  void markAnswered(const std::string& host);
  QCoro::Task<std::optional<std::string>> runProbe(std::shared_ptr<Probe> probe);
  void logFailure(const std::string& method, const PanelApiError& error, std::size_t attempt, std::size_t of,
                  bool failover);

  PanelHttpClient http_;
  state::Clock& clock_;
  state::AppLogger& logger_;
  std::string apiBaseUrl_;
  std::vector<std::string> hosts_;
  std::optional<std::string> authValue_;
  std::optional<std::string> preferredHost_;
  std::optional<QDateTime> preferredHostAt_;
  std::shared_ptr<Probe> hostProbe_;
};

}  // namespace tarvolen::account
