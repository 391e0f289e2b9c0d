/*
 * Turns the state of a card, a grouped row or an empty state into the colours, radii, outline and
 * offset to draw, with functions that keep nothing between calls. schemeRole resolves one colour
 * name through the scheme and the two tables here, and cardColors builds a card's whole palette on
 * it. itemPositionFor yields the place that groupedRowShape turns into corner radii and a divider.
 * starCorners computes the points that starPainterPath joins into a closed outline.
 */
#include "app/settings/controls/card_style.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <QPointF>
#include <array>
#include <utility>

namespace tarvolen::settings {
namespace {

// Roles the scheme may leave unset, with the role that stands in for each.
constexpr std::array<std::pair<const char*, const char*>, 11> kFallbacks{{
    {"primaryContainer", "primary"},
    {"surfaceContainerLowest", "surface"},
    {"surfaceContainerLow", "surface"},
    {"surfaceContainer", "surface"},
    {"surfaceContainerHigh", "surface"},
    {"surfaceContainerHighest", "surface"},
    {"secondaryContainer", "secondary"},
    {"onSecondaryContainer", "onSecondary"},
    {"onSurfaceVariant", "onSurface"},
    {"outlineVariant", "outline"},
    {"tertiary", "secondary"},
}};

// The theme's own colours when the scheme is not there yet (the shell's defaults).
constexpr std::array<std::pair<const char*, QRgb>, 9> kDefaults{{
    {"shadow", 0xFF000000},
    {"primary", 0xFF356FF6},
    {"secondary", 0xFF565F71},
    {"onSecondary", 0xFFFFFFFF},
    {"surface", 0xFFF2F5FB},
    {"onSurface", 0xFF071021},
    {"outline", 0xFF74777F},
    {"error", 0xFFBA1A1A},
    {"onError", 0xFFFFFFFF},
}};

QColor withAlpha(QColor c, int alpha) {
  c.setAlpha(alpha);
  return c;
}

}  // namespace

QColor schemeRole(const QVariantMap& scheme, const QString& role) {
  QString name = role;
  for (int hop = 0; hop < 3; ++hop) {
    const auto it = scheme.constFind(name);
    if (it != scheme.constEnd()) {
      const QColor c = it->value<QColor>();
      if (c.isValid()) return c;
    }
    const auto fb = std::find_if(kFallbacks.begin(), kFallbacks.end(),
                                 [&](const auto& f) { return name == QLatin1String(f.first); });
    if (fb == kFallbacks.end()) break;
    name = QLatin1String(fb->second);
  }
  // `name` is now the last role reached, not the one asked for. A role in neither table ends as
  // black.
  const auto d = std::find_if(kDefaults.begin(), kDefaults.end(),
                              [&](const auto& f) { return name == QLatin1String(f.first); });
  return d == kDefaults.end() ? QColor(Qt::black) : QColor::fromRgba(d->second);
}

// Error wins over selection for foreground, ink and border, while the background follows selection
// alone.
CardColors cardColors(const CardState& s, const QVariantMap& scheme) {
  const auto role = [&](const char* r) { return schemeRole(scheme, QLatin1String(r)); };
  CardColors out;
  if (s.type == CardType::filled)
    out.background = s.selected ? withAlpha(role("secondaryContainer"), 204) : role("surfaceContainerHigh");
  else
    out.background = s.selected ? role("secondaryContainer") : role("surfaceContainerLow");
  out.foreground = s.error ? role("error") : s.selected ? role("onSecondaryContainer") : role("onSurfaceVariant");
  out.ink = s.error ? role("error") : role("primary");
  // A filled card has a border only in error, and `active` changes nothing on it.
  if (s.type == CardType::filled) {
    if (s.error) out.border = role("error");
    return out;
  }
  if (s.error) {
    // Out of 255: 204 is 80 %, 153 is 60 %, 97 is about 38 % and 77 about 30 %.
    const int alpha = s.active ? (s.selected ? 204 : 97) : (s.selected ? 153 : 77);
    out.border = withAlpha(role("error"), alpha);
  } else if (s.active) {
    out.border = withAlpha(role("primary"), s.selected ? 204 : 153);
  } else {
    out.border = s.selected ? role("primary") : role("surfaceContainerHighest");
  }
  return out;
}

ItemPosition itemPositionFor(int index, int count) {
  // Tested first, since a lone row at index 0 would otherwise count as a start and lose its
  // rounded bottom.
  if (count <= 1) return ItemPosition::startAndEnd;
  if (index <= 0) return ItemPosition::start;
  if (index >= count - 1) return ItemPosition::end;
  return ItemPosition::middle;
}

GroupedRowShape groupedRowShape(ItemPosition position, bool dragged, bool error) {
  GroupedRowShape shape;
  const bool first = position == ItemPosition::start || position == ItemPosition::startAndEnd;
  const bool last = position == ItemPosition::end || position == ItemPosition::startAndEnd;
  shape.stadium = dragged;
  shape.topRadius = !dragged && first ? 24 : 0;
  shape.bottomRadius = !dragged && last ? 24 : 0;
  shape.divider = !error && !dragged && !last;
  return shape;
}

namespace {

// Each corner with the two points its rounding cuts back to, in drawing order.
struct StarCorner {
  QPointF in, here, out;
};

std::vector<StarCorner> starCorners(const StarParams& star, double width, double height) {
  const int n = std::max(3, star.points);
  const double cx = width / 2, cy = height / 2;
  const double outer = std::min(width, height) / 2;
  // A polygon's edge midpoints lie at cos(pi / n) of its radius: squash pulls the valleys there.
  const double polygonRatio = std::cos(std::numbers::pi / n);
  // With 5 points and innerRatio 0.5, squash 1 gives cos(36°), about 0.81 of the outer radius, and
  // squash 0.5 gives about 0.65.
  const double inner = outer * (star.innerRatio + (polygonRatio - star.innerRatio) * std::clamp(star.squash, 0.0, 1.0));
  const double turn = star.rotation * std::numbers::pi / 180;
  std::vector<QPointF> points;
  std::vector<double> rounding;
  for (int i = 0; i < 2 * n; ++i) {
    const double r = i % 2 == 0 ? outer : inner;
    // Starting at -90° puts the first tip at the top; y grows downwards, so rising angles run
    // clockwise.
    const double a = -std::numbers::pi / 2 + turn + i * std::numbers::pi / n;
    points.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
    rounding.push_back(std::clamp(i % 2 == 0 ? star.pointRounding : star.valleyRounding, 0.0, 1.0));
  }
  const auto lerp = [](QPointF a, QPointF b, double t) { return a + (b - a) * t; };
  std::vector<StarCorner> corners;
  const std::size_t m = points.size();
  for (std::size_t i = 0; i < m; ++i) {
    // Adding m before the subtraction keeps the unsigned index from wrapping below zero at i = 0.
    const QPointF prev = points[(i + m - 1) % m], here = points[i], next = points[(i + 1) % m];
    // At most half an edge, so the cuts of two neighbouring corners meet at the midpoint at
    // rounding 1 and cannot overlap.
    const double cut = rounding[i] / 2;
    corners.push_back({lerp(here, prev, cut), here, lerp(here, next, cut)});
  }
  return corners;
}

}  // namespace

QPainterPath starPainterPath(const StarParams& star, double width, double height) {
  QPainterPath path;
  bool first = true;
  for (const StarCorner& c : starCorners(star, width, height)) {
    if (first)
      path.moveTo(c.in);
    else
      path.lineTo(c.in);
    // The corner is the curve's control point. With rounding 0 all three points coincide and the
    // corner stays sharp.
    path.quadTo(c.here, c.out);
    first = false;
  }
  path.closeSubpath();
  return path;
}

double emptyStateTop(double areaHeight, double contentHeight) {
  // An area of 800 with content of 400 gives 150; content taller than the area gives 0.
  return std::max(0.0, (areaHeight - contentHeight) * 0.375);
}

}  // namespace tarvolen::settings
