#include "app/core_link/helper_client.h"

#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>

#include <boost/json.hpp>

#include "app/core_link/core_log.h"
#include "app/core_link/one_shot.h"

#ifndef TARVOLEN_HELPER_TOKEN
#error "TARVOLEN_HELPER_TOKEN is set by the build"
#endif

namespace tarvolen::corelink {

QByteArray helperAccessToken() {
  const QString setting = QSettings().value(QStringLiteral("helper/accessToken")).toString();
  if (!setting.isEmpty()) return setting.toUtf8();
  return QByteArrayLiteral(TARVOLEN_HELPER_TOKEN);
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
    : accessToken_(std::move(accessToken)), port_(port), http_(std::make_unique<QNetworkAccessManager>()) {
  // Always straight to the loopback address, whatever proxy the system or the application sets.
  http_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  http_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HelperClient::~HelperClient() { *alive_ = false; }

void HelperClient::setLastError(QString text) {
  logCore(text, models::LogLevel::warning);
  lastError_ = std::move(text);
}

namespace {

const char* transportFailureKind(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError: return "connectionError";
    case QNetworkReply::TimeoutError: return "connectionTimeout";
    default: return "unknown";
  }
}

}  // namespace

QCoro::Task<std::optional<QString>> HelperClient::request(QString path, std::optional<QByteArray> body) {
  lastError_.reset();
  QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path)));
  req.setRawHeader(kHelperTokenHeader, accessToken_());
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  const auto limit = path == QStringLiteral("/start") ? startReceiveTimeout : receiveTimeout;
  if (body) req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = http_->post(req, body.value_or(QByteArray()));
  auto finished = Signal::make();
  QObject::connect(reply, &QNetworkReply::finished, reply, [finished] { finished->complete({}); });
  // One limit per phase: the connection, the sending of the body, then the wait for the answer. The timer names
  // the phase it ended.
  enum class Phase { connecting, sending, receiving };
  auto phase = std::make_shared<Phase>(Phase::connecting);
  auto expired = std::make_shared<const char*>(nullptr);
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, reply, [reply, phase, expired] {
    *expired = *phase == Phase::connecting ? "connectionTimeout"
               : *phase == Phase::sending  ? "sendTimeout"
                                           : "receiveTimeout";
    reply->abort();
  });
  const auto send = sendTimeout;
  QObject::connect(reply, &QNetworkReply::uploadProgress, timer, [send, timer, phase](qint64 sent, qint64) {
    if (*phase != Phase::connecting || sent <= 0) return;
    *phase = Phase::sending;
    timer->start(send);
  });
  QObject::connect(reply, &QNetworkReply::requestSent, timer, [timer, phase, limit] {
    *phase = Phase::receiving;
    timer->start(limit);
  });
  timer->start(connectTimeout);
  std::weak_ptr<bool> alive = alive_;
  co_await finished->wait();
  reply->deleteLater();
  if (alive.expired()) co_return std::nullopt;  // the manager went first and aborted the request
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) {
    if (status.toInt() == 200) co_return QString::fromUtf8(reply->readAll());
    setLastError(QStringLiteral("Windows helper ") + path + QStringLiteral(" failed: HTTP ") +
                 QString::number(status.toInt()));
    co_return std::nullopt;
  }
  setLastError(QStringLiteral("Windows helper ") + path + QStringLiteral(" failed: ") +
               QString::fromLatin1(*expired ? *expired : transportFailureKind(reply->error())));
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
