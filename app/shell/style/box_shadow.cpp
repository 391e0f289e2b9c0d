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

// Nine slices over one texture, made once: the scene graph takes geometry and texture changes on nodes it has,
// while slices added later under a live node are misplaced by the software renderer. Unused slices are empty.
class ShadowNode : public QSGNode {
 public:
  explicit ShadowNode(QQuickWindow* window) {
    for (QSGImageNode*& slice : slices_) {
      slice = window->createImageNode();
      slice->setOwnsTexture(false);
      slice->setFiltering(QSGTexture::Linear);
      appendChildNode(slice);
    }
  }
  void setTexture(QSGTexture* texture) {
    for (QSGImageNode* slice : slices_) slice->setTexture(texture);
    texture_.reset(texture);
  }
  QSGTexture* texture() const { return texture_.get(); }
  void place(size_t index, const QRectF& source, const QRectF& target) {
    slices_[index]->setSourceRect(source);
    slices_[index]->setRect(target);
  }

 private:
  std::array<QSGImageNode*, 9> slices_{};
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

ShadowShape shadowShape(QSizeF shape, qreal radius, qreal blurRadius, qreal offsetY, const QColor& color,
                        qreal dpr) {
  ShadowShape out;
  const int width = int(std::lround(shape.width() * dpr));
  const int height = int(std::lround(shape.height() * dpr));
  if (width <= 0 || height <= 0 || color.alpha() == 0 || dpr <= 0) return out;
  out.color = color;
  out.corner = std::clamp(radius * dpr, 0.0, std::min(width, height) / 2.0);
  out.blurPixels = std::max(0.0, blurRadius * dpr);
  out.offset = int(std::lround(offsetY * dpr));
  // The reach of the three boxes, one pixel more for the anti-aliased edge.
  out.reach = int(std::ceil(1.5 * out.blurPixels)) + 1;
  // A middle column is plain once the corners and the blur's reach are behind it on both sides.
  const int keepX = int(std::ceil(out.corner)) + out.reach;
  const int keepY = keepX + std::abs(out.offset);
  out.columns = width;
  out.rows = height;
  if (width > 2 * keepX + 1) {
    out.columns = 2 * keepX + 1;
    out.sliceX = keepX;
  }
  if (height > 2 * keepY + 1) {
    out.rows = 2 * keepY + 1;
    out.sliceY = keepY;
  }
  out.top = std::max(0, out.reach - out.offset);
  out.bottom = std::max(0, out.reach + out.offset);
  return out;
}

ShadowImage renderShadow(const ShadowShape& shape) {
  if (shape.empty()) return {};
  ShadowImage out;
  out.sliceX = shape.sliceX;
  out.sliceY = shape.sliceY;
  out.origin = QPoint(shape.reach, shape.top);
  const int imageWidth = shape.columns + 2 * shape.reach;
  const int imageHeight = shape.top + shape.rows + shape.bottom;
  const qreal corner = shape.corner;

  QImage image(imageWidth, imageHeight, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const QRectF body(out.origin, QSizeF(shape.columns, shape.rows));
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(body.translated(0, shape.offset), corner, corner);
  }
  std::vector<uint8_t> alpha(size_t(imageWidth) * size_t(imageHeight));
  for (int y = 0; y < imageHeight; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < imageWidth; ++x) alpha[size_t(y) * size_t(imageWidth) + size_t(x)] = uint8_t(qAlpha(line[x]));
  }
  blur(alpha, imageWidth, imageHeight, shape.blurPixels / 2);
  const QRgb rgb = shape.color.rgb();
  const int opacity = shape.color.alpha();
  for (int y = 0; y < imageHeight; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < imageWidth; ++x) {
      const int a = (alpha[size_t(y) * size_t(imageWidth) + size_t(x)] * opacity + 127) / 255;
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
  const ShadowShape shape = shadowShape(size(), radius_, blur_, offsetY_, color_, dpr);
  if (shape.empty()) {
    delete node;
    drawn_ = {};
    return nullptr;
  }
  if (!node) node = new ShadowNode(window());
  // Resizing along a compact side keeps the texture: only the slices move.
  if (!node->texture() || shape != drawn_) {
    node->setTexture(window()->createTextureFromImage(renderShadow(shape).image));
    drawn_ = shape;
  }
  const auto columns = spans(shape.columns + 2 * shape.reach, shape.reach, shape.sliceX, shape.columns, width(), dpr);
  const auto rows = spans(shape.top + shape.rows + shape.bottom, shape.top, shape.sliceY, shape.rows, height(), dpr);
  for (size_t r = 0; r < 3; ++r) {
    for (size_t c = 0; c < 3; ++c) {
      // The middle of a drawn-compact shape lies inside it, where nothing is left.
      const bool used = r < rows.size() && c < columns.size() && !(r == 1 && c == 1);
      if (!used) {
        node->place(r * 3 + c, {}, {});
        continue;
      }
      node->place(r * 3 + c, QRectF(columns[c].from, rows[r].from, columns[c].length, rows[r].length),
                  QRectF(columns[c].at, rows[r].at, columns[c].size, rows[r].size));
    }
  }
  return node;
}

}  // namespace tarvolen::shell::style
