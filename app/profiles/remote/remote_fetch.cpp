/*
 * Runs a request on the caller's client and folds the reply's signals into a single awaited
 * result. The two signal handlers fill a shared FetchedBytes, and the finished handler wakes the
 * coroutine, which returns a copy of it.
 */
#include "app/profiles/remote/remote_fetch.h"

#include <memory>
#include <variant>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "app/state/utils/one_shot.h"

namespace tarvolen::profiles {

QCoro::Task<FetchedBytes> fetchBytes(QNetworkAccessManager& client, QNetworkRequest request,
                                     std::optional<QByteArray> postBody, std::size_t bodyLimit) {
  QNetworkReply* reply = postBody ? client.post(request, *postBody) : client.get(request);
  auto done = state::OneShot<std::monostate>::make();
  auto out = std::make_shared<FetchedBytes>();
  const auto limit = static_cast<qint64>(bodyLimit);
  // Nothing this large is read: the rest is not downloaded.
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, out, limit](qint64 received, qint64) {
    if (received <= limit || out->oversize) return;
    // Set before abort(), because abort() emits finished and that handler must already see the
    // flag in order to skip the body.
    out->oversize = true;
    reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, out, done] {
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Status 0 means no HTTP response came. A 404 keeps its status and leaves error empty, so
    // callers have to test both.
    out->status = status.isValid() ? status.toInt() : 0;
    out->finalUrl = reply->url();
    if (!out->oversize) out->body = reply->readAll();
    if (!status.isValid() || out->oversize) out->error = reply->errorString();
    done->complete({});
  });
  co_await done->wait();
  co_return *out;
}

}  // namespace tarvolen::profiles
