// The drawing of a cached icon: the file its address has in the shared cache, as an SVG picture when the address
// ends in ".svg" and as a raster image otherwise. `shown` is false while there is no file or it cannot be
// decoded; the QML view then shows its placeholder.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>

#include "app/ui_kit/icons/cached_icon.h"
#include "app/ui_kit/icons/view/icon_file_item.h"

namespace tarvolen::ui_kit {

class CachedIconItem : public IconFileItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  Q_PROPERTY(QString file READ file NOTIFY fileChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY fileChanged)

 public:
  explicit CachedIconItem(QQuickItem* parent = nullptr);
  ~CachedIconItem() override;

  const QString& url() const { return url_; }
  void setUrl(const QString& url);
  QString file() const;
  bool loading() const;

 signals:
  void urlChanged();
  void fileChanged();

 protected:
  void componentComplete() override;

 private:
  void dropCache();

  QString url_;
  std::unique_ptr<CachedIconState> state_;
  bool complete_ = false;
};

}  // namespace tarvolen::ui_kit
