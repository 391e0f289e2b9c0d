/*
 * Hands out an address's file as a stream: subscribe gives the stored copy synchronously and ends
 * there while it is fresh, otherwise download fetches a new one, which is on disk before it is
 * delivered. The shared State links the two: the subscription owns it, while the reply handlers
 * hold it only weakly and check that its reply is still theirs before they touch it. A stale copy
 * has already been delivered when the download after it fails, so such a stream ends with the old
 * file.
 */
#include "app/ui_kit/icons/icon_file_cache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>

#include "app/state/utils/clock.h"
#include "app/ui_kit/icons/icon_decode.h"

namespace tarvolen::ui_kit {

struct IconFileCache::Subscription::State {
  QString url;
  OnResult onResult;
  OnEnd onEnd;
  bool active = true;
  QPointer<QNetworkReply> reply;
  QByteArray body;

  void deliver(const IconCacheResult& r) {
    if (active && onResult) onResult(r);
  }
  void end() {
    if (!active) return;
    active = false;
    // Moved to a local first, so a callback that drops the subscription does not destroy the
    // function while it runs.
    OnEnd done = std::move(onEnd);
    onResult = nullptr;
    if (done) done();
  }
};

void IconFileCache::Subscription::cancel() {
  if (!state_) return;
  auto state = std::move(state_);
  state->active = false;
  state->onResult = nullptr;
  state->onEnd = nullptr;
  if (state->reply) {
    QNetworkReply* reply = state->reply;
    // Cleared before the abort, which emits finished at once: the handler then no longer finds its
    // reply in the state and returns without ending the stream.
    state->reply = nullptr;
    reply->abort();
    reply->deleteLater();
  }
}

bool IconFileCache::Subscription::active() const { return state_ && state_->active; }

IconFileCache::IconFileCache(QNetworkAccessManager& http, state::Clock& clock, QString dir,
                             std::chrono::seconds validity)
    : http_(http), clock_(clock), dir_(std::move(dir)), validity_(validity) {
  QDir().mkpath(dir_);
}

IconFileCache::~IconFileCache() { *alive_ = false; }

QString IconFileCache::filePathFor(const QString& url) const {
  // The hash gives a name of 64 hex digits whatever the address's length or characters.
  const QByteArray key = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex();
  return QDir(dir_).filePath(QString::fromLatin1(key));
}

IconFileCache::Subscription IconFileCache::subscribe(const QString& url, OnResult onResult, OnEnd onEnd) {
  Subscription sub;
  sub.state_ = std::make_shared<Subscription::State>();
  sub.state_->url = url;
  sub.state_->onResult = std::move(onResult);
  sub.state_->onEnd = std::move(onEnd);
  auto state = sub.state_;

  const QFileInfo stored(filePathFor(url));
  if (stored.isFile()) {
    state->deliver(IconFileResult{stored.absoluteFilePath(), true});
    if (!state->active) return sub;
    // With the default validity of 604800 seconds, an age of 604799 ends the stream here and
    // 604800 downloads again. A negative age, from a file time ahead of the clock, downloads too.
    const qint64 age = stored.lastModified().secsTo(clock_.now());
    if (age >= 0 && age < validity_.count()) {
      state->end();
      return sub;
    }
  }
  download(state);
  return sub;
}

void IconFileCache::download(const std::shared_ptr<Subscription::State>& state) {
  const QUrl url(state->url);
  if (!isFetchableIconUrl(url)) {
    state->end();
    return;
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  QNetworkReply* reply = http_.get(request);
  state->reply = reply;
  std::weak_ptr<Subscription::State> weak = state;
  auto fail = [weak, reply] {
    if (auto s = weak.lock(); s && s->reply == reply) {
      s->reply = nullptr;
      reply->abort();
      reply->deleteLater();
      s->end();
    }
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, fail] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > kMaxIconFileBytes) fail();
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak, reply, fail] {
    auto s = weak.lock();
    if (!s || s->reply != reply) return;
    s->body += reply->readAll();
    // Counts what really arrived, since the length header may be absent: 1048576 bytes pass, one
    // more ends the stream.
    if (s->body.size() > kMaxIconFileBytes) fail();
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [weak, reply](qint64 received, qint64 total) {
    if (auto s = weak.lock(); s && s->reply == reply) s->deliver(IconDownloadProgress{received, total});
  });
  std::weak_ptr<bool> cacheAlive = alive_;
  QObject::connect(reply, &QNetworkReply::finished, reply, [this, weak, reply, cacheAlive] {
    reply->deleteLater();
    auto s = weak.lock();
    if (!s || s->reply != reply) return;
    // The weak pointer expires with the cache's members; only past this check may the handler use
    // `this` for the path and the clock.
    if (cacheAlive.expired()) {
      s->reply = nullptr;
      s->end();
      return;
    }
    // Cleared before the callbacks run, so a cancel from one of them does not abort a finished
    // reply.
    s->reply = nullptr;
    s->body += reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299 || s->body.isEmpty() ||
        s->body.size() > kMaxIconFileBytes) {
      s->end();
      return;
    }
    const QString path = filePathFor(s->url);
    // QSaveFile writes to a temporary file and replaces the target on commit, so a failed write
    // leaves the previous copy in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(s->body) != s->body.size() || !file.commit()) {
      s->end();
      return;
    }
    // Validity counts on the application clock.
    QFile stamped(path);
    if (stamped.open(QIODevice::ReadWrite)) stamped.setFileTime(clock_.now(), QFileDevice::FileModificationTime);
    s->body.clear();
    s->deliver(IconFileResult{path, false});
    s->end();
  });
}

}  // namespace tarvolen::ui_kit
