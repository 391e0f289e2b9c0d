/*
 * Fills the star's path in one colour, building it anew from star_ and the item's present size at
 * each paint.
 */
#include "app/settings/controls/star_shape.h"

#include <QPainter>

namespace tarvolen::settings {

StarShape::StarShape(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void StarShape::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillPath(starPainterPath(star_, width(), height()), color_);
}

}  // namespace tarvolen::settings
