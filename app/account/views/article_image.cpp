/*
 * Downloads a picture and paints it once decoded. A new address starts a request, whose handlers
 * gather the bytes, report progress and finally decode and switch the shown state, which schedules
 * a repaint. A shared generation counter ties each reply to the start that made it, so a reply for
 * an earlier address or a destroyed item changes nothing in the item.
 */
#include "app/account/views/article_image.h"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "app/account/api/panel_api_provider.h"
#include "app/state/container/container.h"
#include "app/state/qml/state_scope.h"
#include "platform/avif/avif_image_handler.h"

namespace tarvolen::account {

namespace {
// Shared by all items and not owned here, so it must stay alive while it is set.
QNetworkAccessManager* fallbackClient = nullptr;
}

bool usesAvifDecoder(const QUrl& uri) { return uri.path().toLower().endsWith(QLatin1String(".avif")); }

std::optional<QImage> decodeArticleImage(const QByteArray& bytes, bool avif) {
  if (avif) return ::platform::avif::decodeAvif(bytes);
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  // Qt's reader keeps to its own allocation limit.
  QImageReader reader(&buffer);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

void ArticleImageItem::setFallbackClient(QNetworkAccessManager* http) { fallbackClient = http; }

ArticleImageItem::ArticleImageItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

// Running replies are not aborted and can outlive the item; the new number makes their handlers
// return early.
ArticleImageItem::~ArticleImageItem() { ++*generation_; }

void ArticleImageItem::setImageUri(const QString& uri) {
  if (uri == imageUri_) return;
  imageUri_ = uri;
  emit imageUriChanged();
  start();
}

QString ArticleImageItem::stateName() const {
  switch (shown_) {
    case Shown::image: return QStringLiteral("image");
    case Shown::broken: return QStringLiteral("broken");
    case Shown::loading: break;
  }
  return QStringLiteral("loading");
}

// Signals even when the state is the same, because imageSize and avif are announced by
// stateChanged too.
void ArticleImageItem::setShown(Shown s) {
  shown_ = s;
  emit stateChanged();
  update();
}

void ArticleImageItem::start() {
  // If the address changes during download 1, the counter becomes 2 and the handlers that hold 1
  // no longer count as current.
  const int generation = ++*generation_;
  image_.reset();
  progress_ = 0;
  determinate_ = false;
  emit progressChanged();
  const QUrl url(imageUri_);
  avif_ = usesAvifDecoder(url);
  state::ProviderContainer* c = state::qml::stateContainer();
  QNetworkAccessManager* http = c ? c->read(panelNetworkProvider).http : nullptr;
  if (!http) http = fallbackClient;
  const QString scheme = url.scheme().toLower();
  // An address without a host, an empty one included, ends as broken without a request.
  if (!http || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return setShown(Shown::broken);
  setShown(Shown::loading);
  QNetworkRequest request(url);
  // Redirects are followed, except from https down to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = http->get(request);
  QPointer<ArticleImageItem> self(this);
  // Held weakly, so the handlers do not keep the counter alive after the item is gone.
  std::weak_ptr<int> gen = generation_;
  const qint64 cap = ::platform::avif::imageAllocationLimitBytes();
  auto body = std::make_shared<QByteArray>();
  const auto current = [self, gen, generation] {
    const auto g = gen.lock();
    return self && g && *g == generation;
  };
  // Qt reports the received count as the total at the end of a body without a length; only a sent length makes
  // the progress determinate.
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [self, current, reply](qint64 received, qint64 total) {
                     if (!current()) return;
                     if (!reply->header(QNetworkRequest::ContentLengthHeader).isValid()) total = -1;
                     self->determinate_ = total > 0;
                     // 250 of 1000 bytes gives 0.25. The upper bound holds if more bytes arrive
                     // than the header announced.
                     self->progress_ = total > 0 ? std::min(1.0, static_cast<double>(received) / total) : 0;
                     emit self->progressChanged();
                   });
  // A file larger than a decoded picture may be is not read to its end.
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, cap] {
    // Reads at most one byte past the cap, which is enough to tell an oversized body from one of
    // exactly cap bytes: with a cap of 100 and 90 held, up to 11 more are taken.
    body->append(reply->read(cap + 1 - body->size()));
    if (body->size() > cap) reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [self, current, reply, body, cap] {
    // Comes before the generation check so that outdated replies are freed as well.
    reply->deleteLater();
    if (!current()) return;
    if (reply->error() != QNetworkReply::NoError || body->size() > cap) return self->setShown(Shown::broken);
    // Picks up bytes that arrived after the last readyRead; without them the picture could be cut
    // short.
    body->append(reply->read(cap + 1 - body->size()));
    self->image_ = decodeArticleImage(*body, self->avif_);
    self->setShown(self->image_ ? Shown::image : Shown::broken);
  });
}

void ArticleImageItem::paint(QPainter* painter) {
  if (shown_ != Shown::image || !image_ || image_->isNull()) return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->setRenderHint(QPainter::Antialiasing);
  // Scales up as well as down and centers the result: a 400×200 picture in a 300×300 item becomes
  // 300×150, drawn at (0, 75).
  const QSizeF fitted = QSizeF(image_->size()).scaled(size(), Qt::KeepAspectRatio);
  const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
  QPainterPath rounded;
  rounded.addRoundedRect(target, 12, 12);
  painter->setClipPath(rounded);
  painter->drawImage(target, *image_);
}

}  // namespace tarvolen::account
