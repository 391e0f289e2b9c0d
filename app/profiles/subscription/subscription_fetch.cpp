/*
 * Downloads a subscription by trying candidate URLs in order until one gives a usable answer.
 * fetchSubscriptionContent walks the list, requestSubscriptionAttempt logs a failure and turns it
 * into what the caller sees, and sendSubscriptionRequest picks the application's HTTP client or
 * the core. Both routes fill the same SubscriptionResponse and report failures as HttpFailure, so
 * the code above them need not know which one ran. The route functions are called anew for each
 * attempt, so a change of the running state counts from the next one.
 */
#include "app/profiles/subscription/subscription_fetch.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "app/core_link/core_client.h"
#include "app/l10n/app_localizations.h"
#include "app/models/patch.h"
#include "app/state/global/global_app_state.h"
#include "app/state/http/app_http_service.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/one_shot.h"

namespace tarvolen::profiles {

using namespace std::chrono_literals;

// The number comes from the constant, so the text now reads "subscription exceeds 20971520 bytes"
// and follows a change of the limit.
std::string subscriptionLimitMessage() {
  return "subscription exceeds " + std::to_string(kSubscriptionBodyLimit) + " bytes";
}

namespace {

std::string lower(std::string s) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 0x7F may have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string unknownNetworkErrorText() { return l10n::currentAppLocalizations().unknownNetworkError().toStdString(); }
std::string networkExceptionText() { return l10n::currentAppLocalizations().networkException().toStdString(); }

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The subscription client's own proxy choice, asked for every request ("localhost" included).
class SubscriptionProxyFactory final : public QNetworkProxyFactory {
 public:
  SubscriptionProxyFactory(std::function<bool()> useProxy, std::function<std::int64_t()> mixedPort)
      : useProxy_(std::move(useProxy)), mixedPort_(std::move(mixedPort)) {}
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    // Both functions run for each query, so one client can serve direct and proxied requests as
    // the state changes. "PROXY localhost:7890" loses its six-character prefix, and
    // "localhost:7890" is split at the last colon into the host "localhost" and the port 7890.
    // "DIRECT" lacks the prefix and becomes an explicit NoProxy.
    const QString choice = findSubscriptionProxy(query.peerHostName(), useProxy_(), mixedPort_());
    static const QString kProxy = QStringLiteral("PROXY ");
    if (!choice.startsWith(kProxy)) return {QNetworkProxy(QNetworkProxy::NoProxy)};
    const QString hostPort = choice.mid(kProxy.size());
    const int colon = hostPort.lastIndexOf(u':');
    return {QNetworkProxy(QNetworkProxy::HttpProxy, hostPort.left(colon),
                          static_cast<quint16>(hostPort.mid(colon + 1).toUInt()))};
  }

 private:
  std::function<bool()> useProxy_;
  std::function<std::int64_t()> mixedPort_;
};

state::ProviderContainer* globalContainer() { return state::GlobalAppState::instance().container(); }

// httpRequest calls this for failures it has not classed itself: its own time-outs and size stops
// are thrown earlier, and an HTTP error status goes out as badResponse. OperationCanceledError
// here therefore means a cancellation that httpRequest did not start.
HttpFailureKind kindOfReplyError(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::SslHandshakeFailedError:
      return HttpFailureKind::badCertificate;
    case QNetworkReply::OperationCanceledError:
      return HttpFailureKind::cancel;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
      return HttpFailureKind::connectionError;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
      return HttpFailureKind::connectionTimeout;
    default:
      return HttpFailureKind::unknown;
  }
}

// What one HTTP attempt gathers while it runs.
struct AttemptState {
  // Completed by the reply's finished slot; the coroutine in httpRequest waits on it.
  std::shared_ptr<state::OneShot<bool>> done = state::OneShot<bool>::make();
  // Holds the phase that ran out. It tells an abort by the timer from other cancellations.
  std::optional<HttpFailureKind> timedOut;
  bool overLimit = false;
  bool aborted = false;
  QByteArray body;
  std::vector<SubscriptionRedirect> redirects;
  // 0 stands for no pending timer.
  state::Clock::TimerId timer = 0;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> SubscriptionResponse::header(std::string_view name) const {
  // Both routes store names in lower case, so folding the asked name is enough for a match in any
  // letter case.
  const std::string key = lower(std::string(name));
  for (const auto& [n, values] : headers) {
    if (n != key) continue;
    if (values.size() > 1) return std::unexpected(repeatedHeaderMessage(name));
    // A name without values, which coreRequest stores when the core's entry is not an array of
    // strings, counts as a missing header.
    if (values.empty()) return std::optional<std::string>();
    return std::optional<std::string>(values.front());
  }
  return std::optional<std::string>();
}

std::string_view httpFailureKindName(HttpFailureKind kind) {
  static constexpr std::string_view kNames[] = {"connectionTimeout", "sendTimeout",     "receiveTimeout",
                                                "badCertificate",    "badResponse",     "cancel",
                                                "connectionError",   "unknown"};
  // The enum value is the index, so the names must stand in the enum's order. The assertion
  // catches a missing or extra name while unknown stays the last kind, but not two names swapped.
  static_assert(std::size(kNames) == static_cast<std::size_t>(HttpFailureKind::unknown) + 1);
  return kNames[static_cast<std::size_t>(kind)];
}

bool useProxyForAppRequests(state::ProviderContainer* container) {
  if (!container) return false;
  return container->read(state::isStartProvider) && !container->read(state::suspendProvider) &&
         container->read(state::patchVexloConfigProvider).mode == models::Mode::global;
}

QString findSubscriptionProxy(const QString& host, bool useProxy, std::int64_t mixedPort) {
  if (host == QStringLiteral("127.0.0.1") || !useProxy) return QStringLiteral("DIRECT");
  return QStringLiteral("PROXY localhost:") + QString::number(mixedPort);
}

SubscriptionService::SubscriptionService(SubscriptionRoutes routes, state::Clock* clock)
    : routes_(std::move(routes)), clock_(clock) {
  // Each empty route gets its default separately, so a caller can replace some and keep the rest.
  // The defaults look up the container when called, not here, so the service may be built before
  // the container exists; until then they answer "not started" and port 0.
  if (!routes_.useProxyForAppRequests)
    routes_.useProxyForAppRequests = [] { return useProxyForAppRequests(globalContainer()); };
  if (!routes_.connectionStarted)
    routes_.connectionStarted = [] {
      auto* c = globalContainer();
      return c && c->read(state::isStartProvider);
    };
  if (!routes_.coreConnected) routes_.coreConnected = [] { return corelink::CoreClient::instance().isCoreConnected(); };
  if (!routes_.mixedPort)
    routes_.mixedPort = []() -> std::int64_t {
      auto* c = globalContainer();
      return c ? c->read(state::patchVexloConfigProvider).mixedPort : 0;
    };
  if (!routes_.coreFetch)
    routes_.coreFetch = [](corelink::SubscriptionRequest r) {
      return corelink::CoreClient::instance().fetchSubscription(std::move(r));
    };
}

// Defined here and not in the header because ownHttp_ points to a type that the header only
// declares, and std::unique_ptr needs the complete type to delete it.
SubscriptionService::~SubscriptionService() = default;

SubscriptionService& SubscriptionService::instance() {
  // Built on the first call with the default routes and no clock of its own, so the attempts run
  // on the application clock.
  static SubscriptionService service;
  return service;
}

QNetworkAccessManager& SubscriptionService::client() {
  // The service makes its own owner on first need, and only while `http` is unset. An `http` set
  // later takes precedence again, since it is checked on each call.
  if (!http && !ownHttp_) ownHttp_ = std::make_unique<state::AppHttpService>(clock_ ? *clock_ : state::appClock());
  state::AppHttpService& owner = http ? *http : *ownHttp_;
  return owner.routedClient(QStringLiteral("subscriptions"), [this] {
    // The factory calls back into this service through `this`, so the service has to outlive the
    // client's requests.
    return new SubscriptionProxyFactory([this] { return useProxy(); }, routes_.mixedPort);
  });
}

bool SubscriptionService::useProxy() const { return routes_.useProxyForAppRequests(); }

std::string SubscriptionService::buildUserAgent() const {
  std::optional<PlatformText> platform;
  if (platformDescription) platform = PlatformText{platformDescription->os, platformDescription->arch};
  return buildUserAgentText(userAgentLabel, appVersion, platform);
}

std::optional<std::string> SubscriptionService::clientVersion() const { return clientVersionOf(appVersion); }

// Attempts before the last fail fast, after 5 s to connect and 8 s of waiting for data, so a dead
// host does not hold up the next one. They also leave redirects alone: a 302 is then no success
// and moves the download on to the next candidate. The last attempt has nothing behind it, so it
// gets 10 s and 20 s and follows redirects.
AttemptOptions SubscriptionService::subscriptionRequestOptions(bool last) const {
  AttemptOptions o;
  o.headers.emplace_back("User-Agent", buildUserAgent());
  if (auto v = clientVersion()) o.headers.emplace_back("X-Dravo-Client-Version", *v);
  o.connectTimeout = last ? 10s : 5s;
  o.receiveTimeout = last ? 20s : 8s;
  o.sendTimeout = 5s;
  o.followRedirects = last;
  return o;
}

void SubscriptionService::setEmbeddedHosts(const std::vector<std::string>& hosts) {
  embeddedHosts_ = normaliseHosts(hosts);
}

void SubscriptionService::prepareSubscriptionCandidates(const std::vector<std::string>& hosts,
                                                        const std::string& url) {
  // The hosts are stored first because the candidates below are built from the normalised list.
  // The URL is kept trimmed, as subscriptionCandidateUrls compares it with a trimmed one.
  setEmbeddedHosts(hosts);
  memoUrl_ = QString::fromStdString(url).trimmed().toStdString();
  memoCandidates_ = buildHostCandidates(embeddedHosts_, url);
}

// The prepared list is used when the URL matches it. Otherwise a list is built for a URL that
// carries subscription data, and any other text stands alone as its own candidate. The result has
// at least one entry, even for blank input.
std::vector<std::string> SubscriptionService::subscriptionCandidateUrls(const std::string& url) const {
  const std::string trimmed = QString::fromStdString(url).trimmed().toStdString();
  if (trimmed == memoUrl_ && !memoCandidates_.empty()) return memoCandidates_;
  if (!embeddedHosts_.empty() && hasSchemeAndHost(trimmed) && extractSubscriptionQuery(trimmed))
    return buildHostCandidates(embeddedHosts_, trimmed);
  return {trimmed};
}

QCoro::Task<SubscriptionResponse> SubscriptionService::fetchSubscriptionContent(std::string url) {
  const std::vector<std::string> candidates = subscriptionCandidateUrls(url);
  // An empty body is judged by this flag. With one candidate it is returned as it is; with several
  // it counts as a failure, so that another host can answer.
  const bool several = candidates.size() >= 2;
  std::exception_ptr pending;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const bool last = !several || i + 1 == candidates.size();
    try {
      SubscriptionResponse response = co_await requestSubscriptionAttempt(candidates[i], last);
      if (!several || !response.body.isEmpty()) co_return response;
      // Each failure replaces the one before, so what the caller gets in the end is the outcome of
      // the last candidate. If that one answered with an empty body, it is the network exception
      // text.
      pending = std::make_exception_ptr(SubscriptionError(networkExceptionText()));
    } catch (...) {
      // Any exception leads to the next candidate, a certificate failure or a cancellation
      // included.
      pending = std::current_exception();
    }
  }
  if (pending) std::rethrow_exception(pending);
  throw SubscriptionError(unknownNetworkErrorText());
}

// Wraps one request: a success passes through, a failure is logged once and then changed into the
// error for the caller. The detailed cause goes to the log, while the caller mostly gets one of
// the two general texts.
QCoro::Task<SubscriptionResponse> SubscriptionService::requestSubscriptionAttempt(std::string url, bool last) {
  QElapsedTimer stopwatch;
  stopwatch.start();
  // The log gets this label and not the URL, whose path and query can hold the token.
  const std::string target = urlTargetLabel(url);
  std::exception_ptr failure;
  try {
    co_return co_await sendSubscriptionRequest(url, subscriptionRequestOptions(last));
  } catch (...) {
    failure = std::current_exception();
  }
  std::optional<HttpFailure> http;
  std::string type = "Exception";
  std::string cause;
  // Rethrowing the stored exception lets the handlers sort it by type. HttpFailure must come
  // before std::exception, its base class, or its kind and status would be lost. Its text was
  // already stripped by its constructor; the text of other exceptions is stripped here.
  try {
    std::rethrow_exception(failure);
  } catch (const HttpFailure& f) {
    http = f;
    type = std::string(httpFailureKindName(f.kind));
    cause = f.what();
  } catch (const std::exception& e) {
    cause = stripUrlSecrets(e.what());
  } catch (...) {
  }
  QString line = QString::fromLatin1("Subscription request failed: target=") + QString::fromStdString(target) +
                 QString::fromLatin1(" status=") + QString::number(http ? http->status : 0) + QString::fromLatin1(" type=") +
                 QString::fromStdString(type) + QString::fromLatin1(" elapsedMs=") + QString::number(stopwatch.elapsed());
  if (!cause.empty()) line += QString::fromLatin1(" error=") + QString::fromStdString(cause);
  state::AppLogger::instance().logAppMessage(line, models::LogLevel::warning);
  if (!http) throw SubscriptionError(unknownNetworkErrorText());
  // A refused status becomes the network exception text. A cancellation or certificate failure
  // keeps its own type, so a caller can tell it apart, and the remaining kinds become the unknown
  // error text.
  switch (http->kind) {
    case HttpFailureKind::badResponse:
      throw SubscriptionError(networkExceptionText());
    case HttpFailureKind::cancel:
    case HttpFailureKind::badCertificate:
      throw *http;
    default:
      throw SubscriptionError(unknownNetworkErrorText());
  }
}

QCoro::Task<SubscriptionResponse> SubscriptionService::sendSubscriptionRequest(std::string url,
                                                                              AttemptOptions options) {
  // The order decides the route. Global mode goes first and sends the request through the local
  // mixed port. Otherwise a connected core makes the request itself.
  if (useProxy()) co_return co_await httpRequest(std::move(url), std::move(options));
  if (routes_.coreConnected()) co_return co_await coreRequest(std::move(url), std::move(options));
  // With the connection started but no core to ask, the attempt fails here and does not fall
  // through to a request outside the core.
  if (routes_.connectionStarted())
    throw HttpFailure(HttpFailureKind::connectionError, "the core is not connected while the connection is started");
  co_return co_await httpRequest(std::move(url), std::move(options));
}

QCoro::Task<SubscriptionResponse> SubscriptionService::coreRequest(std::string url, AttemptOptions options) {
  corelink::SubscriptionRequest request;
  request.url = url;
  request.headers = options.headers;
  request.followRedirects = options.followRedirects;
  request.connectTimeoutMs = options.connectTimeout.count();
  request.receiveTimeoutMs = options.receiveTimeout.count();
  auto fetch = routes_.coreFetch(std::move(request));
  corelink::ActionOutcome outcome = co_await std::move(fetch);
  // An outcome without a JSON object is classed as a connection error, whatever the core's reason,
  // and carries the core's text when there is one.
  if (outcome.code != models::ResultType::success || !outcome.data || !outcome.data->is_object())
    throw HttpFailure(HttpFailureKind::connectionError,
                      outcome.error.empty() ? std::string("the core's fetch gave no data") : outcome.error);
  const auto& o = outcome.data->as_object();
  SubscriptionResponse r;
  // A missing or non-integer status leaves 0, which the check at the end refuses as no success.
  if (const auto* s = o.if_contains("statusCode"); s && s->is_int64()) r.statusCode = static_cast<int>(s->as_int64());
  if (const auto* b = o.if_contains("body"); b && b->is_string()) {
    const auto& text = b->as_string();
    // The body arrives as Base64 inside JSON. With the abort option a foreign character fails the
    // decoding; by default Qt would skip it and hand back damaged bytes.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw HttpFailure(HttpFailureKind::connectionError, "the core's body is not Base64");
    r.body = std::move(*decoded);
  }
  if (const auto* h = o.if_contains("headers"); h && h->is_object())
    for (const auto& [name, values] : h->as_object()) {
      // Values that are not strings are left out, so the list may be empty; the name is kept all
      // the same.
      std::vector<std::string> list;
      if (values.is_array())
        for (const auto& v : values.as_array())
          if (v.is_string()) list.emplace_back(v.as_string());
      r.headers.emplace_back(lower(std::string(name)), std::move(list));
    }
  if (const auto* rd = o.if_contains("redirects"); rd && rd->is_array())
    for (const auto& v : rd->as_array()) {
      if (!v.is_object()) continue;
      // Fields that are absent or of another type keep their defaults, so a partial entry still
      // counts as one redirect.
      SubscriptionRedirect red;
      const auto& ro = v.as_object();
      if (const auto* s = ro.if_contains("statusCode"); s && s->is_int64()) red.statusCode = static_cast<int>(s->as_int64());
      if (const auto* m = ro.if_contains("method"); m && m->is_string()) red.method = m->as_string();
      if (const auto* l = ro.if_contains("location"); l && l->is_string()) red.location = l->as_string();
      r.redirects.push_back(std::move(red));
    }
  // Checked after the body was decoded, so a broken body is reported as a connection error even
  // when the status is bad too.
  if (!isSuccess(r.statusCode))
    throw HttpFailure(HttpFailureKind::badResponse, "the server answered " + std::to_string(r.statusCode),
                      r.statusCode);
  co_return r;
}

// Runs one GET on the Qt client and turns its signals into a single wait. Slots and timer record
// what happened in the shared AttemptState, the finished signal wakes the coroutine, and the code
// after the wait sorts the outcome. Aborted requests take the same way, since an abort also ends
// in finished.
QCoro::Task<SubscriptionResponse> SubscriptionService::httpRequest(std::string url, AttemptOptions options) {
  QNetworkRequest request(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  for (const auto& [name, value] : options.headers)
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  // NoLessSafeRedirectPolicy follows redirects but refuses one from https down to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       options.followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                               : QNetworkRequest::ManualRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  state::Clock& clock = clock_ ? *clock_ : state::appClock();

  // Shared, because the timer callback and the slots hold it beside the coroutine.
  auto st = std::make_shared<AttemptState>();
  QNetworkReply* reply = client().get(request);
  // Disconnecting first matters: some slots refer to locals of this coroutine, and the reply
  // itself lives on until the event loop deletes it.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) {
    r->disconnect();
    r->deleteLater();
  });
  QPointer<QNetworkReply> guard(reply);

  // Qt complains about a second abort of one reply.
  auto stop = [st, guard] {
    if (st->aborted || st->done->isCompleted() || !guard) return;
    st->aborted = true;
    guard->abort();
  };
  // One phase timer at a time: connect (until the request is out), then receive (reset by every arrival).
  auto arm = [st, &clock, stop](std::chrono::milliseconds limit, HttpFailureKind kind) {
    if (st->timer) clock.cancelTimer(st->timer);
    st->timer = clock.startTimer(limit, [st, stop, kind] {
      // The timer has fired, so its id is cleared before anything else can try to cancel it.
      st->timer = 0;
      if (st->done->isCompleted()) return;
      // The reason is recorded before stop(), because abort() emits finished and the waiting code
      // may read it at once.
      st->timedOut = kind;
      stop();
    });
  };
  arm(options.connectTimeout, HttpFailureKind::connectionTimeout);
  bool sent = false;
  // Switches from the connect limit to the receive limit once. The header and data slots call it
  // too, so the switch also happens if they run before requestSent does.
  auto onSent = [&, st] {
    if (sent) return;
    sent = true;
    arm(options.receiveTimeout, HttpFailureKind::receiveTimeout);
  };
  QObject::connect(reply, &QNetworkReply::requestSent, reply, onSent);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&, st, guard, onSent, stop] {
    onSent();
    qsizetype size = 0;
    // The 4 stands for the colon, the space and the line end around each header: "ETag" with the
    // value "abc" counts 4 + 3 + 4 = 11 bytes.
    for (const auto& [k, v] : guard->rawHeaderPairs()) size += k.size() + v.size() + 4;
    // A declared length above the limit ends the request before its body is loaded. Without that
    // header the running count in readyRead does the work.
    const auto length = guard->header(QNetworkRequest::ContentLengthHeader);
    if (size > kSubscriptionHeaderLimit || (length.isValid() && length.toLongLong() > kSubscriptionBodyLimit)) {
      st->overLimit = true;
      stop();
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&, st, guard, onSent, stop] {
    onSent();
    if (st->overLimit) return;
    // Each arrival starts the limit again, so it measures the silence between pieces and not the
    // whole download.
    arm(options.receiveTimeout, HttpFailureKind::receiveTimeout);
    // The sum is checked before reading, so the collected body does not grow past the limit here.
    if (st->body.size() + guard->bytesAvailable() > kSubscriptionBodyLimit) {
      st->overLimit = true;
      stop();
      return;
    }
    st->body += guard->readAll();
  });
  // Qt emits this when it follows redirects itself, so the list stays empty for attempts with the
  // manual policy.
  QObject::connect(reply, &QNetworkReply::redirected, reply, [st, guard](const QUrl& to) {
    st->redirects.push_back(SubscriptionRedirect{
        guard->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), "GET", to.toString().toStdString()});
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [st] { st->done->complete(true); });

  state::OneShot<bool>::Awaiter finished(st->done, nullptr, std::nullopt);
  co_await finished;
  if (st->timer) clock.cancelTimer(st->timer);
  st->timer = 0;

  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // The size stop and the time-out are checked before the reply's error. Both abort the reply,
  // which then reports a cancellation and would be classed as cancel.
  if (st->overLimit) throw HttpFailure(HttpFailureKind::unknown, subscriptionLimitMessage(), status);
  if (st->timedOut) throw HttpFailure(*st->timedOut, "the request timed out", status);
  const auto error = reply->error();
  // Qt also sets an error for statuses such as 404. With a status of 404 the condition is false
  // and the next check throws badResponse. A refused connection has status 0 and is thrown here,
  // and so is a transfer that breaks after a 200.
  if (error != QNetworkReply::NoError && !(status > 0 && !isSuccess(status))) {
    throw HttpFailure(kindOfReplyError(error), reply->errorString().toStdString(), status);
  }
  if (!isSuccess(status))
    throw HttpFailure(HttpFailureKind::badResponse, "the server answered " + std::to_string(status), status);
  // Takes what arrived after the last readyRead, so the limit is checked once more.
  st->body += reply->readAll();
  if (st->body.size() > kSubscriptionBodyLimit) throw HttpFailure(HttpFailureKind::unknown, subscriptionLimitMessage(), status);

  SubscriptionResponse r;
  r.statusCode = status;
  for (const auto& [k, v] : reply->rawHeaderPairs()) {
    const std::string name = lower(k.toStdString());
    // Pairs with the same name join one entry, in order of arrival. header() depends on this, as
    // it looks at the first matching entry and reports a repeat by its number of values.
    auto it = std::find_if(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; });
    if (it == r.headers.end()) r.headers.emplace_back(name, std::vector<std::string>{v.toStdString()});
    else it->second.push_back(v.toStdString());
  }
  r.body = std::move(st->body);
  r.redirects = std::move(st->redirects);
  co_return r;
}

}  // namespace tarvolen::profiles
