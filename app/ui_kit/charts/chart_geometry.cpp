/*
 * Turns chart data and box sizes into lines, arcs, paths and gradients in the painted area's own
 * coordinates. For the ring, geometry takes its segments from interpolateDonutSegments and shares
 * the circle out among them. For the line, paths runs interpolatePoints, plotPoints,
 * buildSmoothPath and buildAreaPath in that order. It does not normalise, so callers must pass its
 * lists through normalizeChartPoints first. Both models keep a cached result keyed on the inputs
 * it was built from.
 */
#include "app/ui_kit/charts/chart_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvolen::ui_kit {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kPlotShare = 0.7;
// Shared by buildAreaPath and chartFillShader, so the gradient ends exactly where the filled area
// does.
constexpr double kAreaOverhang = 4;
constexpr double kDonutStroke = 10;

QColor withAlpha(QColor c, int alpha) {
  c.setAlpha(alpha);
  return c;
}

// log10(v) + 1 from 0.1 up, else 0: small shares still move visibly.
double logScale(double v) { return v >= 0.1 ? std::log10(v) + 1 : 0; }

}  // namespace

// A size of 10 becomes 15 at text scale 2 and 7.5 at 0.5.
double scaleSizeForTextScale(double size, double textScale) { return size * ((textScale - 1) * 0.5 + 1); }

// The alphas are percentages of 255, rounded: 15.3 to 15, 38.25 to 38 and 96.9 to 97.
QColor withOpacity6(QColor c) { return withAlpha(c, 15); }
QColor withOpacity15(QColor c) { return withAlpha(c, 38); }
QColor withOpacity38(QColor c) { return withAlpha(c, 97); }

// The far edge is excluded: a width of 68 gives lines at 0 and 34. A zero size gives none.
GridLines gridLines(QSizeF size) {
  GridLines lines;
  for (double x = 0; x < size.width(); x += kGridStep) lines.xs.push_back(x);
  for (double y = 0; y < size.height(); y += kGridStep) lines.ys.push_back(y);
  return lines;
}

GlowCircle gridGlowCircle(QSizeF size) {
  return {QPointF(0.72 * size.width(), 0.18 * size.height()), 0.28 * std::min(size.width(), size.height())};
}

// Five corners, the first repeated at the end to close the outline: a slanted band from the top
// right to the bottom left.
QPolygonF gridBandPolygon(QSizeF size) {
  const double w = size.width(), h = size.height();
  return QPolygonF({QPointF(0.62 * w, 0), QPointF(w, 0), QPointF(w, 0.43 * h), QPointF(0.38 * w, h),
                    QPointF(0.12 * w, h), QPointF(0.62 * w, 0)});
}

// The cache is keyed on t alone, which suffices while lists and t are set just by the constructor;
// a setter would have to clear cachedT_. The returned reference points into this model.
const std::vector<DonutSegment>& DonutChartModel::interpolateDonutSegments() {
  if (cachedT_ && *cachedT_ == t_) return cached_;
  static const std::vector<DonutSegment> kNone;
  const auto& prev = previous_ ? *previous_ : kNone;
  const auto& cur = current_ ? *current_ : kNone;
  cached_.clear();
  // Segments pair up by index, so lists of different lengths cannot be blended and the current one
  // shows at once, even at t = 0.
  if (!prev.empty() && !cur.empty() && prev.size() == cur.size()) {
    cached_.reserve(cur.size());
    for (std::size_t i = 0; i < cur.size(); ++i) {
      // Halfway from 10 to 100, the logs 2 and 3 give s = 2.5 and a drawn value of 10^1.5 + 1,
      // about 32.6. At s = 0 the value is 1.
      const double a = logScale(prev[i].value), b = logScale(cur[i].value);
      const double s = a + (b - a) * t_;
      cached_.push_back({s > 0 ? std::pow(10.0, s - 1) + 1 : 1.0, cur[i].color});
    }
  } else {
    cached_ = cur;
  }
  cachedT_ = t_;
  return cached_;
}

DonutGeometry DonutChartModel::geometry(QSizeF size, double textScale) {
  DonutGeometry out;
  const auto& segments = interpolateDonutSegments();
  if (segments.empty()) return out;
  double sum = 0;
  for (const auto& s : segments) sum += s.value;
  // Written as a negation so that a NaN sum also ends here, before the division by it.
  if (!(sum > 0)) return out;
  const QPointF centre(size.width() / 2, size.height() / 2);
  const double r = std::min(size.width() / 2, size.height() / 2);
  const double w = scaleSizeForTextScale(kDonutStroke, textScale);
  // The diameter of the stroke's centre line, pulled in by half the stroke on both sides: a 100 ×
  // 100 area at text scale 1 gives 100 − 10 = 90.
  const double d = (r - w / 2) * 2;
  out.strokeWidth = w;
  // The angle the stroke's width takes on the ring, and a fifth more; a ring too small for it has no room.
  const double ratio = d > 0 ? w / d : 1;
  // A stroke of 10 on a diameter of 90 gives 2 × asin(0.111) × 1.2, about 0.27 radians. The min
  // keeps asin within its domain.
  out.gap = 2 * std::asin(std::min(ratio, 1.0)) * 1.2;
  // One gap per segment comes off the full turn first. With many segments this can go negative,
  // and then the sweep test below drops the arcs.
  const double available = 2 * kPi - static_cast<double>(segments.size()) * out.gap;
  const QRectF square(centre.x() - d / 2, centre.y() - d / 2, d, d);
  // Starting half a gap past twelve o'clock centres the gap between the last and first arcs there.
  double start = out.gap / 2 - kPi / 2;
  for (const auto& s : segments) {
    const double sweep = s.value / sum * available;
    if (!(sweep > 0)) continue;
    out.arcs.push_back({square, start, sweep, s.color});
    start += sweep + out.gap;
  }
  return out;
}

bool DonutChartModel::shouldRepaint(const DonutChartModel& old) const {
  return t_ != old.t_ || previous_ != old.previous_ || current_ != old.current_;
}

std::vector<ChartPoint> normalizeChartPoints(const std::vector<ChartPoint>& points) {
  // On an empty list minmax_element returns end iterators, which must not be dereferenced below.
  if (points.empty()) return {};
  auto [minX, maxX] = std::minmax_element(points.begin(), points.end(),
                                          [](const ChartPoint& a, const ChartPoint& b) { return a.x < b.x; });
  auto [minY, maxY] = std::minmax_element(points.begin(), points.end(),
                                          [](const ChartPoint& a, const ChartPoint& b) { return a.y < b.y; });
  const double x0 = minX->x, xs = maxX->x - minX->x, y0 = minY->y, ys = maxY->y - minY->y;
  // When a coordinate is the same throughout, its span is 0 and 0 / 0 gives NaN, turned into 0
  // here. A single point therefore lands on (0, 0).
  auto norm = [](double v) { return std::isnan(v) ? 0.0 : v; };
  std::vector<ChartPoint> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({norm((p.x - x0) / xs), norm((p.y - y0) / ys)});
  return out;
}

std::vector<QPointF> interpolatePoints(const std::vector<ChartPoint>& previous, const std::vector<ChartPoint>& current,
                                       double t) {
  std::vector<QPointF> out;
  out.reserve(current.size());
  // The current list sets the count: surplus previous points vanish at once, and added points
  // appear at their final place without moving.
  for (std::size_t i = 0; i < current.size(); ++i) {
    const ChartPoint& c = current[i];
    if (i < previous.size()) {
      const ChartPoint& p = previous[i];
      out.emplace_back(p.x + (c.x - p.x) * t, p.y + (c.y - p.y) * t);
    } else {
      out.emplace_back(c.x, c.y);
    }
  }
  return out;
}

std::vector<QPointF> plotPoints(const std::vector<QPointF>& normalized, QSizeF size) {
  std::vector<QPointF> out;
  out.reserve(normalized.size());
  const double plotHeight = kPlotShare * size.height();
  // Screen y grows downwards, hence 1 − y: in a height of 100, y = 1 lands at 0, 0.5 at 35 and 0
  // at 70.
  for (const auto& p : normalized) out.emplace_back(p.x() * size.width(), (1 - p.y()) * plotHeight);
  return out;
}

QPainterPath buildSmoothPath(const std::vector<QPointF>& points) {
  QPainterPath path;
  if (points.empty()) return path;
  path.moveTo(points.front());
  // Inner points act as control points, so the curve bends towards them and touches just the first
  // and last. For (0, 0), (10, 20), (20, 0) it curves to (15, 10), then runs straight to the end.
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    path.quadTo(points[i], (points[i] + points[i + 1]) / 2);
  }
  if (points.size() > 1) path.lineTo(points.back());
  return path;
}

QPainterPath buildAreaPath(const QPainterPath& curve, QSizeF size) {
  QPainterPath area = curve;
  // The right corner comes first because the curve is expected to end at the right edge and start
  // at x = 0; otherwise the sides slant.
  area.lineTo(size.width(), size.height() + kAreaOverhang);
  area.lineTo(0, size.height() + kAreaOverhang);
  area.closeSubpath();
  return area;
}

LineChartModel::Paths LineChartModel::paths(QSizeF size) const {
  if (!current_ || current_->empty()) return {};
  // Stands in for a null previous list, so the points are drawn at their current positions.
  static const std::vector<ChartPoint> kNone;
  const auto plotted = plotPoints(interpolatePoints(previous_ ? *previous_ : kNone, *current_, t_), size);
  Paths out;
  out.curve = buildSmoothPath(plotted);
  out.area = buildAreaPath(out.curve, size);
  return out;
}

const QLinearGradient& LineChartModel::chartFillShader(QSizeF size) {
  // Whatever the gradient depends on must be part of this test and be stored below, or a stale
  // gradient would be returned.
  if (!shader_ || shaderSize_ != size || shaderColor_ != color_) {
    QLinearGradient g(QPointF(0, 0), QPointF(0, size.height() + kAreaOverhang));
    g.setColorAt(0, withOpacity38(color_));
    g.setColorAt(1, withOpacity6(color_));
    g.setSpread(QGradient::PadSpread);
    shader_ = g;
    shaderSize_ = size;
    shaderColor_ = color_;
    ++shaderBuilds_;
  }
  return *shader_;
}

bool LineChartModel::shouldRepaint(const LineChartModel& old) const {
  return t_ != old.t_ || previous_ != old.previous_ || current_ != old.current_ || color_ != old.color_;
}

// Size and colour travel with the gradient, so the next chartFillShader call rebuilds it if they
// don't match. The build count carries on too.
void LineChartModel::adoptCache(const LineChartModel& old) {
  shader_ = old.shader_;
  shaderSize_ = old.shaderSize_;
  shaderColor_ = old.shaderColor_;
  shaderBuilds_ = old.shaderBuilds_;
}

QPainterPath starOutline(double points, QSizeF size) {
  QPainterPath path;
  // The negated test also rejects a NaN count.
  if (!(points >= 2) || size.isEmpty()) return path;
  // Corners on the unit circle, tips and valleys alternating, the first tip at twelve o'clock; a fractional
  // count ends with a partial point that closes back to the first tip.
  const double step = kPi / points;
  std::vector<QPointF> corners;
  std::vector<double> rounding;
  // Five points give a step of 36 degrees and ten corners; the small tolerance stops rounding from
  // adding an eleventh on top of the first.
  for (int k = 0; k * step < 2 * kPi - 1e-9; ++k) {
    const double radius = k % 2 == 0 ? 1.0 : StarShape::kInnerRadiusRatio;
    const double angle = -kPi / 2 + k * step;
    corners.emplace_back(radius * std::cos(angle), radius * std::sin(angle));
    rounding.push_back(k % 2 == 0 ? StarShape::kPointRounding : StarShape::kValleyRounding);
  }
  // Each corner is cut back along both edges by half its rounding and bridged by a quadratic through it, so
  // the cuts of neighbouring corners never meet.
  const std::size_t n = corners.size();
  auto cut = [&](std::size_t i, std::size_t toward) {
    // A tip is cut a quarter of the way along its edge and a valley a twentieth, leaving 70 % of
    // the edge between them straight.
    return corners[i] + (corners[toward] - corners[i]) * (rounding[i] / 2);
  };
  path.moveTo(cut(0, n - 1));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t prev = (i + n - 1) % n, next = (i + 1) % n;
    path.lineTo(cut(i, prev));
    path.quadTo(corners[i], cut(i, next));
  }
  path.closeSubpath();
  // Fit the outline's bounds to the box: uniformly, then half of the way to the box's own aspect ratio.
  const QRectF bounds = path.boundingRect();
  // For bounds of 2 × 2 in a 200 × 100 box, sx is 100 and sy 50, so fx becomes 75 and fy stays 50:
  // the star is 150 × 100.
  const double sx = size.width() / bounds.width(), sy = size.height() / bounds.height();
  const double uniform = std::min(sx, sy);
  const double fx = uniform + (sx - uniform) * StarShape::kSquash;
  const double fy = uniform + (sy - uniform) * StarShape::kSquash;
  QTransform fit;
  // QTransform applies the last call first: the outline is centred on the origin, scaled, then
  // moved to the middle of the box.
  fit.translate(size.width() / 2, size.height() / 2);
  fit.scale(fx, fy);
  fit.translate(-bounds.center().x(), -bounds.center().y());
  return fit.map(path);
}

}  // namespace tarvolen::ui_kit
