/*
 * Chooses the service configuration in force and hands it to the subscription service and the
 * account holder. A resolver races a DNS lookup against an HTTPS one under a shared time limit,
 * stores the winner's document in the preferences and returns its configuration, or the cached one
 * when neither delivers. At start-up the cached or built-in configuration is applied first and the
 * race runs on detached; a forced refresh awaits the race instead. The HTTP client is shared with
 * the lookups, since a losing one can outlive the resolver that started it.
 */
#include "app/profiles/remote/service_config_resolver.h"

#include <stdexcept>

#include <boost/json/serialize.hpp>

#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include "app/account/panel_providers.h"
#include "app/account/session/service_config_checks.h"
#include "app/profiles/remote/dns_txt.h"
#include "app/profiles/remote/remote_fetch.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "app/state/http/timed_http_client.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/one_shot.h"

namespace tarvolen::profiles {

using account::ServiceConfig;

namespace {

// The flag belongs to the caller and is static there, so each message appears at most once per
// process.
void logOnce(bool& logged, const QString& line) {
  if (std::exchange(logged, true)) return;
  state::AppLogger::instance().logAppMessage(line);
}

// One resolution's race: the first result decides, the last empty lookup or the time limit gives nothing.
struct Race {
  std::shared_ptr<state::OneShot<std::optional<ResolvedServiceConfig>>> outcome =
      state::OneShot<std::optional<ResolvedServiceConfig>>::make();
  // Lookups that have not yet come back empty. A successful lookup does not lower it.
  int pending = 0;
};

// Everything is taken by value or shared, because the resolver may be gone while the slower lookup
// still runs. An exception counts as an empty result, so a failing lookup cannot leave the race
// waiting for it.
QCoro::Task<void> runLookup(ServiceConfigResolver::Fetch fetch, std::string target, ServiceConfig builtIn,
                            std::shared_ptr<Race> race) {
  std::optional<ResolvedServiceConfig> got;
  try {
    got = co_await fetch(std::move(target), std::move(builtIn));
  } catch (...) {
    got.reset();
  }
  // With two lookups, the first empty one takes pending from 2 to 1 and the wait goes on; the
  // second takes it to 0 and ends the race without waiting for the time limit.
  if (got) {
    race->outcome->complete(std::move(got));
  } else if (--race->pending == 0) {
    race->outcome->complete(std::nullopt);
  }
}

}  // namespace

std::unique_ptr<state::TimedHttpClient> makeServiceConfigClient() {
  state::HttpTimeouts limits;
  limits.connect = kServiceConfigPhaseLimit;
  limits.receive = kServiceConfigPhaseLimit;
  limits.send = kServiceConfigPhaseLimit;
  return std::make_unique<state::TimedHttpClient>(nullptr, limits);
}

QCoro::Task<std::optional<ResolvedServiceConfig>> fetchFromHttps(QNetworkAccessManager& client, std::string url,
                                                                 ServiceConfig builtIn) {
  // Strict parsing refuses a malformed URL instead of repairing it.
  const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
  if (!target.isValid() || target.scheme() != QLatin1String("https") || target.host().isEmpty())
    co_return std::nullopt;
  QNetworkRequest request(target);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(3);
  FetchedBytes got = co_await fetchBytes(client, std::move(request), std::nullopt, kRemoteConfigBodyLimit);
  // "Remote config redirected outside HTTPS" and "Remote config response is invalid" both end here.
  if (!got.error.isEmpty() || got.status != 200 || got.finalUrl.scheme() != QLatin1String("https") ||
      got.oversize || got.body.isEmpty())
    co_return std::nullopt;
  const std::string body = got.body.toStdString();
  if (!isStrictUtf8(body)) co_return std::nullopt;
  // The label carries the host alone, so the path and query of the URL stay out of it.
  co_return parseServiceConfigText(body, builtIn, "https host=" + target.host().toStdString());
}

QCoro::Task<std::optional<ResolvedServiceConfig>> fetchFromDns(QNetworkAccessManager& client, std::string domain,
                                                               ServiceConfig builtIn,
                                                               std::vector<std::string> endpoints) {
  // `domain` is copied here rather than moved, since the label below still needs it. The last
  // argument accepts status 200 alone.
  auto records = co_await dohTxtLookup(client, domain, std::move(endpoints), true);
  if (!records) co_return std::nullopt;
  auto text = selectTxtConfigText(*records, kTxtConfigMaxBytes);
  if (!text) co_return std::nullopt;
  co_return parseServiceConfigText(*text, builtIn, "dns name=" + domain);
}

ServiceConfigResolver::ServiceConfigResolver(Fetch https, Fetch dns, state::PreferencesService& preferences,
                                             state::Clock& clock, std::chrono::milliseconds limit)
    : https_(std::move(https)), dns_(std::move(dns)), preferences_(preferences), clock_(clock), limit_(limit) {}

QCoro::Task<ServiceConfig> ServiceConfigResolver::resolve(ServiceConfig builtIn) {
  ServiceConfig cached = builtIn;
  if (state::PreferenceStore* store = preferences_.tryGetPreferences())
    cached = loadCachedServiceConfig(*store, builtIn);
  auto race = std::make_shared<Race>();
  // An empty Fetch tests as false; makeResolver leaves the DNS one empty when there are no
  // resolvers.
  const bool dns = !builtIn.dnsTxtDomain.empty() && dns_;
  const bool https = !builtIn.remoteConfigUrl.empty() && https_;
  // Set before either lookup starts: a QCoro task runs at once up to its first suspension, so a
  // lookup that fails immediately already counts down inside the call below.
  race->pending = (dns ? 1 : 0) + (https ? 1 : 0);
  if (race->pending == 0) co_return cached;
  if (dns) runLookup(dns_, builtIn.dnsTxtDomain, builtIn, race);
  if (https) runLookup(https_, builtIn.remoteConfigUrl, builtIn, race);
  // Named: g++ 12 destroys a temporary awaiter of a co_await expression twice.
  auto outcome = race->outcome;
  auto decided = co_await outcome->waitWithin(clock_, limit_);
  // The inner value is empty when every started lookup came back empty. In either case the cached
  // configuration is returned and the stored document is left alone.
  if (!decided || !*decided) co_return cached;
  ResolvedServiceConfig result = std::move(**decided);
  // The document's own object is stored, not the merged configuration, so a later start lays it
  // over the built-in values of that time.
  const std::string text = boost::json::serialize(result.payload);
  std::function<bool(state::PreferenceStore&)> write = [text](state::PreferenceStore& store) {
    return store.setString(kRemoteConfigCacheKey, text);
  };
  const std::optional<bool> written = co_await preferences_.enqueuePreferencesTask(std::move(write));
  // Thrown before the new configuration is returned, so a caller does not apply one that was not
  // stored.
  if (!written || !*written) throw std::runtime_error("Remote config cache write failed");
  co_return result.config;
}

void applyServiceConfig(const ServiceConfig& config, const std::string& source, SubscriptionService& subscriptions) {
  subscriptions.userAgentLabel = config.userAgent;
  // The base URL comes first. When the document gave hosts A and B, the base URL is A as well and
  // the list passed on is A, A, B.
  std::vector<std::string> hosts{config.apiBaseUrl};
  hosts.insert(hosts.end(), config.apiHosts.begin(), config.apiHosts.end());
  subscriptions.setEmbeddedHosts(hosts);
  account::publishServiceConfig(config);
  state::AppLogger::instance().logAppMessage(QString::fromStdString("service config applied: " + source));
}

namespace {

// The lookups hold the client: one that loses the race still runs on it after the outcome.
ServiceConfigResolver makeResolver(const ServiceConfigEnvironment& env, std::shared_ptr<state::TimedHttpClient> client) {
  static bool noEndpointsLogged = false;
  if (env.dohEndpoints.empty())
    logOnce(noEndpointsLogged, QStringLiteral("service config: no DNS-over-HTTPS resolver is set, no TXT lookup"));
  ServiceConfigResolver::Fetch https = [client](std::string url, ServiceConfig builtIn) {
    return fetchFromHttps(*client, std::move(url), std::move(builtIn));
  };
  ServiceConfigResolver::Fetch dns;
  if (!env.dohEndpoints.empty()) {
    dns = [client, endpoints = env.dohEndpoints](std::string domain, ServiceConfig builtIn) {
      return fetchFromDns(*client, std::move(domain), std::move(builtIn), endpoints);
    };
  }
  // Both pointers must be set by now, and what they point to must outlive the resolver, which
  // keeps references. resolveServiceConfig fills in the clock and refuses to go on without a
  // store.
  return ServiceConfigResolver(std::move(https), std::move(dns), *env.preferences, *env.clock);
}

// Takes its arguments by value because the caller does not await it and returns while it is
// suspended.
QCoro::Task<void> backgroundRefresh(ServiceConfigEnvironment env, ServiceConfig builtIn,
                                    std::shared_ptr<state::TimedHttpClient> client) {
  bool applied = false;
  try {
    ServiceConfigResolver resolver = makeResolver(env, client);
    const ServiceConfig config = co_await resolver.resolve(builtIn);
    applyServiceConfig(config, "remote-refresh", *env.subscriptions);
    // Also true when no lookup delivered: resolve() then returned the cached configuration, and
    // that was applied again.
    applied = true;
  } catch (...) {
    // The configuration in force stays.
  }
  if (env.onBackgroundDone) env.onBackgroundDone(applied);
}

}  // namespace

QCoro::Task<void> resolveServiceConfig(ServiceConfigEnvironment env, bool forceRefresh) {
  const ServiceConfig builtIn = env.builtIn ? env.builtIn() : account::defaultServiceConfig();
  static bool noDomainLogged = false, noDocumentLogged = false;
  if (builtIn.dnsTxtDomain.empty())
    logOnce(noDomainLogged, QStringLiteral("service config: no TXT domain is set, no DNS lookup"));
  if (builtIn.remoteConfigUrl.empty())
    logOnce(noDocumentLogged, QStringLiteral("service config: no document URL is set, no HTTPS lookup"));
  // Checked before anything is applied, so the exception leaves the configuration in force
  // untouched.
  state::PreferenceStore* store = env.preferences ? env.preferences->tryGetPreferences() : nullptr;
  if (!store) throw std::runtime_error("Shared preferences are unavailable");
  if (!env.subscriptions) env.subscriptions = &SubscriptionService::instance();
  if (!env.clock) env.clock = &state::appClock();
  // Released later, never inside one of its own replies' signals.
  std::shared_ptr<state::TimedHttpClient> client(makeServiceConfigClient().release(),
                                                 [](state::TimedHttpClient* c) { c->deleteLater(); });
  // Here an exception from resolve(), such as a failed cache write, reaches the caller, and no
  // cached configuration is applied beforehand.
  if (forceRefresh) {
    ServiceConfigResolver resolver = makeResolver(env, client);
    const ServiceConfig config = co_await resolver.resolve(builtIn);
    applyServiceConfig(config, "forced-refresh", *env.subscriptions);
    co_return;
  }
  const ServiceConfig cached = loadCachedServiceConfig(*store, builtIn);
  // loadCachedServiceConfig does not test what it returns, so the base URL is tested here before
  // use.
  if (account::hasValidApiBaseUrl(cached)) {
    applyServiceConfig(cached, "startup-cache", *env.subscriptions);
  } else {
    applyServiceConfig(builtIn, "startup-fallback", *env.subscriptions);
  }
  // Not awaited: start-up goes on with what was applied.
  backgroundRefresh(std::move(env), builtIn, std::move(client));
}

}  // namespace tarvolen::profiles
