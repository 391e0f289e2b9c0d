/*
 * Computes edited copies of the theme record and stores nothing: an edit takes the current
 * ThemeProps and returns the next one, which the caller then writes. The default palette is read
 * from a default-built ThemeProps, and both the defaults check and the reset use it, so a reset
 * record passes that check.
 */
#include "app/settings/theme/theme_colors.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvolen::settings {

models::List<std::int64_t> defaultPrimaryColors() { return models::ThemeProps{}.primaryColors; }

bool themeColorsAtDefaults(const models::ThemeProps& t) {
  return t.primaryColor == kBrandPrimaryColor && t.primaryColors == defaultPrimaryColors() &&
         t.schemeVariant == models::DynamicSchemeVariant::content;
}

std::optional<models::ThemeProps> withColorAdded(const models::ThemeProps& t, std::int64_t color) {
  std::vector<std::int64_t> colors(t.primaryColors.begin(), t.primaryColors.end());
  if (std::find(colors.begin(), colors.end(), color) != colors.end()) return std::nullopt;
  colors.push_back(color);
  return t.copyWith(&models::ThemeProps::primaryColors, models::List<std::int64_t>(std::move(colors)));
}

models::ThemeProps withColorDeleted(const models::ThemeProps& t, std::int64_t marked) {
  std::vector<std::int64_t> colors(t.primaryColors.begin(), t.primaryColors.end());
  if (auto it = std::find(colors.begin(), colors.end(), marked); it != colors.end()) colors.erase(it);
  // Looked up after the erase, so deleting the brand colour finds it only if the list held it
  // twice. With the palette [brand, A] and brand both marked and selected, the result is [A] with
  // no primary colour.
  const bool brandListed = std::find(colors.begin(), colors.end(), kBrandPrimaryColor) != colors.end();
  models::ThemeProps next = t.copyWith(&models::ThemeProps::primaryColors, models::List<std::int64_t>(colors));
  if (t.primaryColor == marked)
    next = next.copyWith(&models::ThemeProps::primaryColor,
                         brandListed ? std::optional<std::int64_t>(kBrandPrimaryColor) : std::nullopt);
  return next;
}

models::ThemeProps withColorsReset(const models::ThemeProps& t) {
  return t.copyWith(&models::ThemeProps::primaryColor, std::optional<std::int64_t>(kBrandPrimaryColor))
      .copyWith(&models::ThemeProps::primaryColors, defaultPrimaryColors())
      .copyWith(&models::ThemeProps::schemeVariant, models::DynamicSchemeVariant::content);
}

std::string textScalePercent(double scale) {
  // Rounded, not cut off: 1.15 * 100 comes out just below 115 in a double, and truncation would
  // show 114%.
  return std::to_string(static_cast<long long>(std::llround(scale * 100))) + "%";
}

}  // namespace tarvolen::settings
