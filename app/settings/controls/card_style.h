// What the shared cards, grouped rows and empty states compute rather than draw: card colours per state from the
// ambient scheme (with the scheme's fallbacks), a row's place in its group, and the empty state's offset.
#pragma once

#include <optional>

#include <QColor>
#include <QPainterPath>
#include <QString>
#include <QVariantMap>

namespace tarvolen::settings {

enum class CardType { plain, filled };

struct CardState {
  CardType type = CardType::plain;
  bool selected = false;
  bool error = false;
  bool active = false;  // hovered, focused or pressed
};

struct CardColors {
  QColor background;
  QColor foreground;
  QColor ink;
  std::optional<QColor> border;  // none: no border drawn
};

// A role of `scheme` (role name to colour), else its fallback role, else the theme's default for the base role.
QColor schemeRole(const QVariantMap& scheme, const QString& role);

CardColors cardColors(const CardState& state, const QVariantMap& scheme);

// A row's place in a group of `count` rows.
enum class ItemPosition { start, middle, end, startAndEnd };
ItemPosition itemPositionFor(int index, int count);

struct GroupedRowShape {
  double topRadius = 0;
  double bottomRadius = 0;
  bool stadium = false;
  bool divider = false;
};
// Rounded ends of 24 at the group's ends, a stadium while dragged; the divider under every row but the last, and
// none for an error row or a dragged one.
GroupedRowShape groupedRowShape(ItemPosition position, bool dragged, bool error);

// The star behind an empty-state drawing, filling a w x h box: `points` points whose valleys
// lie at `innerRatio` of the outer radius; `squash` from 0 (the star) to 1 (the polygon through its points)
// moves the valleys out; each corner is cut back by its rounding (0 to 1) of the shorter edge's half and joined by
// a curve; `rotation` turns it clockwise, in degrees.
struct StarParams {
  int points = 5;
  double innerRatio = 0.5;
  double pointRounding = 0;
  double valleyRounding = 0;
  double rotation = 0;
  double squash = 0;
};
QPainterPath starPainterPath(const StarParams& star, double width, double height);

// 37.5 % of the free height above the content, never negative.
double emptyStateTop(double areaHeight, double contentHeight);

}  // namespace tarvolen::settings
