// A soft shadow drawn around a rounded rectangle (the item's own bounds), outside it only, so translucent fills on
// top of it stay clear. Drawn from a texture built once per size and shape, no shaders: it shows on every scene
// graph backend and costs nothing per frame.
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::shell::style {

// The shadow of a rounded rectangle of `shape` (logical pixels) moved down by `offsetY` and blurred with a Gaussian
// of sigma blur / 2, with the rectangle itself cut out. The image is in device pixels (dpr): `origin` is the
// shape's top-left corner in it. A long side is drawn compact: the one pixel column (row) at `sliceX` (`sliceY`)
// stands for the middle of the side and is stretched when drawn; -1 when the side is drawn whole.
struct ShadowImage {
  QImage image;
  QPoint origin;
  int sliceX = -1;
  int sliceY = -1;
};
ShadowImage renderShadow(QSizeF shape, qreal radius, qreal blur, qreal offsetY, const QColor& color, qreal dpr);

class BoxShadow : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY changed)
  Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY changed)
  Q_PROPERTY(qreal offsetY READ offsetY WRITE setOffsetY NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

 public:
  explicit BoxShadow(QQuickItem* parent = nullptr);
  qreal radius() const { return radius_; }
  void setRadius(qreal r) { set(radius_, r); }
  qreal blur() const { return blur_; }
  void setBlur(qreal b) { set(blur_, b); }
  qreal offsetY() const { return offsetY_; }
  void setOffsetY(qreal y) { set(offsetY_, y); }
  QColor color() const { return color_; }
  void setColor(const QColor& c);

 signals:
  void changed();

 protected:
  // QQuickItem
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void geometryChange(const QRectF& now, const QRectF& before) override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;

 private:
  void set(qreal& field, qreal value);
  void invalidate();

  qreal radius_ = 0;
  qreal blur_ = 0;
  qreal offsetY_ = 0;
  QColor color_ = Qt::transparent;
  bool dirty_ = true;
};

}  // namespace tarvolen::shell::style
