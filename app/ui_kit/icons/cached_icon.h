// The state behind a cached icon view: the file of its address from the image cache (none while there is none,
// so the view shows its placeholder), one subscription at a time, and the record of every newly downloaded
// address so the icon editor can suggest it later.
#pragma once

#include <functional>

#include <QObject>
#include <QString>

#include "app/ui_kit/icons/icon_file_cache.h"

namespace tarvolen::ui_kit {

inline constexpr QStringView kIconRecordedLog = u"The icon has been recorded: ";

class CachedIconState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  Q_PROPERTY(QString file READ file NOTIFY fileChanged)
  Q_PROPERTY(bool svg READ svg NOTIFY urlChanged)

 public:
  // Stores the address as used (an icon record is inserted when none exists for it).
  using RecordIconUrl = std::function<void(const QString& url)>;

  // `cache` outlives the state. No recorder: the process-wide database's icon records.
  explicit CachedIconState(IconFileCache& cache, RecordIconUrl recordIconUrl = {}, QObject* parent = nullptr);
  ~CachedIconState() override;

  const QString& url() const { return url_; }
  // Another address drops the file at once and replaces the subscription.
  void setUrl(const QString& url);
  // Empty while there is no file.
  const QString& file() const { return file_; }
  // Drawn as an SVG picture only when the address ends in ".svg" exactly.
  bool svg() const;
  bool loading() const { return subscription_.active(); }

 signals:
  void urlChanged();
  void fileChanged();

 private:
  void setFile(const QString& file);

  IconFileCache& cache_;
  RecordIconUrl record_;
  QString url_;
  QString file_;
  IconFileCache::Subscription subscription_;
};

// The recorder of the application: touchIconRecord of the process-wide database, not awaited.
void recordIconUrl(const QString& url);

}  // namespace tarvolen::ui_kit
