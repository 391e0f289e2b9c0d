/*
 * Computes text sizes from font metrics without drawing, at a text scale fixed when the object is
 * made. The named heights go through lineHeight, which lays a text out once per key and then
 * answers from the cache. The padding and the row extent are kept longer, in process-wide values
 * that ignore later scales.
 */
#include "app/ui_kit/metrics/text_metrics.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>

namespace tarvolen::ui_kit {

double clampTextScale(double scale) {
  // NaN compares false with both bounds, so the clamp would let it through.
  if (std::isnan(scale)) return 1.0;
  return std::clamp(scale, kMinTextScale, kMaxTextScale);
}

double getOrPutCached(std::map<std::string, double>& map, const std::string& key,
                      const std::function<double()>& compute) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(key, compute()).first;
  return it->second;
}

TextMetrics::TextMetrics(double textScale, QFont baseFont)
    : textScale_(clampTextScale(textScale)), baseFont_(std::move(baseFont)) {}

QFont TextMetrics::fontFor(const TextStyle& style) const {
  QFont font = baseFont_;
  // Whole pixels: 11 at scale 1.4 is 15.4 and becomes 15. Qt does not accept a pixel size of 0,
  // hence the minimum.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(style.size * textScale_))));
  font.setWeight(style.weight);
  return font;
}

QSizeF TextMetrics::layoutText(const TextDescription& text, std::optional<double> maxWidth) {
  ++layouts_;
  const QFontMetricsF fm(fontFor(text.style));
  const double line = text.style.lineHeight > 0 ? text.style.lineHeight * textScale_ : fm.height();
  const QStringList paragraphs = text.text.split(QLatin1Char('\n'));
  double width = 0;
  int lines = 0;
  for (const QString& p : paragraphs) {
    if (text.maxLines > 0 && lines >= text.maxLines) break;
    double w = fm.horizontalAdvance(p);
    // Long paragraphs are shortened, not wrapped, so each counts as one line. Two paragraphs of
    // line height 20 at scale 1.2 are 48 high, and an empty text still has one line.
    if (maxWidth && w > *maxWidth) w = fm.horizontalAdvance(fm.elidedText(p, Qt::ElideRight, *maxWidth));
    width = std::max(width, w);
    ++lines;
  }
  return {width, lines * line};
}

double TextMetrics::lineHeight(const std::string& key, const TextStyle& style) {
  // The key alone identifies the entry: a second style under a used key gets the first style's
  // height.
  return getOrPutCached(cache_, key, [&] { return layoutText({QStringLiteral("X"), style}).height(); });
}

double TextMetrics::bodyMediumHeight() { return lineHeight("bodyMediumHeight", kBodyMedium); }
double TextMetrics::bodyLargeHeight() { return lineHeight("bodyLargeHeight", kBodyLarge); }
double TextMetrics::bodySmallHeight() { return lineHeight("bodySmallHeight", kBodySmall); }
double TextMetrics::labelSmallHeight() { return lineHeight("labelSmallHeight", kLabelSmall); }
double TextMetrics::titleMediumHeight() { return lineHeight("titleMediumHeight", kTitleMedium); }

double shrinkSizeForTextScale(double size, double textScale) {
  // At scale 0.8 the factor is 0.9, so 16 becomes 14.4; at 1.4 it would be 1.2 and is held at 1.
  return size * std::min(1.0, (textScale - 1) * 0.5 + 1);
}

double defaultContentPadding(double textScale, FirstUseValue& once) {
  return once.get([&] { return shrinkSizeForTextScale(16, textScale); });
}

double defaultContentPadding(double textScale) {
  static FirstUseValue once;
  return defaultContentPadding(textScale, once);
}

double twoLineItemExtent(TextMetrics& metrics, FirstUseValue& once) {
  // At scale 1 this is 24 + 20 + 12 = 56.
  return once.get([&] { return metrics.bodyLargeHeight() + metrics.bodyMediumHeight() + 12; });
}

double twoLineItemExtent(TextMetrics& metrics) {
  static FirstUseValue once;
  return twoLineItemExtent(metrics, once);
}

}  // namespace tarvolen::ui_kit
