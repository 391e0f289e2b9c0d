// The theme page's edits of the theme settings: each gives the new record from the current one, changing only the
// fields it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/settings.h"

namespace tarvolen::settings {

// The preset palette; its first entry is the brand colour.
models::List<std::int64_t> defaultPrimaryColors();
inline constexpr std::int64_t kBrandPrimaryColor = 0xFF356FF6;

// The brand colour selected, the presets in order and the content variant: the reset button hides then.
bool themeColorsAtDefaults(const models::ThemeProps& t);
// The colour appended to the palette (not selected); none when the palette holds it already.
std::optional<models::ThemeProps> withColorAdded(const models::ThemeProps& t, std::int64_t color);
// The first occurrence of `marked` removed; a selected marked colour gives way to the brand colour while the
// palette still lists it, else to the system accent (none).
models::ThemeProps withColorDeleted(const models::ThemeProps& t, std::int64_t marked);
// Brand colour, presets and content variant; mode, pure black and text scale kept.
models::ThemeProps withColorsReset(const models::ThemeProps& t);
// 1.25 -> "125%".
std::string textScalePercent(double scale);

}  // namespace tarvolen::settings
