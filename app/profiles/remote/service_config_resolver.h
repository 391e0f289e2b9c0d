// Where the service configuration comes from at run time: the cached or built-in one at once, then the first of
// a DNS TXT record (over DNS-over-HTTPS) and an HTTPS document that answers within 7 s, cached and applied to
// the subscription service and the configuration holder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/account/panel_records.h"
#include "app/profiles/remote/service_config_reader.h"

class QNetworkAccessManager;

namespace tarvolen::state {
class Clock;
class PreferencesService;
class TimedHttpClient;
}  // namespace tarvolen::state

namespace tarvolen::profiles {

class SubscriptionService;

inline constexpr std::chrono::milliseconds kServiceConfigLimit{7000};
inline constexpr std::chrono::milliseconds kServiceConfigPhaseLimit{6000};
inline constexpr std::size_t kRemoteConfigBodyLimit = 524288;

// The client of one resolution: 6 s per phase, at most 3 redirects, never to a less safe scheme.
std::unique_ptr<state::TimedHttpClient> makeServiceConfigClient();

// The HTTPS document; nothing on any failure (a redirect off HTTPS, a status other than 200, a bad body).
QCoro::Task<std::optional<ResolvedServiceConfig>> fetchFromHttps(QNetworkAccessManager& client, std::string url,
                                                                 account::ServiceConfig builtIn);
// The TXT record of `domain`; nothing on any failure.
QCoro::Task<std::optional<ResolvedServiceConfig>> fetchFromDns(QNetworkAccessManager& client, std::string domain,
                                                               account::ServiceConfig builtIn,
                                                               std::vector<std::string> endpoints);

class ServiceConfigResolver {
 public:
  using Fetch = std::function<QCoro::Task<std::optional<ResolvedServiceConfig>>(std::string, account::ServiceConfig)>;

  ServiceConfigResolver(Fetch https, Fetch dns, state::PreferencesService& preferences, state::Clock& clock,
                        std::chrono::milliseconds limit = kServiceConfigLimit);

  // The first lookup's configuration (and the cache written), or the cached one (else `builtIn`) when none
  // decides in time. Throws only when the cache write fails.
  QCoro::Task<account::ServiceConfig> resolve(account::ServiceConfig builtIn);

 private:
  Fetch https_;
  Fetch dns_;
  state::PreferencesService& preferences_;
  state::Clock& clock_;
  std::chrono::milliseconds limit_;
};

// The subscription service and the application's holder take `config`; `source` names why, for the log.
void applyServiceConfig(const account::ServiceConfig& config, const std::string& source,
                        SubscriptionService& subscriptions);

struct ServiceConfigEnvironment {
  state::PreferencesService* preferences = nullptr;
  state::Clock* clock = nullptr;
  SubscriptionService* subscriptions = nullptr;
  std::vector<std::string> dohEndpoints;
  // The built-in configuration (defaultServiceConfig() when unset).
  std::function<account::ServiceConfig()> builtIn;
  // Told the source once a background refresh has applied its result (or given up).
  std::function<void(bool applied)> onBackgroundDone;
};

// Start-up (not forced): the cached configuration when usable, else the built-in one, applied at once; the
// remote refresh runs on in the background and its failures are dropped. Forced: the refresh is awaited and
// its failure thrown. Throws std::runtime_error("Shared preferences are unavailable") without a store.
QCoro::Task<void> resolveServiceConfig(ServiceConfigEnvironment env, bool forceRefresh = false);

}  // namespace tarvolen::profiles
