// The process-wide icon file cache that every cached icon view shares. It downloads through the application's
// one HTTP client, so that the cache owns no client of its own.
#pragma once

#include <memory>

#include <QObject>
#include <QString>

#include "app/ui_kit/icons/cached_icon.h"
#include "app/ui_kit/icons/icon_file_cache.h"

namespace tarvolen::state {
class AppHttpService;
class Clock;
}  // namespace tarvolen::state

namespace tarvolen::ui_kit {

// One at a time: made at start-up, views built before it (or after it is gone) show their placeholder. Views may
// outlive it (the window outlives the application's services): they let go of it on `closing` and show their
// placeholder from then on.
class AppIconCache : public QObject {
  Q_OBJECT

 public:
  // `http` and `clock` outlive the cache; no recorder: the process-wide database's icon records.
  AppIconCache(state::AppHttpService& http, state::Clock& clock, QString dir,
               CachedIconState::RecordIconUrl record = {});
  ~AppIconCache() override;

  static AppIconCache* instance();
  IconFileCache& files() { return files_; }
  // A view's state over the shared cache.
  std::unique_ptr<CachedIconState> makeState(QObject* parent = nullptr);

 signals:
  // While the cache is still whole, at the start of its destruction.
  void closing();

 private:
  IconFileCache files_;
  CachedIconState::RecordIconUrl record_;
};

}  // namespace tarvolen::ui_kit
