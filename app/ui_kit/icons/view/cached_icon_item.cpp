#include "app/ui_kit/icons/view/cached_icon_item.h"

#include "app/ui_kit/icons/view/app_icon_cache.h"

namespace tarvolen::ui_kit {

CachedIconItem::CachedIconItem(QQuickItem* parent) : IconFileItem(parent) {
  if (AppIconCache* cache = AppIconCache::instance()) {
    state_ = cache->makeState();
    connect(state_.get(), &CachedIconState::fileChanged, this, [this] {
      show(file(), state_->svg());
      emit fileChanged();
    });
    connect(cache, &AppIconCache::closing, this, &CachedIconItem::dropCache);
  }
}

// The state holds the cache by reference: it goes with the cache, cancelling its subscription, and the view shows
// its placeholder.
void CachedIconItem::dropCache() {
  if (!state_) return;
  state_.reset();
  show(QString(), false);
  emit fileChanged();  // also the end of `loading`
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

}  // namespace tarvolen::ui_kit
