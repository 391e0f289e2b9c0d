/*
 * Keeps a decoded image of one file and paints it centred. Every change of path or kind goes
 * through show, which decodes at once, so paint only draws what is already in memory.
 */
#include "app/ui_kit/icons/view/icon_file_item.h"

#include <QFile>
#include <QPainter>

#include "app/ui_kit/icons/icon_decode.h"

namespace tarvolen::ui_kit {

IconFileItem::IconFileItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void IconFileItem::setPath(const QString& path) {
  if (path == path_) return;
  show(path, svg_);
}

void IconFileItem::setSvg(bool svg) {
  if (svg == svg_) return;
  show(path_, svg);
}

void IconFileItem::show(const QString& path, bool svg) {
  const bool changed = path != path_ || svg != svg_;
  path_ = path;
  svg_ = svg;
  // Runs even when path and kind are unchanged, because the file under the same path may have new
  // content.
  decode();
  if (changed) emit pathChanged();
}

void IconFileItem::geometryChange(const QRectF& next, const QRectF& old) {
  QQuickPaintedItem::geometryChange(next, old);
  // An SVG picture is drawn at the view's size.
  if (next.size() != old.size() && svg_ && !path_.isEmpty()) decode();
}

void IconFileItem::decode() {
  const bool before = image_.has_value();
  image_.reset();
  if (!path_.isEmpty()) {
    QFile f(path_);
    // One byte past the cap, so an oversized file is seen as such.
    if (f.open(QIODevice::ReadOnly)) {
      const QSize size = QSizeF(width(), height()).toSize();
      // A view without a size yet still gets a 48 by 48 picture, so `shown` does not depend on
      // layout.
      image_ = decodeIconFile(f.read(kMaxIconFileBytes + 1), svg_, size.isEmpty() ? QSize(48, 48) : size);
    }
  }
  if (before != image_.has_value()) emit shownChanged();
  update();
}

void IconFileItem::paint(QPainter* painter) {
  if (!image_ || image_->isNull()) return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  // A 100 by 50 image in a 48 by 48 view becomes 48 by 24, drawn 12 below the top.
  const QSizeF fitted = QSizeF(image_->size()).scaled(size(), Qt::KeepAspectRatio);
  const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
  painter->drawImage(target, *image_);
}

}  // namespace tarvolen::ui_kit
