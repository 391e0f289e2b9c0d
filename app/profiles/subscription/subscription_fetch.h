// Downloading a subscription: the candidate URLs on the service's API hosts, one attempt after another, each through
// the application's subscription HTTP client (directly, or through the local mixed port in global mode) or made
// by the core over its pipe. Failures come back as the two user-facing network texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QCoro/QCoroTask>

#include "app/core_link/transport_message.h"
#include "app/profiles/subscription_headers.h"

class QNetworkAccessManager;

namespace tarvolen::state {
class AppHttpService;
}  // namespace tarvolen::state

namespace tarvolen::corelink {
struct SubscriptionRequest;
}  // namespace tarvolen::corelink

namespace tarvolen::state {
class Clock;
class ProviderContainer;
}  // namespace tarvolen::state

namespace tarvolen::profiles {

// Both routes refuse bodies above this (the core's own limit), and the app's route headers above 1 MiB.
inline constexpr std::int64_t kSubscriptionBodyLimit = 20971520;
inline constexpr std::int64_t kSubscriptionHeaderLimit = 1 << 20;
std::string subscriptionLimitMessage();

struct SubscriptionRedirect {
  int statusCode = 0;
  std::string method;
  std::string location;
};

struct SubscriptionResponse {
  int statusCode = 0;
  // Names in lower case, each with all its values.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  QByteArray body;
  std::vector<SubscriptionRedirect> redirects;

  // The header's one value, none without it; a repeated header fails with the HTTP client's text.
  std::expected<std::optional<std::string>, std::string> header(std::string_view name) const;
};

// The HTTP client's failure kinds, named as in the log line.
enum class HttpFailureKind { connectionTimeout, sendTimeout, receiveTimeout, badCertificate, badResponse, cancel,
                             connectionError, unknown };
std::string_view httpFailureKindName(HttpFailureKind kind);

// A failure of one request; what() never holds more of a URL than its scheme, host and port.
class HttpFailure : public std::runtime_error {
 public:
  HttpFailure(HttpFailureKind kind, const std::string& message, int status = 0)
      : std::runtime_error(stripUrlSecrets(message)), kind(kind), status(status) {}
  HttpFailureKind kind;
  int status;
};

// A failed download as the user sees it: the whole failure is the text.
class SubscriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The time-outs and redirect rule of one attempt.
struct AttemptOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds receiveTimeout{20000};
  std::chrono::milliseconds sendTimeout{5000};
  bool followRedirects = true;
};

// What the route of a request depends on; empty members read the global state and the core client.
struct SubscriptionRoutes {
  std::function<bool()> useProxyForAppRequests;  // started, not suspended, global mode
  std::function<bool()> connectionStarted;
  std::function<bool()> coreConnected;
  std::function<std::int64_t()> mixedPort;
  std::function<QCoro::Task<corelink::ActionOutcome>(corelink::SubscriptionRequest)> coreFetch;
};

// Started, not suspended and in global mode, read from `container` (false without one).
bool useProxyForAppRequests(state::ProviderContainer* container);
// The proxy choice of the subscription client: DIRECT for 127.0.0.1, else the mixed port while `useProxy` holds.
QString findSubscriptionProxy(const QString& host, bool useProxy, std::int64_t mixedPort);

struct PlatformDescription {
  std::string os;
  std::string arch;
};

class SubscriptionService {
 public:
  // `clock` times the attempts (the application clock when null).
  explicit SubscriptionService(SubscriptionRoutes routes = {}, state::Clock* clock = nullptr);
  ~SubscriptionService();
  static SubscriptionService& instance();

  std::optional<std::string> userAgentLabel;
  std::optional<std::string> appVersion;
  std::optional<PlatformDescription> platformDescription;
  // The owner of the application's HTTP clients (the start-up's); without one, the service keeps its own.
  state::AppHttpService* http = nullptr;

  std::string buildUserAgent() const;
  std::optional<std::string> clientVersion() const;
  AttemptOptions subscriptionRequestOptions(bool last) const;

  void setEmbeddedHosts(const std::vector<std::string>& hosts);
  const std::vector<std::string>& embeddedHosts() const { return embeddedHosts_; }
  void prepareSubscriptionCandidates(const std::vector<std::string>& hosts, const std::string& url);
  std::vector<std::string> subscriptionCandidateUrls(const std::string& url) const;

  // The first candidate's response that counts; fails with the last attempt's SubscriptionError (or HttpFailure
  // for a certificate failure or a cancellation).
  QCoro::Task<SubscriptionResponse> fetchSubscriptionContent(std::string url);

  // The subscription HTTP client, made by the HTTP clients' owner; its proxy choice is asked per request.
  QNetworkAccessManager& client();

 private:
  QCoro::Task<SubscriptionResponse> requestSubscriptionAttempt(std::string url, bool last);
  QCoro::Task<SubscriptionResponse> sendSubscriptionRequest(std::string url, AttemptOptions options);
  QCoro::Task<SubscriptionResponse> httpRequest(std::string url, AttemptOptions options);
  QCoro::Task<SubscriptionResponse> coreRequest(std::string url, AttemptOptions options);
  bool useProxy() const;

  SubscriptionRoutes routes_;
  state::Clock* clock_;
  std::vector<std::string> embeddedHosts_;
  std::string memoUrl_;
  std::vector<std::string> memoCandidates_;
  std::unique_ptr<state::AppHttpService> ownHttp_;
};

}  // namespace tarvolen::profiles
