#include "app/core_link/helper_client.h"

#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSettings>
#include <QTcpSocket>

#include <boost/json.hpp>

#include "app/core_link/core_log.h"
#include "app/state/utils/one_shot.h"

namespace tarvolen::corelink {

QByteArray helperAccessToken() {
  const QString setting = QSettings().value(QStringLiteral("helper/accessToken")).toString();
  if (!setting.isEmpty()) return setting.toUtf8();
  // Made by the helper's installation beside both programs, readable by the users it is installed for.
  QFile file(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("helper-token")));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.read(256).trimmed();
}

QString helperExecutablePath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(service::kHelperServiceName));
}

service::WindowsHelperServiceStatus queryHelperStatus(service::ServiceQuery& query, const QString& expectedPath) {
  auto config = query.queryHelperServiceConfig();
  if (!config) {
    logCore(QStringLiteral("Windows helper query failed: ") + config.error().message + QStringLiteral(" (") +
                QString::number(config.error().code) + u')',
            models::LogLevel::error);
    return service::WindowsHelperServiceStatus::none;
  }
  return service::classifyHelperService(*config, expectedPath);
}

QCoro::Task<service::WindowsHelperServiceStatus> queryHelperStatusOffThread(service::ServiceQuery& query,
                                                                           QString expectedPath) {
  auto work = QtConcurrent::run([&query, expectedPath] { return queryHelperStatus(query, expectedPath); });
  co_return co_await work;
}

HelperClient::HelperClient(std::function<QByteArray()> accessToken, quint16 port)
    : accessToken_(std::move(accessToken)), port_(port), sockets_(std::make_unique<QObject>()) {}

HelperClient::~HelperClient() { *alive_ = false; }

void HelperClient::setLastError(QString text) {
  logCore(text, models::LogLevel::warning);
  lastError_ = std::move(text);
}

namespace {

const char* transportFailureKind(QAbstractSocket::SocketError error) {
  switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::UnknownSocketError: return "connectionError";
    case QAbstractSocket::SocketTimeoutError: return "connectionTimeout";
    default: return "unknown";
  }
}

// The answer of a one-request HTTP/1.1 exchange, read as it arrives.
struct HelperAnswer {
  QByteArray buffer;
  std::optional<int> status;
  std::optional<qsizetype> length;  // of the body; none: up to the close
  qsizetype bodyStart = 0;

  // The head is read once it is whole; false for a head that is not HTTP.
  bool readHead() {
    if (status) return true;
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return true;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.front().trimmed().split(' ');
    bool ok = false;
    const int code = statusLine.size() >= 2 && statusLine[0].startsWith("HTTP/1.") ? statusLine[1].toInt(&ok) : 0;
    if (!ok) return false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon < 0 || lines[i].left(colon).trimmed().toLower() != "content-length") continue;
      const qsizetype n = lines[i].mid(colon + 1).trimmed().toLongLong(&ok);
      if (!ok || n < 0) return false;
      length = n;
    }
    status = code;
    bodyStart = end + 4;
    return true;
  }
  bool complete() const { return status && length && buffer.size() - bodyStart >= *length; }
  QByteArray body() const { return length ? buffer.mid(bodyStart, *length) : buffer.mid(bodyStart); }
};

}  // namespace

QCoro::Task<std::optional<QString>> HelperClient::request(QString path, std::optional<QByteArray> body) {
  lastError_.reset();
  const QByteArray content = body.value_or(QByteArray());
  QByteArray head = "POST " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port_) +
                    "\r\n" + kHelperTokenHeader + ": " + accessToken_() + "\r\nContent-Length: " +
                    QByteArray::number(content.size()) + "\r\nConnection: close\r\n";
  if (body) head += "Content-Type: application/json\r\n";
  const QByteArray message = head + "\r\n" + content;
  const auto limit = path == QStringLiteral("/start") ? startReceiveTimeout : receiveTimeout;

  // A socket of its own per request, owned by the client so that its end ends the wait. Always straight to the
  // loopback address, whatever proxy the system or the application sets.
  auto* socket = new QTcpSocket(sockets_.get());
  socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  auto finished = state::Signal::make();
  auto answer = std::make_shared<HelperAnswer>();
  auto failure = std::make_shared<const char*>(nullptr);
  auto end = [finished, failure](const char* kind) {
    if (finished->isCompleted()) return;
    *failure = kind;
    finished->complete({});
  };
  QObject::connect(socket, &QObject::destroyed, [finished] { finished->complete({}); });

  // One limit per phase: the connection, the sending of the request, then the wait for the answer. The phase is
  // read off the socket itself when a limit ends, so an event that is late to be delivered (a loaded machine)
  // never makes a finished phase look unfinished.
  enum class Phase { connecting, sending, receiving };
  auto phase = std::make_shared<Phase>(Phase::connecting);
  auto* timer = new QTimer(socket);
  timer->setSingleShot(true);
  const auto send = sendTimeout;
  auto advance = [socket, timer, phase, send, limit] {
    if (*phase == Phase::connecting) {
      if (socket->state() != QAbstractSocket::ConnectedState) return;
      *phase = Phase::sending;
      timer->start(send);
    }
    if (*phase == Phase::sending && socket->bytesToWrite() == 0) {
      *phase = Phase::receiving;
      timer->start(limit);
    }
  };
  QObject::connect(socket, &QAbstractSocket::connected, timer, advance);
  QObject::connect(socket, &QIODevice::bytesWritten, timer, advance);
  QObject::connect(timer, &QTimer::timeout, socket, [socket, phase, advance, end] {
    // Let the socket catch up on what the system has already done before naming the phase that ran out.
    if (*phase == Phase::connecting) socket->waitForConnected(0);
    if (*phase != Phase::receiving && socket->state() == QAbstractSocket::ConnectedState) socket->flush();
    const Phase before = *phase;
    advance();
    if (*phase != before) return;  // the next phase's limit runs now
    end(*phase == Phase::connecting ? "connectionTimeout"
        : *phase == Phase::sending  ? "sendTimeout"
                                    : "receiveTimeout");
  });
  QObject::connect(socket, &QIODevice::readyRead, socket, [socket, answer, end] {
    answer->buffer += socket->readAll();
    if (!answer->readHead()) return end("unknown");
    if (answer->complete()) end(nullptr);
  });
  QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [socket, answer, end](QAbstractSocket::SocketError e) {
    answer->buffer += socket->readAll();
    if (!answer->readHead()) return end("unknown");
    // The close ends a body without a length.
    if (e == QAbstractSocket::RemoteHostClosedError && answer->status && !answer->length) return end(nullptr);
    if (answer->complete()) return end(nullptr);
    end(transportFailureKind(e));
  });
  timer->start(connectTimeout);
  socket->connectToHost(QHostAddress::LocalHost, port_);
  socket->write(message);

  std::weak_ptr<bool> alive = alive_;
  co_await finished->wait();
  if (alive.expired()) co_return std::nullopt;  // the client went first and closed the socket
  socket->abort();
  socket->deleteLater();
  if (!*failure && answer->status) {
    if (*answer->status == 200) co_return QString::fromUtf8(answer->body());
    setLastError(QStringLiteral("Windows helper ") + path + QStringLiteral(" failed: HTTP ") +
                 QString::number(*answer->status));
    co_return std::nullopt;
  }
  setLastError(QStringLiteral("Windows helper ") + path + QStringLiteral(" failed: ") +
               QString::fromLatin1(*failure ? *failure : "unknown"));
  co_return std::nullopt;
}

QCoro::Task<bool> HelperClient::startCore(QString corePath, QString argument) {
  boost::json::object o;
  o["path"] = corePath.toStdString();
  o["arg"] = argument.toStdString();
  std::weak_ptr<bool> alive = alive_;
  auto reply = co_await request(QStringLiteral("/start"), QByteArray::fromStdString(boost::json::serialize(o)));
  if (!reply || alive.expired()) co_return false;
  if (!reply->isEmpty()) {
    setLastError(QStringLiteral("Windows helper /start failed: ") + *reply);
    co_return false;
  }
  co_return true;
}

QCoro::Task<bool> HelperClient::stopCore() {
  std::weak_ptr<bool> alive = alive_;
  auto reply = co_await request(QStringLiteral("/stop"));
  if (!reply || alive.expired()) co_return false;
  if (!reply->isEmpty()) {
    setLastError(QStringLiteral("Windows helper /stop failed: ") + *reply);
    co_return false;
  }
  co_return true;
}

}  // namespace tarvolen::corelink
