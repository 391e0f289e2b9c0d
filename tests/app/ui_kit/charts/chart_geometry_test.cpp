// The painters' geometry: grid lines, ring arcs and their gaps, the log-scale animation of shares, the line
// chart's curve and area, and the star outline.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app/ui_kit/charts/chart_geometry.h"

namespace tarvolen::ui_kit {
namespace {

constexpr double kPi = std::numbers::pi;

DonutSegments segments(std::vector<double> values) {
  auto list = std::make_shared<std::vector<DonutSegment>>();
  for (double v : values) list->push_back({v, QColor(Qt::red)});
  return list;
}

double expectedGap(QSizeF size, double textScale) {
  const double r = std::min(size.width(), size.height()) / 2;
  const double w = scaleSizeForTextScale(10, textScale);
  return 2 * std::asin(w / ((r - w / 2) * 2)) * 1.2;
}

TEST(ChartGeometryTest, GridLinesStopBelowTheEdge) {
  struct Case {
    QSizeF size;
    std::vector<double> xs, ys;
  };
  for (const Case& c : {Case{{102, 34}, {0, 34, 68}, {0}}, Case{{103, 35}, {0, 34, 68, 102}, {0, 34}},
                        Case{{0, 0}, {}, {}}}) {
    const GridLines lines = gridLines(c.size);
    EXPECT_EQ(lines.xs, c.xs) << c.size.width();
    EXPECT_EQ(lines.ys, c.ys) << c.size.height();
  }
  const GlowCircle glow = gridGlowCircle({200, 100});
  EXPECT_EQ(glow.centre, QPointF(144, 18));
  EXPECT_DOUBLE_EQ(glow.radius, 28);
  const QPolygonF band = gridBandPolygon({100, 100});
  EXPECT_EQ(band.front(), QPointF(62, 0));
  EXPECT_EQ(band[3], QPointF(38, 100));
  EXPECT_TRUE(band.isClosed());
}

TEST(ChartGeometryTest, TextScaleMovesSizesByHalf) {
  EXPECT_DOUBLE_EQ(scaleSizeForTextScale(10, 0.8), 9);
  EXPECT_DOUBLE_EQ(scaleSizeForTextScale(10, 1.0), 10);
  EXPECT_DOUBLE_EQ(scaleSizeForTextScale(10, 1.4), 12);
  EXPECT_EQ(withOpacity15(QColor(10, 20, 30, 200)), QColor(10, 20, 30, 38));
  EXPECT_EQ(withOpacity38(QColor(10, 20, 30)).alpha(), 97);
  EXPECT_EQ(withOpacity6(QColor(10, 20, 30)).alpha(), 15);
}

TEST(ChartGeometryTest, RingSummingToZeroOrEmptyDrawsNothing) {
  for (const auto& list : {segments({}), DonutSegments{}}) {
    DonutChartModel model(list, list, 1);
    EXPECT_TRUE(model.geometry({100, 100}, 1).arcs.empty());
  }
  // Between lists of one length a share is never drawn below 1, so zeros then show as equal parts.
  DonutChartModel animated(segments({0, 0}), segments({0, 0}), 1);
  EXPECT_EQ(animated.geometry({100, 100}, 1).arcs.size(), 2u);
  // Shares that just changed count draw raw values, so all-zero still draws nothing.
  DonutChartModel changed(segments({5}), segments({0, 0}), 0.5);
  EXPECT_TRUE(changed.geometry({100, 100}, 1).arcs.empty());
}

TEST(ChartGeometryTest, OneSegmentSweepsAllButOneGapFromTheTop) {
  DonutChartModel model(segments({5}), segments({5}), 1);
  const DonutGeometry g = model.geometry({100, 80}, 1);
  ASSERT_EQ(g.arcs.size(), 1u);
  EXPECT_DOUBLE_EQ(g.strokeWidth, 10);
  EXPECT_NEAR(g.gap, expectedGap({100, 80}, 1), 1e-12);
  EXPECT_NEAR(g.arcs[0].sweep, 2 * kPi - g.gap, 1e-12);
  EXPECT_NEAR(g.arcs[0].startAngle, g.gap / 2 - kPi / 2, 1e-12);
  // Radius 40, stroke inside: a square of side 70 on the centre.
  EXPECT_EQ(g.arcs[0].square, QRectF(15, 5, 70, 70));
  // The stroke follows the text scale.
  DonutChartModel scaled(segments({5}), segments({5}), 1);
  EXPECT_DOUBLE_EQ(scaled.geometry({100, 100}, 1.4).strokeWidth, 12);
}

TEST(ChartGeometryTest, EqualCountsAtTheEndDrawValuePlusOne) {
  DonutChartModel model(segments({3, 4}), segments({0, 9}), 1);
  const auto& shown = model.interpolateDonutSegments();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_DOUBLE_EQ(shown[0].value, 1);
  EXPECT_NEAR(shown[1].value, 10, 1e-9);
  const DonutGeometry g = model.geometry({100, 100}, 1);
  ASSERT_EQ(g.arcs.size(), 2u);
  EXPECT_NEAR(g.arcs[1].sweep / g.arcs[0].sweep, 10, 1e-9);
  // Halfway on the log scale: L(1) = 1 and L(100) = 3 meet at 2, shown as 10 + 1.
  DonutChartModel half(segments({1}), segments({100}), 0.5);
  EXPECT_NEAR(half.interpolateDonutSegments()[0].value, 11, 1e-9);
  // The list is computed once per t.
  EXPECT_EQ(&model.interpolateDonutSegments(), &shown);
}

TEST(ChartGeometryTest, ZeroShareTakesNoGapButItsGapIsSubtracted) {
  // Counts differ, so raw values: the zero is skipped.
  DonutChartModel model(segments({1}), segments({0, 3, 1}), 1);
  const DonutGeometry g = model.geometry({100, 100}, 1);
  ASSERT_EQ(g.arcs.size(), 2u);
  const double available = 2 * kPi - 3 * g.gap;
  EXPECT_NEAR(g.arcs[0].sweep, available * 3 / 4, 1e-12);
  EXPECT_NEAR(g.arcs[1].sweep, available / 4, 1e-12);
  EXPECT_NEAR(g.arcs[0].startAngle, g.gap / 2 - kPi / 2, 1e-12);
  EXPECT_NEAR(g.arcs[1].startAngle, g.arcs[0].startAngle + g.arcs[0].sweep + g.gap, 1e-12);
  // What is left empty: two gaps and the zero's gap, more than the two drawn segments' own.
  const double end = g.arcs[1].startAngle + g.arcs[1].sweep;
  EXPECT_NEAR(2 * kPi - (end - g.arcs[0].startAngle), 2 * g.gap, 1e-12);
}

TEST(ChartGeometryTest, RepaintFollowsListIdentityAndT) {
  auto a = segments({1, 2});
  auto equal = segments({1, 2});
  const DonutChartModel base(a, a, 0.5);
  EXPECT_FALSE(DonutChartModel(a, a, 0.5).shouldRepaint(base));
  EXPECT_TRUE(DonutChartModel(a, equal, 0.5).shouldRepaint(base));
  EXPECT_TRUE(DonutChartModel(a, a, 0.6).shouldRepaint(base));
  auto p = std::make_shared<std::vector<ChartPoint>>();
  const LineChartModel line(p, p, 1, Qt::red);
  EXPECT_FALSE(LineChartModel(p, p, 1, Qt::red).shouldRepaint(line));
  EXPECT_TRUE(LineChartModel(p, p, 1, Qt::blue).shouldRepaint(line));
  EXPECT_TRUE(LineChartModel(p, std::make_shared<std::vector<ChartPoint>>(), 1, Qt::red).shouldRepaint(line));
}

TEST(ChartGeometryTest, NormalisingEqualValuesGivesZeroNotNaN) {
  EXPECT_TRUE(normalizeChartPoints({}).empty());
  EXPECT_EQ(normalizeChartPoints({{5, 7}}), (std::vector<ChartPoint>{{0, 0}}));
  EXPECT_EQ(normalizeChartPoints({{1, 3}, {2, 3}, {5, 3}}),
            (std::vector<ChartPoint>{{0, 0}, {0.25, 0}, {1, 0}}));
  EXPECT_EQ(normalizeChartPoints({{0, 10}, {4, 20}}), (std::vector<ChartPoint>{{0, 0}, {1, 1}}));
}

TEST(ChartGeometryTest, TwoPointsDrawAStraightLineAndTheAreaReachesBelowTheEdge) {
  auto points = std::make_shared<std::vector<ChartPoint>>(std::vector<ChartPoint>{{0, 0}, {1, 1}});
  LineChartModel model(points, points, 1, Qt::red);
  const auto paths = model.paths({200, 100});
  ASSERT_EQ(paths.curve.elementCount(), 2);
  EXPECT_TRUE(paths.curve.elementAt(1).isLineTo());
  EXPECT_EQ(QPointF(paths.curve.elementAt(0)), QPointF(0, 70));
  EXPECT_EQ(QPointF(paths.curve.elementAt(1)), QPointF(200, 0));
  EXPECT_DOUBLE_EQ(paths.area.boundingRect().bottom(), 104);
  EXPECT_TRUE(LineChartModel(points, std::make_shared<std::vector<ChartPoint>>(), 1, Qt::red)
                  .paths({200, 100})
                  .curve.isEmpty());
}

TEST(ChartGeometryTest, SmoothPathBendsThroughMidpoints) {
  const QPainterPath path = buildSmoothPath({{0, 0}, {10, 10}, {20, 0}, {30, 10}});
  // move, two quadratics (kept as cubics: two controls and the end each), line.
  ASSERT_EQ(path.elementCount(), 8);
  EXPECT_TRUE(path.elementAt(1).isCurveTo());
  // The cubic form of a quadratic from (0, 0) over (10, 10): its first control two thirds of the way there.
  EXPECT_NEAR(path.elementAt(1).x, 20.0 / 3, 1e-9);
  EXPECT_EQ(QPointF(path.elementAt(3)), QPointF(15, 5));
  EXPECT_EQ(QPointF(path.elementAt(6)), QPointF(25, 5));
  EXPECT_TRUE(path.elementAt(7).isLineTo());
  EXPECT_EQ(QPointF(path.elementAt(7)), QPointF(30, 10));
}

TEST(ChartGeometryTest, ExtraPointsStartAtTheirPlacesAndOthersMoveLinearly) {
  const auto shown = interpolatePoints({{0, 0}}, {{1, 1}, {0.5, 0.25}}, 0.25);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], QPointF(0.25, 0.25));
  EXPECT_EQ(shown[1], QPointF(0.5, 0.25));
}

TEST(ChartGeometryTest, FillShaderIsMadeOncePerSizeAndColour) {
  auto p = std::make_shared<std::vector<ChartPoint>>(std::vector<ChartPoint>{{0, 0}, {1, 1}});
  LineChartModel first(p, p, 1, QColor(0, 0, 255));
  const QLinearGradient& g = first.chartFillShader({100, 50});
  EXPECT_EQ(g.finalStop(), QPointF(0, 54));
  EXPECT_EQ(g.stops().front().second, QColor(0, 0, 255, 97));
  EXPECT_EQ(g.stops().back().second, QColor(0, 0, 255, 15));
  LineChartModel next(p, p, 1, QColor(0, 0, 255));
  next.adoptCache(first);
  next.chartFillShader({100, 50});
  EXPECT_EQ(next.shaderBuilds(), 1);
  next.chartFillShader({100, 60});
  EXPECT_EQ(next.shaderBuilds(), 2);
}

// Tips: corners of the outline farther from the centre than both neighbours, the squash taken back out.
int countTips(const QPainterPath& path) {
  const QPolygonF poly = path.toFillPolygon();
  const QRectF b = path.boundingRect();
  std::vector<double> d;
  for (const QPointF& p : poly) {
    d.push_back(std::hypot((p.x() - b.center().x()) / b.width(), (p.y() - b.center().y()) / b.height()));
  }
  if (d.size() > 1 && poly.isClosed()) d.pop_back();
  int tips = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] > d[(i + d.size() - 1) % d.size()] && d[i] >= d[(i + 1) % d.size()]) ++tips;
  }
  return tips;
}

TEST(ChartGeometryTest, StarHasItsPointsInsideItsBox) {
  for (int n : {3, 5, 9}) {
    for (QSizeF box : {QSizeF(40, 40), QSizeF(100, 40)}) {
      const QPainterPath star = starOutline(n, box);
      const QRectF bounds = star.boundingRect();
      EXPECT_GE(bounds.left(), -1e-9) << n;
      EXPECT_GE(bounds.top(), -1e-9) << n;
      EXPECT_LE(bounds.right(), box.width() + 1e-9) << n;
      EXPECT_LE(bounds.bottom(), box.height() + 1e-9) << n;
      EXPECT_EQ(countTips(star), n) << n << " in " << box.width();
    }
  }
  // Squashed halfway: a 100 × 40 box gives a star wider than high, narrower than the box.
  const QRectF wide = starOutline(5, {100, 40}).boundingRect();
  EXPECT_GT(wide.width(), wide.height());
  EXPECT_LT(wide.width(), 100);
  EXPECT_TRUE(starOutline(1, {40, 40}).isEmpty());
  EXPECT_TRUE(starOutline(5, {0, 40}).isEmpty());
  EXPECT_FALSE(starOutline(4.5, {40, 40}).isEmpty());
}

}  // namespace
}  // namespace tarvolen::ui_kit
