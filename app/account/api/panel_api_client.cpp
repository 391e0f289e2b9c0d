/*
 * Sends panel requests to one of several hosts, the preferred one first, and moves to the next
 * only after a failure that allowsFailover() accepts. With more than one host, a missing or stale
 * preference is first renewed by probing all of them at once, and requests that arrive meanwhile
 * wait for the same outcome. `preferredHost_` and its time link the two parts: a successful probe
 * or an answered request sets them, and a failure that permits failover clears them if it struck
 * the preferred host. The client must be owned by a shared_ptr, because its coroutines keep it
 * alive through shared_from_this().
 */
#include "app/account/api/panel_api_client.h"

#include <algorithm>
#include <coroutine>

#include <QString>
#include <QUrl>

#include "app/account/api/panel_json.h"
#include "app/account/session/service_config_checks.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"

namespace tarvolen::account {

namespace {

constexpr const char* kFasterHostSelected = "A faster Xboard API host was selected";
constexpr const char* kProbeTimedOut = "Xboard API host probe timed out";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}
bool endsWith(const std::string& s, std::string_view tail) { return s.ends_with(tail); }


bool isHttpWithHost(const QUrl& url) {
  return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
         !url.host().isEmpty();
}

// A waitable outcome that several coroutines may wait for.
template <class T>
struct SharedOutcome {
  bool done = false;
  T value{};
  std::vector<std::coroutine_handle<>> waiters;
  void complete(T v) {
    // The first value stands; later ones are ignored.
    if (done) return;
    done = true;
    value = std::move(v);
    // `done` and `value` are set before this because a resumed waiter reads the value immediately.
    // The handles are moved out first, so the loop does not walk a member that resumed code can
    // reach.
    for (auto h : std::exchange(waiters, {})) h.resume();
  }
  struct Awaiter {
    // Shared ownership keeps the outcome alive for the waiter even after the Probe that made it is
    // gone.
    std::shared_ptr<SharedOutcome> outcome;
    bool await_ready() const noexcept { return outcome->done; }
    void await_suspend(std::coroutine_handle<> h) { outcome->waiters.push_back(h); }
    T await_resume() const { return outcome->value; }
  };
};

}  // namespace

struct PanelApiClient::Probe {
  std::shared_ptr<SharedOutcome<std::optional<std::string>>> outcome =
      std::make_shared<SharedOutcome<std::optional<std::string>>>();
  // One handle per host, at the host's index in `hosts_`.
  std::vector<CancelHandlePtr> handles;
  // Probes that have not failed yet. When the last one fails without a winner, the outcome is
  // completed with none.
  std::size_t pending = 0;
};

bool allowsFailover(const std::string& method, const std::string& path, const HttpFailure& failure) {
  using T = HttpFailureType;
  const std::string m = upper(method);
  const std::string p = lower(path);
  const bool noAnswer = !failure.response;
  const T t = failure.type;
  // Repeating a POST may repeat its effect, so only login and sign-up may move to another host,
  // and only when no answer came.
  if (m == "POST") {
    const bool login = endsWith(p, "/passport/auth/login");
    const bool signUp = endsWith(p, "/passport/auth/register");
    // After a receive timeout the panel may have carried out the request and only its answer was
    // lost. A login is sent again in that case, a registration is not.
    if (login && noAnswer && t == T::receiveTimeout) return true;
    return (login || signUp) && noAnswer &&
           (t == T::connectTimeout || t == T::connectionError || t == T::badCertificate || t == T::sendTimeout ||
            t == T::unknown);
  }
  if (m != "GET") return false;
  // These two paths stay with one host although they are GET requests, whatever the failure.
  if (endsWith(p, "/user/invite/save") || endsWith(p, "/user/resetsecurity")) return false;
  if (t == T::connectTimeout || t == T::connectionError || t == T::badCertificate || t == T::sendTimeout) return true;
  if (t == T::unknown && noAnswer) return true;
  if (t == T::receiveTimeout) return true;
  // An answer of 404 or 5xx sends a GET on to the next host. Another status, such as 401, does not
  // by itself.
  if (failure.response && (failure.response->status == 404 || failure.response->status >= 500)) return true;
  return false;
}

std::string buildPanelUrl(const std::string& host, const std::string& path) {
  std::string p = path;
  const QUrl url(qtText(host));
  if (url.isValid()) {
    std::string hostPath = lower(url.path().toStdString());
    while (!hostPath.empty() && hostPath.back() == '/') hostPath.pop_back();
    // For a host whose path ends in "/appconnect", in any letter case, the seven characters of
    // "/api/v1" are cut: "/api/v1/user/info" is appended as "/user/info". The lowered path serves
    // only for this test; the host goes into the address as given.
    if (endsWith(hostPath, "/appconnect") && p.starts_with("/api/v1")) p.erase(0, 7);
  }
  return host + (p.starts_with("/") ? "" : "/") + p;
}

std::vector<std::string> panelHostsOf(const ServiceConfig& config) {
  std::vector<std::string> out;
  const auto add = [&out](const std::string& h) {
    std::string t = trimTrailingSlashes(h);
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  };
  // The base address goes in first, which makes it the first to be tried when no host is
  // preferred. Hosts are compared after trimming, so a duplicate keeps its first position.
  add(config.apiBaseUrl);
  for (const auto& h : config.apiHosts) add(h);
  return out;
}

PanelApiClient::PanelApiClient(const ServiceConfig& config, QNetworkAccessManager& http, state::Clock& clock,
                               state::AppLogger& logger)
    : http_(http, clock), clock_(clock), logger_(logger), apiBaseUrl_(config.apiBaseUrl),
      hosts_(panelHostsOf(config)) {}

PanelApiClient::~PanelApiClient() = default;

bool PanelApiClient::isPreferredHostFresh() const {
  if (!preferredHost_ || !preferredHostAt_) return false;
  if (std::find(hosts_.begin(), hosts_.end(), *preferredHost_) == hosts_.end()) return false;
  // An age equal to the limit already counts as stale.
  return preferredHostAt_->msecsTo(clock_.now()) < std::chrono::milliseconds(kPreferredHostFresh).count();
}

void PanelApiClient::markAnswered(const std::string& host) {
  preferredHost_ = host;
  preferredHostAt_ = clock_.now();
}

QCoro::Task<std::optional<std::string>> PanelApiClient::ensureFastestHost() {
  if (isPreferredHostFresh()) co_return preferredHost_;
  // A probe already under way is joined, so simultaneous requests do not each probe every host.
  if (hostProbe_) {
    SharedOutcome<std::optional<std::string>>::Awaiter shared{hostProbe_->outcome};
    co_return co_await shared;
  }
  auto probe = std::make_shared<Probe>();
  // Set before the first wait, so that a call arriving during the probe finds it.
  hostProbe_ = probe;
  auto self = shared_from_this();
  auto result = co_await runProbe(probe);
  // Only this call's own probe is cleared, so that a later one in the member would stay.
  if (self->hostProbe_ == probe) self->hostProbe_.reset();
  co_return result;
}

QCoro::Task<std::optional<std::string>> PanelApiClient::probeFastestHost() {
  // This probe is not stored in `hostProbe_`: it runs even while the preference is fresh, and
  // other callers do not join it.
  auto probe = std::make_shared<Probe>();
  co_return co_await runProbe(probe);
}

QCoro::Task<std::optional<std::string>> PanelApiClient::runProbe(std::shared_ptr<Probe> probe) {
  if (hosts_.empty()) co_return std::nullopt;
  probe->pending = hosts_.size();
  // All handles and the pending count must be in place before the first probe starts, because a
  // probe that wins cancels the others by index.
  for (std::size_t i = 0; i < hosts_.size(); ++i) probe->handles.push_back(std::make_shared<CancelHandle>());
  auto self = shared_from_this();
  // Every probe starts now; each reports as it ends.
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    // The lambda captures nothing and takes its data as parameters. Those are kept in the
    // coroutine's frame, while captures would vanish with the lambda object at the end of the
    // statement. The task starts at once and runs on after its Task object is dropped.
    [](std::shared_ptr<PanelApiClient> client, std::shared_ptr<Probe> p, std::size_t index) -> QCoro::Task<void> {
      const std::string host = client->hosts_[index];
      const bool ok = co_await client->probePanelHost(host, p->handles[index]);
      // The probes cancelled by the winner end up here and must not touch the count or the
      // preference.
      if (p->outcome->done) co_return;
      if (ok) {
        // The preference is set before the outcome completes, so waiters resumed by complete()
        // already see the new host.
        client->markAnswered(host);
        for (std::size_t j = 0; j < p->handles.size(); ++j)
          if (j != index && !p->handles[j]->isCancelled()) p->handles[j]->cancel(kFasterHostSelected);
        p->outcome->complete(host);
      } else if (--p->pending == 0) {
        p->outcome->complete(std::nullopt);
      }
    }(self, probe, i);
  }
  SharedOutcome<std::optional<std::string>>::Awaiter finished{probe->outcome};
  co_return co_await finished;
}

QCoro::Task<bool> PanelApiClient::probePanelHost(std::string host, CancelHandlePtr handle) {
  if (!handle) handle = std::make_shared<CancelHandle>();
  bool timedOut = false;
  const auto timer = clock_.startTimer(kHostProbeLimit, [handle, &timedOut] {
    // A handle cancelled because another host won is left with that reason.
    if (handle->isCancelled()) return;
    timedOut = true;
    handle->cancel(kProbeTimedOut);
  });
  PanelHttpRequest request;
  request.url = buildPanelUrl(host, kProbePath);
  request.cancel = handle;
  // The clock is the application's and outlives every request.
  state::Clock& clock = clock_;
  auto answer = co_await http_.send(std::move(request));
  // The timer's callback refers to `timedOut` in this coroutine's frame, so the timer must be
  // cancelled before the coroutine returns.
  clock.cancelTimer(timer);
  if (!answer || timedOut) co_return false;
  auto decoded = decodePanelBody(answer->body);
  if (!decoded) co_return false;
  const auto& status = entryOf(asJsonObject(*decoded), "status");
  // An HTTP answer alone does not win: the body must decode and carry the status "success".
  co_return status.is_string() && status.get_string() == "success";
}

std::vector<std::pair<std::string, std::string>> PanelApiClient::panelAuthHeader() const {
  if (!authValue_ || authValue_->empty()) throw PanelApiError("Missing Xboard authentication data", 401);
  return {{"Authorization", *authValue_}};
}

std::string PanelApiClient::resolvePanelAssetUrl(const std::string& text) const {
  if (text.empty()) return "";
  const QUrl url(qtText(text));
  // An absolute address is returned exactly as written, or as "" when it is not http(s) with a
  // host.
  if (url.isValid() && !url.scheme().isEmpty()) return isHttpWithHost(url) ? text : "";
  // Relative addresses follow the preferred host even when its preference is stale, then the first
  // host, then the configured base.
  const std::string base = preferredHost_ ? *preferredHost_ : !hosts_.empty() ? hosts_.front() : apiBaseUrl_;
  const QUrl baseUrl(qtText(base));
  if (!baseUrl.isValid() || base.empty()) return "";
  const QUrl resolved = baseUrl.resolved(url);
  return isHttpWithHost(resolved) ? resolved.toString().toStdString() : "";
}

void PanelApiClient::logFailure(const std::string& method, const PanelApiError& error, std::size_t attempt,
                                std::size_t of, bool failover) {
  const std::string systemCode = error.systemCode() ? std::to_string(*error.systemCode()) : "none";
  // The line is built from codes and counters; the host, the path and the error's message are not
  // added to it.
  const std::string line = "Panel API request failed method=" + method + " code=" + panelErrorCode(error) +
                           " systemCode=" + systemCode + " attempt=" + std::to_string(attempt) + "/" +
                           std::to_string(of) + " failover=" + (failover ? "true" : "false");
  logger_.logAppMessage(qtText(line), state::LogLevel::warning);
}

QCoro::Task<boost::json::value> PanelApiClient::sendPanelRequest(std::string method, std::string path,
                                                                 std::optional<boost::json::object> query,
                                                                 std::optional<boost::json::object> body,
                                                                 bool authenticated, bool unwrap) {
  // Keeps the client alive across the waits even when its provider drops it meanwhile.
  auto self = shared_from_this();
  if (hosts_.size() > 1 && !isPreferredHostFresh()) co_await ensureFastestHost();
  std::vector<std::string> order;
  // With hosts A, B and C and B preferred, the order is B, A, C. It is a local copy because the
  // preference may change during the waits below.
  if (preferredHost_) order.push_back(*preferredHost_);
  for (const auto& h : hosts_)
    if (std::find(order.begin(), order.end(), h) == order.end()) order.push_back(h);
  if (order.empty()) throw PanelApiError("Backend API host is not configured", {}, {}, PanelApiFailureType::notConfigured);
  // Built once, so each attempt carries the same authentication even if the stored value changes
  // meanwhile.
  const auto headers = authenticated ? panelAuthHeader() : std::vector<std::pair<std::string, std::string>>{};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& host = order[i];
    PanelHttpRequest request;
    request.method = method;
    request.url = buildPanelUrl(host, path);
    request.query = query;
    request.body = body;
    request.headers = headers;
    auto answer = co_await http_.send(std::move(request));
    if (answer) {
      // Any answer counts for the host, even if its body is then refused. From here each path
      // returns or throws, so an answered request is not repeated elsewhere.
      markAnswered(host);
      auto decoded = decodePanelBody(answer->body);
      if (!decoded)
        throw PanelApiError("Backend API returned an invalid response", {}, {}, PanelApiFailureType::invalidResponse);
      // Without `unwrap` the caller receives the whole decoded body and has to check its status
      // itself.
      if (!unwrap) co_return std::move(*decoded);
      const auto& object = asJsonObject(*decoded);
      const auto& status = entryOf(object, "status");
      if (status.is_string() && status.get_string() == "success") co_return entryOf(object, "data");
      std::optional<std::string> code;
      if (const auto* c = object.if_contains("code"); c && !c->is_null()) code = textOf(*c);
      throw PanelApiError(panelErrorMessage(*decoded), answer->status, std::move(code));
    }
    const HttpFailure& failure = answer.error();
    PanelApiError error = panelErrorFromTransport(failure);
    const bool moreHosts = i + 1 < order.size();
    const bool failover = allowsFailover(method, path, failure);
    // The host is compared again because another request may have set a different preference
    // during the wait. Once it is cleared, the next request with several hosts probes anew.
    if (failover && preferredHost_ == host) {
      preferredHost_.reset();
      preferredHostAt_.reset();
    }
    // Failover is logged as true only if another host will really be tried, so the last attempt
    // logs false.
    logFailure(method, error, i + 1, order.size(), moreHosts && failover);
    if (!(moreHosts && failover)) throw error;
  }
  throw PanelApiError("Backend API host is not configured", {}, {}, PanelApiFailureType::notConfigured);
}

}  // namespace tarvolen::account
