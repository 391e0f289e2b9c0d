/*
 * Generates a colour scheme for each requested key and hands it out as a map from role name to
 * colour. The key and the watched theme settings yield a seed, a brightness and a variant; the
 * shared cache supplies the scheme for these three, and its roles are then copied into the map.
 */
#include "app/state/providers/color_scheme.h"

#include <utility>
#include <vector>

#include "app/models/settings.h"
#include "app/state/providers/settings.h"
#include "app/ui_kit/color/scheme.h"
#include "app/ui_kit/color/scheme_cache.h"

namespace tarvolen::state {
namespace {

ColorSchemeColors generate(Ref& ref, const ColorSchemeKey& key) {
  const auto& [brightness, given, ignoreUserColor] = key;
  // Selecting just these two fields means that a change to another theme setting does not
  // regenerate the scheme.
  const auto [primary, variant] = ref.watch(themeSettingProvider.select(
      [](const models::ThemeProps& t) { return std::make_tuple(t.primaryColor, t.schemeVariant); }));
  const color::Brightness b = brightness == models::Brightness::dark ? color::Brightness::dark : color::Brightness::light;
  // No platform palette on this desktop: the seed is the given colour, the user's, or the brand colour.
  const color::Argb seed = color::chooseSeed(
      {.given = given ? std::optional<color::Argb>(static_cast<color::Argb>(*given)) : std::nullopt,
       .ignoreUserColor = ignoreUserColor,
       .configured = primary ? std::optional<color::Argb>(static_cast<color::Argb>(*primary)) : std::nullopt,
       .platformPalette = std::nullopt,
       .accent = color::kBrandColor});
  // The variant is converted by its number, so the model's enum and the colour library's must list
  // their variants in the same order.
  const color::ColorScheme scheme =
      color::sharedSchemeCache().get(seed, b, static_cast<color::Variant>(static_cast<int>(variant)));
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(color::kRoleCount);
  // Roles are taken as consecutive numbers from 0 to kRoleCount - 1.
  for (int i = 0; i < color::kRoleCount; ++i) {
    const auto role = static_cast<color::Role>(i);
    out.emplace_back(std::string(color::roleName(role)), std::int64_t(scheme[role]));
  }
  return ColorSchemeColors(std::move(out));
}

}  // namespace

const ProviderFamily<ColorSchemeColors, ColorSchemeKey> genColorSchemeProvider("genColorSchemeProvider",
                                                                                 Lifetime::released, &generate);

}  // namespace tarvolen::state
