// The generated colour schemes: one per (brightness, explicit seed colour or none, ignore-the-user's-colour flag),
// each a map from colour role name to its ARGB value, following the theme settings' primary colour and variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "app/models/enums.h"
#include "app/models/record.h"
#include "app/state/container/container.h"

namespace tarvolen::state {

using ColorSchemeKey = std::tuple<models::Brightness, std::optional<std::int64_t>, bool>;
using ColorSchemeColors = models::Map<std::string, std::int64_t>;

extern const ProviderFamily<ColorSchemeColors, ColorSchemeKey> genColorSchemeProvider;

}  // namespace tarvolen::state
