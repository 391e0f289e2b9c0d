#include "app/account/api/panel_http.h"

#include <cerrno>
#include <coroutine>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QUrl>
#include <QUrlQuery>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/account/api/panel_json.h"
#include "app/state/utils/clock.h"

namespace tarvolen::account {

void CancelHandle::cancel(std::string reason) {
  if (cancelled_) return;
  cancelled_ = true;
  reason_ = std::move(reason);
  auto fns = std::move(listeners_);
  listeners_.clear();
  for (auto& [id, fn] : fns) fn();
}

std::uint64_t CancelHandle::onCancel(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    return 0;
  }
  listeners_[next_] = std::move(fn);
  return next_++;
}

namespace {

enum class Phase { connect, send, receive };

std::string toUtf8(const QString& s) { return s.toStdString(); }

// One request in flight; lives until both the reply and the awaiting coroutine are done with it.
struct Exchange {
  state::Clock* clock = nullptr;
  PanelHttpTimeouts limits;
  QPointer<QNetworkReply> reply;
  Phase phase = Phase::connect;
  std::optional<Phase> timedOut;
  bool oversize = false;
  bool cancelled = false;
  std::string cancelReason;
  std::vector<QSslError> sslErrors;
  state::Clock::TimerId timer = 0;
  bool done = false;
  std::expected<HttpResponse, HttpFailure> result = std::unexpected(HttpFailure{});
  std::coroutine_handle<> waiter;

  std::chrono::milliseconds limitOf(Phase p) const {
    return p == Phase::connect ? limits.connect : p == Phase::send ? limits.send : limits.receive;
  }
  void arm(std::weak_ptr<Exchange> self, Phase p) {
    phase = p;
    clock->cancelTimer(timer);
    timer = clock->startTimer(limitOf(p), [self] {
      auto me = self.lock();
      if (!me || me->done) return;
      me->timer = 0;
      me->timedOut = me->phase;
      if (me->reply) me->reply->abort();
    });
  }
  void complete(std::expected<HttpResponse, HttpFailure> r) {
    if (done) return;
    done = true;
    clock->cancelTimer(timer);
    timer = 0;
    result = std::move(r);
    if (waiter) std::exchange(waiter, {}).resume();
  }
  struct Awaiter {
    std::shared_ptr<Exchange> ex;
    bool await_ready() const noexcept { return ex->done; }
    void await_suspend(std::coroutine_handle<> h) { ex->waiter = h; }
    std::expected<HttpResponse, HttpFailure> await_resume() const { return std::move(ex->result); }
  };
};

HttpFailureType timeoutOf(Phase p) {
  return p == Phase::connect ? HttpFailureType::connectTimeout
         : p == Phase::send  ? HttpFailureType::sendTimeout
                             : HttpFailureType::receiveTimeout;
}

FailureCause socketCause(const QString& message, std::optional<int> code) {
  return FailureCause{FailureCause::Kind::socket, toUtf8(message), "", code};
}

HttpFailure failureOf(const Exchange& ex, QNetworkReply& reply) {
  using E = QNetworkReply::NetworkError;
  using T = HttpFailureType;
  const QString text = reply.errorString();
  HttpFailure f;
  f.message = toUtf8(text);
  if (ex.cancelled) {
    f.type = T::cancelled;
    f.message = ex.cancelReason;
    return f;
  }
  if (ex.timedOut) {
    f.type = timeoutOf(*ex.timedOut);
    return f;
  }
  switch (reply.error()) {
    case E::OperationCanceledError:
      // The shared client's own silence limit, in the phase we were in.
      f.type = timeoutOf(ex.phase);
      return f;
    case E::TimeoutError:
      f.type = timeoutOf(ex.phase);
      return f;
    case E::ConnectionRefusedError:
    case E::ProxyConnectionRefusedError:
      f.type = T::connectionError;
      f.cause = socketCause(text, ECONNREFUSED);
      return f;
    case E::HostNotFoundError:
    case E::ProxyNotFoundError:
      f.type = T::connectionError;
      f.cause = socketCause(text, std::nullopt);
      return f;
    case E::NetworkSessionFailedError:
    case E::TemporaryNetworkFailureError:
    case E::BackgroundRequestNotAllowedError:
      f.type = T::connectionError;
      f.cause = socketCause(text, ENETUNREACH);
      return f;
    case E::SslHandshakeFailedError: {
      FailureCause tls{FailureCause::Kind::tls, toUtf8(text), "", std::nullopt};
      if (!ex.sslErrors.empty()) {
        f.type = T::badCertificate;
        tls.osMessage = toUtf8(ex.sslErrors.front().errorString());
      } else {
        f.type = T::unknown;
      }
      f.cause = std::move(tls);
      return f;
    }
    case E::RemoteHostClosedError:
    case E::ProxyConnectionClosedError:
      // The exchange was cut short before an answer: neither a refused connection nor a time-out.
      f.type = T::unknown;
      return f;
    default:
      f.type = T::unknown;
      return f;
  }
}

boost::json::value bodyOf(QNetworkReply& reply) {
  const QByteArray bytes = reply.readAll();
  const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  const QString type = reply.header(QNetworkRequest::ContentTypeHeader).toString().toLower();
  if (type.contains(QLatin1String("json"))) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(view, ec);
    if (!ec) return parsed;
  }
  return boost::json::string(view);
}

}  // namespace

std::string answerTooLargeText(std::int64_t limit) {
  return "The answer is larger than " + std::to_string(limit >> 20) + " MiB";
}

PanelHttpClient::PanelHttpClient(QNetworkAccessManager& http, state::Clock& clock, PanelHttpTimeouts timeouts)
    : http_(http), clock_(clock), timeouts_(timeouts) {}

QCoro::Task<std::expected<HttpResponse, HttpFailure>> PanelHttpClient::send(PanelHttpRequest request) {
  auto ex = std::make_shared<Exchange>();
  ex->clock = &clock_;
  ex->limits = timeouts_;
  if (request.cancel && request.cancel->isCancelled()) {
    HttpFailure f{HttpFailureType::cancelled, std::nullopt, std::nullopt, request.cancel->reason()};
    co_return std::unexpected(std::move(f));
  }
  QUrl url(qtText(request.url));
  if (request.query) {
    QUrlQuery q(url);
    for (const auto& entry : *request.query)
      q.addQueryItem(qtText(std::string(entry.key())), qtText(textOf(entry.value())));
    url.setQuery(q);
  }
  QNetworkRequest req(url);
  req.setRawHeader("Accept", "application/json");
  req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  for (const auto& [name, value] : request.headers) req.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  // One request per exchange whose phases the client can tell apart.
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  QByteArray payload;
  if (request.body) payload = QByteArray::fromStdString(boost::json::serialize(*request.body));
  QNetworkReply* reply = request.body || request.method != "GET"
                             ? http_.sendCustomRequest(req, QByteArray::fromStdString(request.method), payload)
                             : http_.get(req);
  ex->reply = reply;
  // Qt's network thread reads ahead of this one: holding its buffer a little past the cap lets the check below
  // still see the cap passed (Qt stops filling a few kilobytes short of this size). It bounds an answer with a
  // length; a chunked one is still buffered ahead of the abort.
  reply->setReadBufferSize(ex->limits.maxAnswerBytes + (1 << 20));
  const std::weak_ptr<Exchange> weak = ex;
  ex->arm(weak, Phase::connect);
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [weak](qint64 sent, qint64) {
    auto me = weak.lock();
    if (me && sent > 0 && me->phase != Phase::receive) me->arm(me, Phase::send);
  });
  QObject::connect(reply, &QNetworkReply::requestSent, reply, [weak] {
    if (auto me = weak.lock()) me->arm(me, Phase::receive);
  });
  const auto receiving = [weak] {
    if (auto me = weak.lock(); me && !me->done) me->arm(me, Phase::receive);
  };
  // Past the cap (by its announced length or by what has come) the exchange ends before the rest is buffered.
  const auto capped = [weak, reply](qint64 received) {
    auto me = weak.lock();
    if (!me || me->done || me->oversize) return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (received <= me->limits.maxAnswerBytes && !(length.isValid() && length.toLongLong() > me->limits.maxAnswerBytes))
      return;
    me->oversize = true;
    reply->abort();
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [receiving, capped] {
    receiving();
    capped(0);
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [receiving, capped](qint64 received, qint64) {
    receiving();
    capped(received);
  });
  // Progress is told at most every 100 ms; every piece that comes is told. Nothing is read before the end, so what
  // is buffered is what has come.
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, capped] { capped(reply->bytesAvailable()); });
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [weak](const QList<QSslError>& errors) {
    if (auto me = weak.lock()) me->sslErrors.assign(errors.begin(), errors.end());
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [weak, reply] {
    auto me = weak.lock();
    reply->deleteLater();
    if (!me || me->done) return;
    if (me->oversize) {
      // Told as the panel's data being unreadable; the size is the message.
      const std::string text = answerTooLargeText(me->limits.maxAnswerBytes);
      me->complete(std::unexpected(HttpFailure{HttpFailureType::unknown, std::nullopt,
                                               FailureCause{FailureCause::Kind::format, text, "", std::nullopt}, text}));
      return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A cancelled or timed-out exchange ends so even when its answer had begun.
    if (!me->cancelled && !me->timedOut && status.isValid() && status.toInt() > 0) {
      HttpResponse answer{status.toInt(), bodyOf(*reply)};
      if (answer.status >= 200 && answer.status <= 299) {
        me->complete(std::move(answer));
      } else {
        me->complete(std::unexpected(HttpFailure{HttpFailureType::badResponse, std::move(answer), std::nullopt,
                                                 "Bad response: " + std::to_string(status.toInt())}));
      }
      return;
    }
    me->complete(std::unexpected(failureOf(*me, *reply)));
  });
  QObject::connect(reply, &QObject::destroyed, [weak] {
    if (auto me = weak.lock())
      me->complete(std::unexpected(
          HttpFailure{HttpFailureType::unknown, std::nullopt, std::nullopt, std::string("The request was dropped")}));
  });
  std::uint64_t cancelId = 0;
  if (request.cancel) {
    cancelId = request.cancel->onCancel([weak, handle = std::weak_ptr<CancelHandle>(request.cancel)] {
      auto me = weak.lock();
      if (!me || me->done) return;
      me->cancelled = true;
      if (auto h = handle.lock()) me->cancelReason = h->reason();
      if (me->reply) me->reply->abort();
    });
  }
  Exchange::Awaiter finished{ex};
  auto result = co_await finished;
  if (request.cancel) request.cancel->forget(cancelId);
  co_return result;
}

}  // namespace tarvolen::account
