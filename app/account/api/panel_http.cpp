/*
 * Carries a panel request from a PanelHttpRequest to an answer or an HttpFailure over a socket
 * opened for it. send() checks the request, fills an Exchange, opens it and suspends; socket
 * signals and clock timers then move the exchange from connecting through sending to receiving.
 * Received pieces go to an HttpAnswerReader, and a finished answer either ends the exchange or, on
 * a redirect, opens the next socket within the same Exchange. Success, time-out, socket error and
 * cancellation meet in complete(), which settles the result once and resumes the coroutine. Signal
 * handlers hold the exchange weakly, while the suspended send() owns it.
 */
#include "app/account/api/panel_http.h"

#include <cerrno>
#include <coroutine>

#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/account/api/http_answer_reader.h"
#include "app/account/api/panel_json.h"
#include "app/state/utils/clock.h"

namespace tarvolen::account {

// The listeners are moved out before they run, because a listener can end its request and the
// resumed send() then calls forget() on this same handle; erasing from the map being walked would
// break the loop. The flag is set first, so a nested cancel() returns at once and the first reason
// stays.
void CancelHandle::cancel(std::string reason) {
  if (cancelled_) return;
  cancelled_ = true;
  reason_ = std::move(reason);
  auto fns = std::move(listeners_);
  listeners_.clear();
  for (auto& [id, fn] : fns) fn();
}

// Ids start at 1, so the 0 returned for an already cancelled handle matches no listener and
// forget(0) removes nothing.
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

// What the socket holds of an answer beyond what the reader has: one read. Qt's socket buffer keeps a block of
// up to 16 KiB between reads and frees a larger one after each, so a larger piece costs an allocation per read.
constexpr qint64 kReadPiece = 16 << 10;
// Redirects followed, as the shared client followed them.
constexpr int kMaxRedirects = 50;

std::string toUtf8(const QString& s) { return s.toStdString(); }

HttpFailureType timeoutOf(Phase p) {
  return p == Phase::connect ? HttpFailureType::connectTimeout
         : p == Phase::send  ? HttpFailureType::sendTimeout
                             : HttpFailureType::receiveTimeout;
}

HttpFailure failureWith(HttpFailureType type, std::string message, std::optional<FailureCause> cause = std::nullopt) {
  return HttpFailure{type, std::nullopt, std::move(cause), std::move(message)};
}

// The text serves as both message and cause; the cause's kind is what tells this failure from
// others of type unknown.
HttpFailure formatFailure(const std::string& text) {
  return failureWith(HttpFailureType::unknown, text, FailureCause{FailureCause::Kind::format, text, "", std::nullopt});
}

// "en-US,*" and the like, from the system's locale, as the shared client sent it.
QByteArray acceptLanguage() {
  QString locale = QLocale::system().name();
  if (locale == QLatin1String("C")) locale = QStringLiteral("en");
  locale.replace(u'_', u'-');
  // A system name of "en_US" ends as "en-US,*" and "C" as "en,*", while "en_GB" becomes
  // "en-GB,en,*" and "de_DE" becomes "de-DE,en,*".
  const bool englishOnly = locale == QLatin1String("en-US") ||
                           (locale.startsWith(QLatin1String("en")) && !locale.startsWith(QLatin1String("en-")));
  return (locale + (englishOnly ? QStringLiteral(",*") : QStringLiteral(",en,*"))).toLatin1();
}

// The proxy the application's client would take for this address: its own chooser, its fixed proxy, else the
// application's default, which the socket asks for itself.
std::optional<QNetworkProxy> proxyFor(QNetworkAccessManager& http, const QUrl& url) {
  const QNetworkProxyQuery query(url);
  QList<QNetworkProxy> choices;
  if (QNetworkProxyFactory* factory = http.proxyFactory()) {
    choices = factory->queryProxy(query);
  } else if (http.proxy().type() != QNetworkProxy::DefaultProxy) {
    choices = {http.proxy()};
  } else {
    return std::nullopt;
  }
  // The first choice a TCP socket can use wins; other types, such as an FTP caching proxy, are
  // passed over.
  for (QNetworkProxy p : choices) {
    switch (p.type()) {
      case QNetworkProxy::NoProxy:
      case QNetworkProxy::HttpProxy:
      case QNetworkProxy::Socks5Proxy:
        return p;
      case QNetworkProxy::HttpCachingProxy:
        // A socket reaches the same proxy through a tunnel.
        p.setType(QNetworkProxy::HttpProxy);
        return p;
      default:
        break;
    }
  }
  // A list without a usable entry means a direct connection. This differs from the nullopt above,
  // which leaves the socket on the application's default proxy.
  return QNetworkProxy(QNetworkProxy::NoProxy);
}

// Any content type containing "json" counts, so "application/problem+json" is parsed too. A body
// that does not parse is no failure here: it goes on as a JSON string, and decodePanelBody reports
// the error when it parses that string again.
boost::json::value bodyOf(const HttpAnswerReader& answer, const std::string& body) {
  const std::string type = QString::fromStdString(answer.header("content-type").value_or("")).toLower().toStdString();
  if (type.find("json") != std::string::npos) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(body, ec);
    if (!ec) return parsed;
  }
  return boost::json::string(body);
}

// One request in flight, on a socket of its own (the application's thread reads it, a piece at a time, so an
// answer is never buffered past the cap); lives until both the socket and the awaiting coroutine are done with it.
struct Exchange : std::enable_shared_from_this<Exchange> {
  state::Clock* clock = nullptr;
  QNetworkAccessManager* http = nullptr;
  std::shared_ptr<std::string> spareBody;
  PanelHttpTimeouts limits;
  std::string method;
  QUrl url;
  QByteArray payload;
  std::vector<std::pair<QByteArray, QByteArray>> headers;  // the caller's, sent as given
  int redirectsLeft = kMaxRedirects;

  QPointer<QTcpSocket> socket;
  std::optional<HttpAnswerReader> answer;
  std::unique_ptr<char[]> piece;
  // Filled by the sslErrors signal, which comes before the handshake error; socketError() uses it
  // to tell a bad certificate from another TLS failure.
  std::vector<QSslError> sslErrors;
  Phase phase = Phase::connect;
  state::Clock::TimerId timer = 0;
  bool done = false;
  // A placeholder until complete() replaces it; it means nothing while done is false.
  std::expected<HttpResponse, HttpFailure> result = std::unexpected(HttpFailure{});
  std::coroutine_handle<> waiter;

  // A coroutine destroyed while suspended releases the exchange without complete(), so the socket
  // has to be closed here as well.
  ~Exchange() { dropSocket(); }

  // Gives a body's buffer back for the next request; the larger one is kept.
  void keepBuffer(std::string buffer) {
    // A spare of 1 MiB gives way to a returned buffer of 8 MiB, and a smaller buffer is simply
    // freed. Clearing drops the text but keeps the capacity, which is what the next request
    // reuses.
    if (spareBody && buffer.capacity() > spareBody->capacity()) {
      buffer.clear();
      *spareBody = std::move(buffer);
    }
  }

  std::chrono::milliseconds limitOf(Phase p) const {
    return p == Phase::connect ? limits.connect : p == Phase::send ? limits.send : limits.receive;
  }
  // Replaces the running timer, so one limit at most is counting, and calling it again for the
  // same phase starts that limit afresh. The callback holds a weak pointer: a pending timer does
  // not keep a finished exchange alive.
  void arm(Phase p) {
    phase = p;
    clock->cancelTimer(timer);
    timer = clock->startTimer(limitOf(p), [self = weak_from_this()] {
      auto me = self.lock();
      if (!me || me->done) return;
      // This timer has fired, so its id is cleared before complete() would cancel it.
      me->timer = 0;
      me->fail(failureWith(timeoutOf(me->phase), "Operation timed out"));
    });
  }
  // The first outcome wins and later calls return at once. The result is stored before the resume,
  // because the resumed coroutine reads it immediately.
  void complete(std::expected<HttpResponse, HttpFailure> r) {
    if (done) return;
    done = true;
    clock->cancelTimer(timer);
    timer = 0;
    dropSocket();
    if (answer) keepBuffer(answer->takeStorage());
    answer.reset();
    result = std::move(r);
    // Resuming runs the rest of send() inside this call and can release the coroutine's reference,
    // so nothing may follow it. The handler that led here still holds a strong pointer. With no
    // waiter yet, the result simply stays until await_ready() sees done.
    if (waiter) std::exchange(waiter, {}).resume();
  }
  void fail(HttpFailure f) { complete(std::unexpected(std::move(f))); }

  // The order matters: the member is cleared first so that a nested call finds nothing, and the
  // signals are disconnected before abort() so that closing is not reported as an error. Deletion
  // is deferred because this often runs inside one of the socket's own signals.
  void dropSocket() {
    if (!socket) return;
    QTcpSocket* s = socket;
    socket = nullptr;
    s->disconnect();
    s->abort();
    s->deleteLater();
  }

  void open() {
    // A redirect goes on with the previous hop's buffer; a first hop takes the shared spare and
    // leaves an empty string, so a second request running meanwhile starts with a buffer of its
    // own.
    std::string storage = answer ? answer->takeStorage() : std::exchange(*spareBody, std::string());
    answer.emplace(limits.maxAnswerBytes, method == "HEAD", std::move(storage));
    sslErrors.clear();
    if (!piece) piece = std::make_unique<char[]>(kReadPiece);
    const bool tls = url.scheme() == QLatin1String("https");
    // The application's client is the parent, so destroying it destroys the socket, which the
    // destroyed handler below turns into a failure.
    QTcpSocket* s = tls ? new QSslSocket(http) : new QTcpSocket(http);
    socket = s;
    // The socket itself stops taking bytes from the system once it holds one piece: nothing reads ahead of us.
    s->setReadBufferSize(kReadPiece);
    if (auto proxy = proxyFor(*http, url)) s->setProxy(*proxy);
    const auto weak = weak_from_this();
    // Wraps a handler so that it runs only while the exchange exists and is unfinished. The locked
    // pointer keeps the exchange alive until the handler returns, even when the handler completes
    // it.
    const auto with = [weak](auto fn) {
      return [weak, fn](auto&&... args) {
        if (auto me = weak.lock(); me && !me->done) fn(*me, args...);
      };
    };
    QObject::connect(s, &QAbstractSocket::readyRead, s, with([](Exchange& me) { me.read(); }));
    // Once the whole request has left the socket's buffer, the receive limit takes over. The phase
    // check keeps a late signal from restarting a limit that read() has already armed for an early
    // answer.
    QObject::connect(s, &QAbstractSocket::bytesWritten, s, with([](Exchange& me, qint64) {
      if (me.socket && me.socket->bytesToWrite() == 0 && me.phase == Phase::send) me.arm(Phase::receive);
    }));
    QObject::connect(s, &QAbstractSocket::errorOccurred, s,
                     with([](Exchange& me, QAbstractSocket::SocketError e) { me.socketError(e); }));
    // Qt clears QPointers before it emits destroyed, so dropSocket() finds no socket here and
    // leaves the dying one alone.
    QObject::connect(s, &QObject::destroyed, with([](Exchange& me, QObject*) {
      // The application's client went, and its sockets with it.
      me.fail(failureWith(HttpFailureType::unknown, "The request was dropped"));
    }));
    const quint16 port = static_cast<quint16>(url.port(tls ? 443 : 80));
    // For https this limit also covers the TLS handshake, since sendRequest() waits for the
    // encrypted signal rather than for connected.
    arm(Phase::connect);
    if (tls) {
      auto* ssl = static_cast<QSslSocket*>(s);
      // The errors are recorded, not ignored, so the handshake still fails and socketError()
      // reports the first of them.
      QObject::connect(ssl, &QSslSocket::sslErrors, ssl, with([](Exchange& me, const QList<QSslError>& errors) {
        me.sslErrors.assign(errors.begin(), errors.end());
      }));
      QObject::connect(ssl, &QSslSocket::encrypted, ssl, with([](Exchange& me) { me.sendRequest(); }));
      ssl->connectToHostEncrypted(url.host(), port);
    } else {
      QObject::connect(s, &QAbstractSocket::connected, s, with([](Exchange& me) { me.sendRequest(); }));
      s->connectToHost(url.host(), port);
    }
  }

  QByteArray requestBytes() const {
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty()) target = "/";
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // A colon in the host means an IPv6 literal, which needs brackets to keep its own colons apart
    // from the port's.
    if (host.contains(':')) host = '[' + host + ']';
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    // The port is named only when it is not the scheme's own: 8443 is appended for https, 443 is
    // not.
    if (url.port(defaultPort) != defaultPort) host += ':' + QByteArray::number(url.port());
    std::vector<std::pair<QByteArray, QByteArray>> fields = {{"Host", host},
                                                             {"Accept", "application/json"},
                                                             {"Content-Type", "application/json"}};
    // Keeps one field per name, compared without case. With replace false the value already there
    // stays, which lets the caller's headers win over the defaults set after them.
    const auto set = [&fields](const QByteArray& name, const QByteArray& value, bool replace) {
      for (auto& [n, v] : fields)
        if (n.compare(name, Qt::CaseInsensitive) == 0) {
          if (replace) v = value;
          return;
        }
      fields.emplace_back(name, value);
    };
    for (const auto& [name, value] : headers) set(name, value, true);
    if (QNetworkCookieJar* jar = http->cookieJar()) {
      QByteArray cookies;
      for (const QNetworkCookie& c : jar->cookiesForUrl(url)) {
        if (!cookies.isEmpty()) cookies += "; ";
        cookies += c.toRawForm(QNetworkCookie::NameAndValueOnly);
      }
      // A Cookie header given by the caller replaces the jar's cookies as a whole; the two are not
      // merged.
      if (!cookies.isEmpty()) set("Cookie", cookies, false);
    }
    set("User-Agent", "Mozilla/5.0", false);
    set("Accept-Language", acceptLanguage(), false);
    set("Accept-Encoding", "gzip, deflate", false);
    // One answer per connection: its end is the exchange's end.
    set("Connection", "close", true);
    // A POST without a body still announces a length of 0, while a GET without one sends no
    // length.
    if (!payload.isEmpty() || (method != "GET" && method != "HEAD"))
      set("Content-Length", QByteArray::number(payload.size()), true);
    QByteArray out = QByteArray::fromStdString(method) + ' ' + target + " HTTP/1.1\r\n";
    for (const auto& [n, v] : fields) out += n + ": " + v + "\r\n";
    out += "\r\n";
    out += payload;
    return out;
  }

  void sendRequest() {
    // The phase must be send before the write, because the bytesWritten handler ignores other
    // phases and would not start the receive limit.
    arm(Phase::send);
    socket->write(requestBytes());
  }

  void read() {
    // Drains the socket, since its buffer holds one piece at most and must be emptied before more
    // can come in. After a failed or finished answer the loop is left at once: the socket and the
    // reader it was using are gone or replaced by then.
    while (socket && !done && socket->bytesAvailable() > 0) {
      const qint64 n = socket->read(piece.get(), kReadPiece);
      if (n <= 0) break;
      // Each piece that comes is news: the receive limit counts silence.
      arm(Phase::receive);
      const auto state = answer->feed(std::string_view(piece.get(), static_cast<std::size_t>(n)));
      if (state == HttpAnswerReader::State::failed) return answerFailed();
      if (state == HttpAnswerReader::State::done) return answered();
    }
  }

  void socketError(QAbstractSocket::SocketError error) {
    using E = QAbstractSocket::SocketError;
    using T = HttpFailureType;
    if (error == E::RemoteHostClosedError || error == E::ProxyConnectionClosedError) {
      // What came before the close is read first: it may be the whole of a close-delimited answer.
      read();
      if (done) return;
      const auto state = answer->finish();
      if (state == HttpAnswerReader::State::done) return answered();
      if (answer->failure() == HttpAnswerReader::Failure::tooLarge) return answerFailed();
      // The exchange was cut short before an answer: neither a refused connection nor a time-out.
      return fail(failureWith(T::unknown, toUtf8(socket->errorString())));
    }
    // Copied now, because fail() drops the socket the text comes from.
    const QString text = socket->errorString();
    const auto socketCause = [&text](std::optional<int> code) {
      return FailureCause{FailureCause::Kind::socket, toUtf8(text), "", code};
    };
    // Qt reports a category, not the system's error number, so a fixed errno value stands in for
    // refused and network errors. A failed name lookup has no such number and carries none.
    switch (error) {
      case E::ConnectionRefusedError:
      case E::ProxyConnectionRefusedError:
        return fail(failureWith(T::connectionError, toUtf8(text), socketCause(ECONNREFUSED)));
      case E::HostNotFoundError:
      case E::ProxyNotFoundError:
        return fail(failureWith(T::connectionError, toUtf8(text), socketCause(std::nullopt)));
      case E::NetworkError:
        return fail(failureWith(T::connectionError, toUtf8(text), socketCause(ENETUNREACH)));
      case E::SocketTimeoutError:
        // A time-out noticed by the socket is reported like one from the clock, by the phase it
        // happened in.
        return fail(failureWith(timeoutOf(phase), toUtf8(text)));
      case E::SslHandshakeFailedError: {
        FailureCause tls{FailureCause::Kind::tls, toUtf8(text), "", std::nullopt};
        // Without recorded certificate errors the handshake failed for another reason, so the type
        // stays unknown and the tls cause alone marks it.
        if (sslErrors.empty()) return fail(failureWith(T::unknown, toUtf8(text), std::move(tls)));
        tls.osMessage = toUtf8(sslErrors.front().errorString());
        return fail(failureWith(T::badCertificate, toUtf8(text), std::move(tls)));
      }
      default:
        return fail(failureWith(T::unknown, toUtf8(text)));
    }
  }

  void answerFailed() {
    if (answer->failure() == HttpAnswerReader::Failure::tooLarge) {
      // Told as the panel's data being unreadable; the size is the message.
      return fail(formatFailure(answerTooLargeText(limits.maxAnswerBytes)));
    }
    fail(formatFailure(answer->failureText()));
  }

  void answered() {
    const int status = answer->status();
    // Cookies are stored before the status is looked at, so those set by a redirect or an error
    // answer are kept, and the next hop's request can already send them.
    if (QNetworkCookieJar* jar = http->cookieJar()) {
      for (const std::string& line : answer->headerValues("set-cookie"))
        jar->setCookiesFromUrl(QNetworkCookie::parseCookies(QByteArray::fromStdString(line)), url);
    }
    const auto location = answer->header("location");
    // A redirect status without a Location header falls through and ends as a bad response.
    if (location && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308))
      return redirect(*location, status);
    HttpResponse response{status, bodyOf(*answer, answer->body())};
    if (status >= 200 && status <= 299) return complete(std::move(response));
    // The decoded body travels with the failure, so the panel's own error message can still be
    // read from it.
    fail(HttpFailure{HttpFailureType::badResponse, std::move(response), std::nullopt,
                     "Bad response: " + std::to_string(status)});
  }

  // Followed as the shared client did: never from https to http, at most 50 times; 303, and 301 or 302 after a
  // POST, go on as a GET without the body.
  void redirect(const std::string& location, int status) {
    const QUrl next = url.resolved(QUrl(QString::fromStdString(location)));
    if (next.scheme() != QLatin1String("http") && next.scheme() != QLatin1String("https"))
      return fail(failureWith(HttpFailureType::unknown, "Unsupported redirect"));
    if (url.scheme() == QLatin1String("https") && next.scheme() == QLatin1String("http"))
      return fail(failureWith(HttpFailureType::unknown, "Insecure redirect"));
    // The count starts at 50, so the fiftieth redirect is still followed and the next one fails.
    if (redirectsLeft-- <= 0) return fail(failureWith(HttpFailureType::unknown, "Too many redirects"));
    // 307 and 308 keep the method and the body, as do 301 and 302 for methods other than POST. The
    // change comes before open(), which tells the reader whether to expect a HEAD answer.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      payload.clear();
    }
    // Credentials stay with the host they were given for.
    if (next.host() != url.host() || next.port() != url.port() || next.scheme() != url.scheme())
      std::erase_if(headers, [](const auto& h) { return h.first.compare("Authorization", Qt::CaseInsensitive) == 0; });
    dropSocket();
    url = next;
    open();
  }

  struct Awaiter {
    std::shared_ptr<Exchange> ex;
    // An exchange that ended before the await, for example through a cancellation during
    // registration, is not suspended, as nothing would resume it.
    bool await_ready() const noexcept { return ex->done; }
    void await_suspend(std::coroutine_handle<> h) { ex->waiter = h; }
    // Moves the result out, so it can be awaited once.
    std::expected<HttpResponse, HttpFailure> await_resume() const { return std::move(ex->result); }
  };
};

}  // namespace

std::string answerTooLargeText(std::int64_t limit) {
  // The shift drops the remainder: 8388608 bytes reads as "8 MiB", and a limit under 1048576 as "0
  // MiB".
  return "The answer is larger than " + std::to_string(limit >> 20) + " MiB";
}

PanelHttpClient::PanelHttpClient(QNetworkAccessManager& http, state::Clock& clock, PanelHttpTimeouts timeouts)
    : http_(http), clock_(clock), timeouts_(timeouts) {
  // The flag is captured as a shared pointer, not through this client, so the handler touches no
  // member.
  httpGone_ = QObject::connect(&http_, &QObject::destroyed, [alive = httpAlive_] { *alive = false; });
}

PanelHttpClient::~PanelHttpClient() { QObject::disconnect(httpGone_); }

QCoro::Task<std::expected<HttpResponse, HttpFailure>> PanelHttpClient::send(PanelHttpRequest request) {
  if (request.cancel && request.cancel->isCancelled()) {
    HttpFailure f{HttpFailureType::cancelled, std::nullopt, std::nullopt, request.cancel->reason()};
    co_return std::unexpected(std::move(f));
  }
  // Checked before http_ is used at all, since the reference may already point to a destroyed
  // client.
  if (!*httpAlive_) co_return std::unexpected(failureWith(HttpFailureType::unknown, "The request was dropped"));
  auto ex = std::make_shared<Exchange>();
  ex->clock = &clock_;
  ex->http = &http_;
  ex->spareBody = spareBody_;
  ex->limits = timeouts_;
  ex->method = request.method;
  ex->url = QUrl(qtText(request.url));
  if (request.query) {
    // Starts from the query already in the address, so the request's entries are added to it.
    // Values go through textOf: null becomes an empty value and true becomes "true".
    QUrlQuery q(ex->url);
    for (const auto& entry : *request.query)
      q.addQueryItem(qtText(std::string(entry.key())), qtText(textOf(entry.value())));
    ex->url.setQuery(q);
  }
  if (request.body) ex->payload = QByteArray::fromStdString(boost::json::serialize(*request.body));
  for (const auto& [name, value] : request.headers)
    ex->headers.emplace_back(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  if (!ex->url.isValid() || ex->url.host().isEmpty() ||
      (ex->url.scheme() != QLatin1String("http") && ex->url.scheme() != QLatin1String("https"))) {
    co_return std::unexpected(failureWith(HttpFailureType::unknown, "Protocol \"" + toUtf8(ex->url.scheme()) +
                                                                         "\" is unknown"));
  }
  ex->open();
  std::uint64_t cancelId = 0;
  if (request.cancel) {
    // Both captures are weak. The listener is stored inside the handle, so a strong handle would
    // own itself, and a strong exchange would outlive its request.
    cancelId = request.cancel->onCancel([weak = std::weak_ptr<Exchange>(ex),
                                         handle = std::weak_ptr<CancelHandle>(request.cancel)] {
      auto me = weak.lock();
      if (!me || me->done) return;
      auto h = handle.lock();
      me->fail(HttpFailure{HttpFailureType::cancelled, std::nullopt, std::nullopt, h ? h->reason() : std::string()});
    });
  }
  Exchange::Awaiter finished{ex};
  auto result = co_await finished;
  // A handle can be shared by several requests, so a finished one takes its listener away. After a
  // cancellation there is nothing left to erase.
  if (request.cancel) request.cancel->forget(cancelId);
  co_return result;
}

}  // namespace tarvolen::account
