// What the kit's painters draw, as plain geometry: the background grid, the ring chart's arcs, the line chart's
// curve and area, and the rounded star. The painters (chart_painters.h) only stroke and fill these, so every
// shape is tested without a window.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace tarvolen::ui_kit {

// A size grows or shrinks by half as much as the text does: size × ((s − 1) × 0.5 + 1).
double scaleSizeForTextScale(double size, double textScale);
// The colour with its alpha replaced (15, 38 and 97 of 255).
QColor withOpacity6(QColor c);
QColor withOpacity15(QColor c);
QColor withOpacity38(QColor c);

// Grid lines every 34 units, x = 0, 34, ... below the width and y likewise below the height.
inline constexpr double kGridStep = 34;
struct GridLines {
  std::vector<double> xs;
  std::vector<double> ys;
};
GridLines gridLines(QSizeF size);
// The accent shapes of the two backgrounds.
struct GlowCircle {
  QPointF centre;
  double radius;
  static constexpr double kBlurSigma = 70;
};
GlowCircle gridGlowCircle(QSizeF size);
QPolygonF gridBandPolygon(QSizeF size);

struct DonutSegment {
  double value = 0;
  QColor color;
  friend bool operator==(const DonutSegment&, const DonutSegment&) = default;
};
// Lists are compared by identity (a host rebuilt with the same list does not restart), so they are shared.
using DonutSegments = std::shared_ptr<const std::vector<DonutSegment>>;

struct DonutArc {
  QRectF square;       // the arc's circle, the stroke lying inside the painted area
  double startAngle;   // radians, clockwise from three o'clock (screen coordinates)
  double sweep;        // radians
  QColor color;
};
struct DonutGeometry {
  double strokeWidth = 0;
  double gap = 0;
  std::vector<DonutArc> arcs;
};

// The ring chart's painter state: both lists, the animation value, and the segment list last computed for t.
class DonutChartModel {
 public:
  DonutChartModel(DonutSegments previous, DonutSegments current, double t)
      : previous_(std::move(previous)), current_(std::move(current)), t_(t) {}

  // Between two lists of one length each value moves on a log scale and is never drawn below 1; otherwise the
  // current list unchanged. Computed once per t.
  const std::vector<DonutSegment>& interpolateDonutSegments();
  // Arcs for an area of `size` at `textScale`; none when the segments sum to 0 or less.
  DonutGeometry geometry(QSizeF size, double textScale);
  // Another t, or another list object on either side.
  bool shouldRepaint(const DonutChartModel& old) const;

  double t() const { return t_; }

 private:
  DonutSegments previous_;
  DonutSegments current_;
  double t_;
  std::optional<double> cachedT_;
  std::vector<DonutSegment> cached_;
};

struct ChartPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ChartPoint&, const ChartPoint&) = default;
};
using ChartPoints = std::shared_ptr<const std::vector<ChartPoint>>;

// Each coordinate mapped to 0..1 over the points' range; a coordinate of one value throughout gives 0.
std::vector<ChartPoint> normalizeChartPoints(const std::vector<ChartPoint>& points);
// previous + (current − previous) × t where the previous list has the index, else the current point.
std::vector<QPointF> interpolatePoints(const std::vector<ChartPoint>& previous, const std::vector<ChartPoint>& current,
                                       double t);
// Normalised points placed in the top 70 % of the area, y pointing up.
std::vector<QPointF> plotPoints(const std::vector<QPointF>& normalized, QSizeF size);
// Quadratic segments through the midpoints, the last stretch straight; two points give a straight line.
QPainterPath buildSmoothPath(const std::vector<QPointF>& points);
// The curve closed along a line 4 below the bottom edge.
QPainterPath buildAreaPath(const QPainterPath& curve, QSizeF size);

// The line chart's painter state, with the fill gradient kept per size and colour.
class LineChartModel {
 public:
  LineChartModel(ChartPoints previous, ChartPoints current, double t, QColor color)
      : previous_(std::move(previous)), current_(std::move(current)), t_(t), color_(color) {}

  struct Paths {
    QPainterPath curve;
    QPainterPath area;
  };
  // Empty paths when there are no current points.
  Paths paths(QSizeF size) const;
  // From the colour at alpha 97 at the top to alpha 15 at height + 4.
  const QLinearGradient& chartFillShader(QSizeF size);
  int shaderBuilds() const { return shaderBuilds_; }
  bool shouldRepaint(const LineChartModel& old) const;
  // A later painter keeps an earlier one's gradient when size and colour match.
  void adoptCache(const LineChartModel& old);

  QColor color() const { return color_; }

 private:
  ChartPoints previous_;
  ChartPoints current_;
  double t_;
  QColor color_;
  std::optional<QLinearGradient> shader_;
  QSizeF shaderSize_;
  QColor shaderColor_;
  int shaderBuilds_ = 0;
};

// The rounded star over (0, 0)–size: `points` tips (fractional while animated), inner radius 0.8 of the outer,
// tips rounded 0.5, valleys 0.1, no rotation, squashed halfway towards the box's aspect ratio.
struct StarShape {
  static constexpr double kInnerRadiusRatio = 0.8;
  static constexpr double kPointRounding = 0.5;
  static constexpr double kValleyRounding = 0.1;
  static constexpr double kSquash = 0.5;
};
QPainterPath starOutline(double points, QSizeF size);

}  // namespace tarvolen::ui_kit
