#include "app/ui_kit/icons/view/cached_icon_item.h"

#include <QFile>
#include <QPainter>

#include "app/ui_kit/icons/icon_decode.h"
#include "app/ui_kit/icons/view/app_icon_cache.h"

namespace tarvolen::ui_kit {

CachedIconItem::CachedIconItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  if (AppIconCache* cache = AppIconCache::instance()) {
    state_ = cache->makeState();
    connect(state_.get(), &CachedIconState::fileChanged, this, [this] {
      decode();
      emit fileChanged();
    });
    connect(cache, &AppIconCache::closing, this, &CachedIconItem::dropCache);
  }
}

// The state holds the cache by reference: it goes with the cache, cancelling its subscription, and the view shows
// its placeholder.
void CachedIconItem::dropCache() {
  if (!state_) return;
  const bool wasShown = image_.has_value();
  state_.reset();
  image_.reset();
  emit fileChanged();  // also the end of `loading`
  if (wasShown) emit shownChanged();
  update();
}

// The state goes first: its subscription is cancelled before anything it would call back is.
CachedIconItem::~CachedIconItem() { state_.reset(); }

QString CachedIconItem::file() const { return state_ ? state_->file() : QString(); }
bool CachedIconItem::loading() const { return state_ && state_->loading(); }

void CachedIconItem::setUrl(const QString& url) {
  if (url == url_) return;
  url_ = url;
  emit urlChanged();
  // The first subscription waits for the component, so a URL bound at creation starts one download.
  if (complete_ && state_) state_->setUrl(url_);
}

void CachedIconItem::componentComplete() {
  QQuickPaintedItem::componentComplete();
  complete_ = true;
  if (state_) state_->setUrl(url_);
}

void CachedIconItem::geometryChange(const QRectF& next, const QRectF& old) {
  QQuickPaintedItem::geometryChange(next, old);
  // An SVG picture is drawn at the view's size.
  if (next.size() != old.size() && state_ && state_->svg() && !state_->file().isEmpty()) decode();
}

void CachedIconItem::decode() {
  const bool before = image_.has_value();
  image_.reset();
  const QString path = file();
  if (!path.isEmpty()) {
    QFile f(path);
    // One byte past the cap, so an oversized file is seen as such.
    if (f.open(QIODevice::ReadOnly)) {
      const QSize size = QSizeF(width(), height()).toSize();
      image_ = decodeIconFile(f.read(kMaxIconFileBytes + 1), state_->svg(),
                              size.isEmpty() ? QSize(48, 48) : size);
    }
  }
  if (before != image_.has_value()) emit shownChanged();
  update();
}

void CachedIconItem::paint(QPainter* painter) {
  if (!image_ || image_->isNull()) return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  const QSizeF fitted = QSizeF(image_->size()).scaled(size(), Qt::KeepAspectRatio);
  const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
  painter->drawImage(target, *image_);
}

}  // namespace tarvolen::ui_kit
