/*
 * Paints a grid background, a donut chart, a line chart and a star as Qt Quick items, with the
 * shapes computed by helpers and models outside the item classes. A setter stores its value and
 * emits changed(), which each constructor ties to update(), so painting happens later and several
 * changes can share one repaint. Chart lists are kept both as given and as converted vectors,
 * which paint() hands to a fresh model.
 */
#include "app/ui_kit/controls/chart_items.h"

#include <numbers>

#include <QPainter>

namespace tarvolen::ui_kit {

namespace {

// No entry is dropped: one that is not a map, or lacks a key, still adds a segment with value 0 or
// an invalid colour, so positions match the list.
DonutSegments toSegments(const QVariantList& list) {
  auto out = std::make_shared<std::vector<DonutSegment>>();
  for (const QVariant& v : list) {
    const QVariantMap m = v.toMap();
    out->push_back({m.value(QStringLiteral("value")).toDouble(), m.value(QStringLiteral("color")).value<QColor>()});
  }
  return out;
}

ChartPoints toPoints(const QVariantList& list) {
  auto out = std::make_shared<std::vector<ChartPoint>>();
  for (const QVariant& v : list) {
    const QVariantMap m = v.toMap();
    out->push_back({m.value(QStringLiteral("x")).toDouble(), m.value(QStringLiteral("y")).toDouble()});
  }
  return out;
}

// True means the value really changed, which keeps a setter from announcing and repainting for
// nothing. The test is an exact ==, so NaN counts as a change each time.
template <class T>
bool assign(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

}  // namespace

GridBackground::GridBackground(QQuickItem* parent) : QQuickPaintedItem(parent) {
  connect(this, &GridBackground::changed, this, [this] { update(); });
}
void GridBackground::setAccent(Accent a) {
  if (assign(accent_, a)) emit changed();
}
void GridBackground::setLineColor(QColor c) {
  if (assign(line_, c)) emit changed();
}
void GridBackground::setAccentColor(QColor c) {
  if (assign(accentColor_, c)) emit changed();
}

void GridBackground::paint(QPainter* painter) {
  const QSizeF size(width(), height());
  const GridLines lines = gridLines(size);
  // Width 0 makes a cosmetic pen, one pixel wide at any scale. The lines come before antialiasing
  // is switched on, which could blur them, and lie under the accent.
  painter->setPen(QPen(line_, 0));
  for (double x : lines.xs) painter->drawLine(QPointF(x, 0), QPointF(x, size.height()));
  for (double y : lines.ys) painter->drawLine(QPointF(0, y), QPointF(size.width(), y));
  painter->setPen(Qt::NoPen);
  painter->setRenderHint(QPainter::Antialiasing);
  if (accent_ == Accent::Band) {
    painter->setBrush(accentColor_);
    painter->drawPolygon(gridBandPolygon(size));
    return;
  }
  // The blur as a radial fall-off: full colour at the circle's centre, gone about three sigma past its edge.
  const GlowCircle glow = gridGlowCircle(size);
  const double reach = glow.radius + 3 * GlowCircle::kBlurSigma;
  QRadialGradient g(glow.centre, reach);
  QColor clear = accentColor_;
  clear.setAlpha(0);
  g.setColorAt(0, accentColor_);
  // Colour stays full up to the circle's edge and fades only beyond it: with a radius of 60 and a
  // reach of 100 the fade would start at 0.6.
  g.setColorAt(glow.radius / reach, accentColor_);
  g.setColorAt(1, clear);
  painter->setBrush(g);
  painter->drawEllipse(glow.centre, reach, reach);
}

DonutChartPainter::DonutChartPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  connect(this, &DonutChartPainter::changed, this, [this] { update(); });
}
void DonutChartPainter::setPreviousSegments(const QVariantList& list) {
  previousList_ = list;
  previous_ = toSegments(list);
  emit changed();
}
void DonutChartPainter::setSegments(const QVariantList& list) {
  currentList_ = list;
  current_ = toSegments(list);
  emit changed();
}
void DonutChartPainter::setT(double t) {
  if (assign(t_, t)) emit changed();
}
void DonutChartPainter::setTextScale(double s) {
  if (assign(textScale_, s)) emit changed();
}

void DonutChartPainter::paint(QPainter* painter) {
  DonutChartModel model(previous_, current_, t_);
  const DonutGeometry g = model.geometry(QSizeF(width(), height()), textScale_);
  painter->setRenderHint(QPainter::Antialiasing);
  for (const DonutArc& arc : g.arcs) {
    QPen pen(arc.color, g.strokeWidth);
    pen.setCapStyle(Qt::RoundCap);
    painter->setPen(pen);
    // QPainter counts sixteenths of a degree, anticlockwise.
    constexpr double kSixteenths = 16 * 180 / std::numbers::pi;
    // The arc's angles are clockwise radians, hence the factor and the minus: a start of -pi/2
    // becomes about 1440, twelve o'clock, and a sweep of pi/2 about -1440, a quarter turn
    // clockwise.
    painter->drawArc(arc.square, static_cast<int>(-arc.startAngle * kSixteenths),
                     static_cast<int>(-arc.sweep * kSixteenths));
  }
  arcCount_ = static_cast<int>(g.arcs.size());
  emit painted();
}

LineChartPainter::LineChartPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  connect(this, &LineChartPainter::changed, this, [this] { update(); });
}
void LineChartPainter::setPreviousPoints(const QVariantList& list) {
  previousList_ = list;
  previous_ = toPoints(list);
  emit changed();
}
void LineChartPainter::setPoints(const QVariantList& list) {
  currentList_ = list;
  current_ = toPoints(list);
  emit changed();
}
void LineChartPainter::setT(double t) {
  if (assign(t_, t)) emit changed();
}
void LineChartPainter::setColor(QColor c) {
  if (assign(color_, c)) emit changed();
}

void LineChartPainter::paint(QPainter* painter) {
  LineChartModel model(previous_, current_, t_, color_);
  // The cache is handed over before paths() is asked for, as it could not help afterwards; the
  // first paint has no last model to take it from.
  if (last_) model.adoptCache(*last_);
  const QSizeF size(width(), height());
  const auto paths = model.paths(size);
  if (!paths.curve.isEmpty()) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(paths.area, model.chartFillShader(size));
    painter->strokePath(paths.curve, QPen(color_, 2));
  }
  // Kept even when nothing was drawn. The local model is moved from, so this must stay its last
  // use.
  last_ = std::move(model);
}

// The result holds the same x and y maps that setPoints takes, so it can be passed back in.
QVariantList LineChartPainter::normalize(const QVariantList& points) {
  QVariantList out;
  for (const ChartPoint& p : normalizeChartPoints(*toPoints(points))) {
    out.push_back(QVariantMap{{QStringLiteral("x"), p.x}, {QStringLiteral("y"), p.y}});
  }
  return out;
}

StarShapeItem::StarShapeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  connect(this, &StarShapeItem::changed, this, [this] { update(); });
}
void StarShapeItem::setPoints(double p) {
  if (assign(points_, p)) emit changed();
}
void StarShapeItem::setColor(QColor c) {
  if (assign(color_, c)) emit changed();
}
void StarShapeItem::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillPath(starOutline(points_, QSizeF(width(), height())), color_);
}

}  // namespace tarvolen::ui_kit
