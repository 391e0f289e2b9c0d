// The drawing of a cached icon: the file its address has in the shared cache, as an SVG picture when the address
// ends in ".svg" and as a raster image otherwise. `shown` is false while there is no file or it cannot be
// decoded; the QML view then shows its placeholder.
#pragma once

#include <memory>
#include <optional>

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include "app/ui_kit/icons/cached_icon.h"

namespace tarvolen::ui_kit {

class CachedIconItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  Q_PROPERTY(QString file READ file NOTIFY fileChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY fileChanged)

 public:
  explicit CachedIconItem(QQuickItem* parent = nullptr);
  ~CachedIconItem() override;

  const QString& url() const { return url_; }
  void setUrl(const QString& url);
  QString file() const;
  bool shown() const { return image_.has_value(); }
  bool loading() const;
  void paint(QPainter* painter) override;

 signals:
  void urlChanged();
  void fileChanged();
  void shownChanged();

 protected:
  void componentComplete() override;
  void geometryChange(const QRectF& next, const QRectF& old) override;

 private:
  void decode();
  void dropCache();

  QString url_;
  std::unique_ptr<CachedIconState> state_;
  std::optional<QImage> image_;
  bool complete_ = false;
};

}  // namespace tarvolen::ui_kit
