// An icon file drawn in the view: as an SVG picture at the view's size when `svg` is set, else as a raster image
// fitted into it. `shown` is false while there is no file or it cannot be read or decoded (the caps and refusals
// of decodeIconFile hold); the QML views then show their placeholder.
#pragma once

#include <optional>

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::ui_kit {

class IconFileItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
  Q_PROPERTY(bool svg READ svg WRITE setSvg NOTIFY pathChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)

 public:
  explicit IconFileItem(QQuickItem* parent = nullptr);

  const QString& path() const { return path_; }
  void setPath(const QString& path);
  bool svg() const { return svg_; }
  void setSvg(bool svg);
  bool shown() const { return image_.has_value(); }
  void paint(QPainter* painter) override;

 signals:
  void pathChanged();
  void shownChanged();

 protected:
  // Reads and decodes the file again (a subclass that learns a new file).
  void show(const QString& path, bool svg);
  void geometryChange(const QRectF& next, const QRectF& old) override;

 private:
  void decode();

  QString path_;
  bool svg_ = false;
  std::optional<QImage> image_;
};

}  // namespace tarvolen::ui_kit
