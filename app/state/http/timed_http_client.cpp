#include "app/state/http/timed_http_client.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace tarvolen::state {

TimedHttpClient::TimedHttpClient(QObject* parent, HttpTimeouts timeouts)
    : QNetworkAccessManager(parent), timeouts_(timeouts) {}

QNetworkReply* TimedHttpClient::createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) {
  QNetworkRequest timed(request);
  if (!userAgent_.isEmpty() && !timed.hasRawHeader("User-Agent")) timed.setRawHeader("User-Agent", userAgent_);
  QNetworkReply* reply = QNetworkAccessManager::createRequest(op, timed, outgoingData);
  // One silence timer, its limit following the phase: connecting until the first bytes go out or the answer
  // begins, sending while the body goes out, receiving once the answer has begun.
  auto* silence = new QTimer(reply);
  silence->setSingleShot(true);
  QObject::connect(silence, &QTimer::timeout, reply, [reply] {
    if (reply->isRunning()) reply->abort();
  });
  const HttpTimeouts limits = timeouts_;
  silence->start(limits.connect);
  QObject::connect(reply, &QNetworkReply::uploadProgress, silence, [silence, limits](qint64 sent, qint64) {
    if (sent > 0) silence->start(limits.send);
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, silence, [silence, limits] { silence->start(limits.receive); });
  QObject::connect(reply, &QNetworkReply::downloadProgress, silence,
                   [silence, limits](qint64, qint64) { silence->start(limits.receive); });
  QObject::connect(reply, &QNetworkReply::finished, silence, &QTimer::stop);
  return reply;
}

}  // namespace tarvolen::state
