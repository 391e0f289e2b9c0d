#include "app/shell/style/box_shadow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGNode>
#include <QSGTexture>

namespace tarvolen::shell::style {
namespace {

// Three box blurs in a row come within a few percent of a Gaussian (the widths as in Kovesi's "fast almost-Gaussian
// filtering").
std::array<int, 3> boxRadii(double sigma) {
  constexpr int n = 3;
  if (sigma < 0.5) return {0, 0, 0};
  const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int lower = int(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const double m = (12 * sigma * sigma - n * lower * lower - 4 * n * lower - 3 * n) / (-4.0 * lower - 4);
  const int below = int(std::lround(m));
  std::array<int, 3> radii{};
  for (int i = 0; i < n; ++i) radii[i] = ((i < below ? lower : upper) - 1) / 2;
  return radii;
}

// One box pass over `count` values `stride` apart, zero outside.
void boxPass(uint8_t* line, int count, int stride, int radius, std::vector<uint8_t>& scratch) {
  if (radius <= 0 || count <= 0) return;
  scratch.resize(size_t(count));
  for (int i = 0; i < count; ++i) scratch[size_t(i)] = line[size_t(i) * size_t(stride)];
  const int width = 2 * radius + 1;
  int sum = 0;
  for (int i = 0; i <= std::min(radius, count - 1); ++i) sum += scratch[size_t(i)];
  for (int i = 0; i < count; ++i) {
    line[size_t(i) * size_t(stride)] = uint8_t((sum + width / 2) / width);
    const int in = i + radius + 1;
    const int out = i - radius;
    if (in < count) sum += scratch[size_t(in)];
    if (out >= 0) sum -= scratch[size_t(out)];
  }
}

void blur(std::vector<uint8_t>& alpha, int width, int height, double sigma) {
  std::vector<uint8_t> scratch;
  for (int radius : boxRadii(sigma)) {
    for (int y = 0; y < height; ++y) boxPass(alpha.data() + size_t(y) * size_t(width), width, 1, radius, scratch);
    for (int x = 0; x < width; ++x) boxPass(alpha.data() + x, height, width, radius, scratch);
  }
}

// Holds the one texture its slices draw from.
class ShadowNode : public QSGNode {
 public:
  void reset(QSGTexture* texture) {
    while (QSGNode* child = firstChild()) {
      removeChildNode(child);
      delete child;
    }
    texture_.reset(texture);
  }
  QSGTexture* texture() const { return texture_.get(); }

 private:
  std::unique_ptr<QSGTexture> texture_;
};

// Source pixels and target length along one axis: one piece, or three with the middle pixel stretched.
struct Span {
  int from, length;
  qreal at, size;
};
std::vector<Span> spans(int imageLength, int origin, int slice, int shapePixels, qreal logicalShape, qreal dpr) {
  if (slice < 0) {
    return {{0, imageLength, -origin / dpr, logicalShape + (imageLength - shapePixels) / dpr}};
  }
  // The compact shape keeps `slice` pixels on each side of the stretched one.
  const int mid = origin + slice;
  return {{0, mid, -origin / dpr, mid / dpr},
          {mid, 1, slice / dpr, logicalShape - 2 * slice / dpr},
          {mid + 1, imageLength - mid - 1, logicalShape - slice / dpr, (imageLength - mid - 1) / dpr}};
}

}  // namespace

ShadowImage renderShadow(QSizeF shape, qreal radius, qreal blurRadius, qreal offsetY, const QColor& color,
                         qreal dpr) {
  const int width = int(std::lround(shape.width() * dpr));
  const int height = int(std::lround(shape.height() * dpr));
  if (width <= 0 || height <= 0 || color.alpha() == 0 || dpr <= 0) return {};
  const qreal corner = std::clamp(radius * dpr, 0.0, std::min(width, height) / 2.0);
  const qreal blurPixels = std::max(0.0, blurRadius * dpr);
  const int offset = int(std::lround(offsetY * dpr));
  // The reach of the three boxes, one pixel more for the anti-aliased edge.
  const int reach = int(std::ceil(1.5 * blurPixels)) + 1;

  // A middle column is plain once the corners and the blur's reach are behind it on both sides.
  ShadowImage out;
  const int keepX = int(std::ceil(corner)) + reach;
  const int keepY = keepX + std::abs(offset);
  int columns = width;
  int rows = height;
  if (width > 2 * keepX + 1) {
    columns = 2 * keepX + 1;
    out.sliceX = keepX;
  }
  if (height > 2 * keepY + 1) {
    rows = 2 * keepY + 1;
    out.sliceY = keepY;
  }
  const int top = std::max(0, reach - offset);
  const int bottom = std::max(0, reach + offset);
  out.origin = QPoint(reach, top);
  const int imageWidth = columns + 2 * reach;
  const int imageHeight = top + rows + bottom;

  QImage image(imageWidth, imageHeight, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const QRectF body(out.origin, QSizeF(columns, rows));
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(body.translated(0, offset), corner, corner);
  }
  std::vector<uint8_t> alpha(size_t(imageWidth) * size_t(imageHeight));
  for (int y = 0; y < imageHeight; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < imageWidth; ++x) alpha[size_t(y) * size_t(imageWidth) + size_t(x)] = uint8_t(qAlpha(line[x]));
  }
  blur(alpha, imageWidth, imageHeight, blurPixels / 2);
  const QRgb rgb = color.rgb();
  for (int y = 0; y < imageHeight; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < imageWidth; ++x) {
      const int a = (alpha[size_t(y) * size_t(imageWidth) + size_t(x)] * color.alpha() + 127) / 255;
      line[x] = qPremultiply(qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), a));
    }
  }
  {
    // Only the part outside the rectangle stays: a translucent fill over it would show the shadow through.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(body, corner, corner);
  }
  out.image = std::move(image);
  return out;
}

BoxShadow::BoxShadow(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents); }

void BoxShadow::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  invalidate();
}

void BoxShadow::set(qreal& field, qreal value) {
  if (qFuzzyCompare(field + 1, value + 1)) return;
  field = value;
  invalidate();
}

void BoxShadow::invalidate() {
  dirty_ = true;
  emit changed();
  update();
}

void BoxShadow::geometryChange(const QRectF& now, const QRectF& before) {
  QQuickItem::geometryChange(now, before);
  if (now.size() != before.size()) {
    dirty_ = true;
    update();
  }
}

void BoxShadow::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickItem::itemChange(change, data);
  if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange) {
    dirty_ = true;
    update();
  }
}

QSGNode* BoxShadow::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<ShadowNode*>(old);
  if (!dirty_ && node) return node;
  dirty_ = false;
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const ShadowImage shadow = renderShadow(size(), radius_, blur_, offsetY_, color_, dpr);
  if (shadow.image.isNull()) {
    delete node;
    return nullptr;
  }
  if (!node) node = new ShadowNode;
  node->reset(window()->createTextureFromImage(shadow.image));
  const int shapeWidth = int(std::lround(width() * dpr));
  const int shapeHeight = int(std::lround(height() * dpr));
  const auto columns = spans(shadow.image.width(), shadow.origin.x(), shadow.sliceX, shapeWidth, width(), dpr);
  const auto rows = spans(shadow.image.height(), shadow.origin.y(), shadow.sliceY, shapeHeight, height(), dpr);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < columns.size(); ++c) {
      // The middle of a drawn-compact shape lies inside it, where nothing is left.
      if (r == 1 && c == 1) continue;
      QSGImageNode* slice = window()->createImageNode();
      slice->setTexture(node->texture());
      slice->setOwnsTexture(false);
      slice->setFiltering(QSGTexture::Linear);
      slice->setSourceRect(QRectF(columns[c].from, rows[r].from, columns[c].length, rows[r].length));
      slice->setRect(QRectF(columns[c].at, rows[r].at, columns[c].size, rows[r].size));
      node->appendChildNode(slice);
    }
  }
  return node;
}

}  // namespace tarvolen::shell::style
