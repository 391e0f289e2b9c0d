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
// of sigma blur / 2, with the rectangle itself cut out, in device pixels (dpr). A long side is drawn compact: the
// one pixel column (row) at `sliceX` (`sliceY`) of the shape stands for the middle of the side and is stretched
// when drawn; -1 when the side is drawn whole. Shapes that differ only in their long sides share one image.
struct ShadowShape {
  int columns = 0, rows = 0;  // the shape as drawn
  int sliceX = -1, sliceY = -1;
  int reach = 0, top = 0, bottom = 0;  // the margins around it
  int offset = 0;
  qreal corner = 0, blurPixels = 0;
  QColor color;
  bool empty() const { return columns <= 0 || rows <= 0 || color.alpha() == 0; }
  bool operator==(const ShadowShape&) const = default;
};
ShadowShape shadowShape(QSizeF shape, qreal radius, qreal blur, qreal offsetY, const QColor& color, qreal dpr);

struct ShadowImage {
  QImage image;  // null when there is nothing to draw
  QPoint origin;  // the shape's top-left corner in the image
  int sliceX = -1;
  int sliceY = -1;
};
ShadowImage renderShadow(const ShadowShape& shape);
inline ShadowImage renderShadow(QSizeF shape, qreal radius, qreal blur, qreal offsetY, const QColor& color,
                                qreal dpr) {
  return renderShadow(shadowShape(shape, radius, blur, offsetY, color, dpr));
}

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
  // What the texture on screen was drawn for (render thread, the GUI thread blocked).
  ShadowShape drawn_;
};

}  // namespace tarvolen::shell::style
