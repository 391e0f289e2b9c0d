// Measured text sizes the layouts need before they draw (row heights, icon slots), kept per metrics object; the
// application shell makes a new one on every rebuild, so a new text scale measures afresh. Also the shared
// content inset, fixed at its first use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QFont>
#include <QSizeF>
#include <QString>

namespace tarvolen::ui_kit {

// A text style of the theme: pixel size and line height before the text scale, weight.
struct TextStyle {
  double size = 14;
  double lineHeight = 0;  // 0: the font's own
  QFont::Weight weight = QFont::Normal;
};
// The theme's styles the kit measures (the Material type scale of the application theme).
inline constexpr TextStyle kBodyLarge{16, 24, QFont::Normal};
inline constexpr TextStyle kBodyMedium{14, 20, QFont::Normal};
inline constexpr TextStyle kBodySmall{12, 16, QFont::Normal};
inline constexpr TextStyle kLabelSmall{11, 16, QFont::Medium};
inline constexpr TextStyle kTitleMedium{16, 24, QFont::Medium};

struct TextDescription {
  QString text;
  TextStyle style;
  int maxLines = 0;  // 0: unlimited
};

// The text scale, kept to what the shell allows.
inline constexpr double kMinTextScale = 0.8;
inline constexpr double kMaxTextScale = 1.4;
double clampTextScale(double scale);

// `map[key]`, storing `compute()` under it first when the key is absent.
double getOrPutCached(std::map<std::string, double>& map, const std::string& key, const std::function<double()>& compute);

class TextMetrics {
 public:
  explicit TextMetrics(double textScale, QFont baseFont = QFont());

  double textScale() const { return textScale_; }
  // The laid-out size of the text at the scale, elided with "..." to `maxWidth` (unbounded when not given) and
  // cut to its line limit.
  QSizeF layoutText(const TextDescription& text, std::optional<double> maxWidth = {});
  QSizeF measureTextSize(const TextDescription& text) { return layoutText(text); }

  // The height of "X" in the body styles, measured once per metrics object.
  double bodyMediumHeight();
  double bodyLargeHeight();
  double bodySmallHeight();
  double labelSmallHeight();
  double titleMediumHeight();
  // Any other line height of the same kind, cached under the caller's key.
  double lineHeight(const std::string& key, const TextStyle& style);

  // How many texts were laid out (what the cache saves).
  int layouts() const { return layouts_; }

 private:
  QFont fontFor(const TextStyle& style) const;

  double textScale_;
  QFont baseFont_;
  std::map<std::string, double> cache_;
  int layouts_ = 0;
};

// 16 × min(1, (s − 1) × 0.5 + 1): shrinks with small text, never grows.
double shrinkSizeForTextScale(double size, double textScale);

// A value computed at its first use and kept for the rest of the run; `once` holds it (the process keeps one).
class FirstUseValue {
 public:
  double get(const std::function<double()>& compute) {
    if (!value_) value_ = compute();
    return *value_;
  }
  void resetForTest() { value_.reset(); }

 private:
  std::optional<double> value_;
};

// The inner spacing cards and list pages share, on all four sides: shrinkSizeForTextScale of 16 at the text
// scale of its first use.
double defaultContentPadding(double textScale, FirstUseValue& once);
double defaultContentPadding(double textScale);
// bodyLargeHeight + bodyMediumHeight + 12 of the first metrics asked, kept for the run: the fixed row height of
// the rule lists.
double twoLineItemExtent(TextMetrics& metrics, FirstUseValue& once);
double twoLineItemExtent(TextMetrics& metrics);

}  // namespace tarvolen::ui_kit
