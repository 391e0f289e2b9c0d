/*
 * Answers calls from the QML views by turning their strings and maps into C++ types, calling the
 * functions that do the computing, and packing the results under string keys. Row places cross
 * this border as text: itemPosition writes a name that groupedRowShape reads back, so positionName
 * and positionOf have to agree on the spelling. The constructor registers the fonts, so that is
 * done before a view can read a family name or glyph.
 */
#include "app/settings/controls/controls_singleton.h"

#include "app/settings/controls/card_style.h"
#include "app/settings/controls/emoji_runs.h"
#include "app/settings/controls/themed_assets.h"
#include "app/state/http/network_detection_card.h"
#include "app/ui_kit/metrics/text_metrics.h"

namespace tarvolen::settings {
namespace {

const char* positionName(ItemPosition p) {
  switch (p) {
    case ItemPosition::start: return "start";
    case ItemPosition::middle: return "middle";
    case ItemPosition::end: return "end";
    case ItemPosition::startAndEnd: return "startAndEnd";
  }
  // Reached only for a value outside the enumerators. Without a default label, a compiler can warn
  // when a new enumerator is not handled above.
  return "middle";
}

// An unknown name counts as a middle row, which gets square corners.
ItemPosition positionOf(const QString& name) {
  if (name == QLatin1String("start")) return ItemPosition::start;
  if (name == QLatin1String("end")) return ItemPosition::end;
  if (name == QLatin1String("startAndEnd")) return ItemPosition::startAndEnd;
  return ItemPosition::middle;
}

}  // namespace

// The results are dropped here, so a missing font does not stop the object from being built;
// emojiFamily and iconFamily return their names either way.
ControlsLogic::ControlsLogic(QObject* parent) : QObject(parent) {
  registerEmojiFont();
  registerIconFont();
}

QString ControlsLogic::emojiFamily() const { return QLatin1String(kEmojiFamily); }
QString ControlsLogic::defaultIconGlyph() const { return QString(QChar(kDefaultIconGlyph)); }
QString ControlsLogic::iconFamily() const { return QLatin1String(kIconFamily); }
QString ControlsLogic::forwardIconGlyph() const { return QString(QChar(kForwardIconGlyph)); }
QString ControlsLogic::checkIconGlyph() const { return QString(QChar(kCheckIconGlyph)); }
QString ControlsLogic::closeIconGlyph() const { return QString(QChar(kCloseIconGlyph)); }
// Calls registerIconFont again for its result instead of storing the constructor's, so that
// function has to bear repeated calls.
bool ControlsLogic::iconFontLoaded() const { return registerIconFont(); }

double ControlsLogic::bodyMediumHeight() const {
  // Measured at the first read and kept for the whole process, which fits the property being
  // CONSTANT.
  static const double height = ui_kit::TextMetrics(1.0).bodyMediumHeight();
  return height;
}

QVariantMap ControlsLogic::cardColors(const QString& type, bool selected, bool error, bool active,
                                      const QVariantMap& scheme) const {
  // Every type name other than "filled" is taken as plain.
  const CardState state{type == QLatin1String("filled") ? CardType::filled : CardType::plain, selected, error, active};
  // The namespace is needed: inside the class the plain name finds this method, which hides the
  // free function. The same holds for the other qualified calls below.
  const CardColors c = settings::cardColors(state, scheme);
  // The map always carries a colour under "border", so hasBorder is what tells a missing border
  // from a drawn one.
  return {{QStringLiteral("background"), c.background},
          {QStringLiteral("foreground"), c.foreground},
          {QStringLiteral("ink"), c.ink},
          {QStringLiteral("border"), c.border.value_or(QColor(Qt::transparent))},
          {QStringLiteral("hasBorder"), c.border.has_value()}};
}

QColor ControlsLogic::role(const QVariantMap& scheme, const QString& name) const { return schemeRole(scheme, name); }

QString ControlsLogic::itemPosition(int index, int count) const {
  return QLatin1String(positionName(itemPositionFor(index, count)));
}

QVariantMap ControlsLogic::groupedRowShape(const QString& position, bool dragged, bool error) const {
  const GroupedRowShape s = settings::groupedRowShape(positionOf(position), dragged, error);
  return {{QStringLiteral("topRadius"), s.topRadius},
          {QStringLiteral("bottomRadius"), s.bottomRadius},
          {QStringLiteral("stadium"), s.stadium},
          {QStringLiteral("divider"), s.divider}};
}

double ControlsLogic::dashboardCardHeight(int rows) const { return state::dashboardCardHeight(rows, 1.0); }

double ControlsLogic::emptyStateTop(double areaHeight, double contentHeight) const {
  return settings::emptyStateTop(areaHeight, contentHeight);
}

QString ControlsLogic::emojiRichText(const QString& text) const { return settings::emojiRichText(text); }

QVariantList ControlsLogic::emojiRuns(const QString& text) const {
  QVariantList out;
  // start and length count UTF-16 units, as mid does, so surrogate pairs stay whole. An "a"
  // followed by one emoji gives two entries, the first with emoji false and the second with true.
  for (const EmojiRun& r : splitEmojiRuns(text))
    out.push_back(QVariantMap{{QStringLiteral("text"), text.mid(r.start, r.length)},
                              {QStringLiteral("emoji"), r.emoji}});
  return out;
}

QString ControlsLogic::themedSvgUrl(const QString& path, const QVariantMap& scheme) const {
  return settings::themedSvgUrl(path, scheme);
}

QVariantMap ControlsLogic::iconViewSource(const QString& text) const {
  const IconViewSource s = settings::iconViewSource(text);
  // Kinds other than image and address are reported as "default".
  const char* kind = s.kind == IconViewSource::image ? "image" : s.kind == IconViewSource::address ? "address" : "default";
  return {{QStringLiteral("kind"), QLatin1String(kind)}, {QStringLiteral("url"), s.url}};
}

}  // namespace tarvolen::settings
