/*
 * Keeps a pointer to the most recently made cache, through which views find it and get their own
 * state over its shared files.
 */
#include "app/ui_kit/icons/view/app_icon_cache.h"

#include "app/state/http/app_http_service.h"

namespace tarvolen::ui_kit {

namespace {
AppIconCache* current = nullptr;
}  // namespace

AppIconCache::AppIconCache(state::AppHttpService& http, state::Clock& clock, QString dir,
                           CachedIconState::RecordIconUrl record)
    : files_(http.appClient(), clock, std::move(dir)), record_(std::move(record)) {
  current = this;
}

AppIconCache::~AppIconCache() {
  // Cleared before the signal, so a slot that asks for the instance no longer gets this one; a
  // newer cache stays registered.
  if (current == this) current = nullptr;
  emit closing();
}

AppIconCache* AppIconCache::instance() { return current; }

std::unique_ptr<CachedIconState> AppIconCache::makeState(QObject* parent) {
  return std::make_unique<CachedIconState>(files_, record_, parent);
}

}  // namespace tarvolen::ui_kit
