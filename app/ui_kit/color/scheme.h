// Tonal palettes and Material 3 colour schemes generated from one seed colour, for the nine scheme variants.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "app/ui_kit/color/hct.h"

namespace tarvolen::color {

// One hue and chroma; a tone picks the colour of that tone from it.
struct TonalPalette {
  double hue = 0;
  double chroma = 0;
  Argb tone(double t) const { return solveToArgb(hue, chroma, t); }
};

// The order of the settings' stored variants.
enum class Variant { tonalSpot, fidelity, monochrome, neutral, vibrant, expressive, content, rainbow, fruitSalad };
inline constexpr int kVariantCount = 9;

enum class Brightness { light, dark };

// The scheme's colour roles; `roleNames` gives their names in this order.
enum class Role {
  primary, onPrimary, primaryContainer, onPrimaryContainer,
  secondary, onSecondary, secondaryContainer, onSecondaryContainer,
  tertiary, onTertiary, tertiaryContainer, onTertiaryContainer,
  error, onError, errorContainer, onErrorContainer,
  background, onBackground, surface, onSurface, surfaceVariant, onSurfaceVariant,
  surfaceDim, surfaceBright, surfaceContainerLowest, surfaceContainerLow, surfaceContainer,
  surfaceContainerHigh, surfaceContainerHighest,
  outline, outlineVariant, shadow, scrim, inverseSurface, onInverseSurface, inversePrimary, surfaceTint,
  count
};
inline constexpr int kRoleCount = static_cast<int>(Role::count);
std::string_view roleName(Role role);

struct ColorScheme {
  Brightness brightness = Brightness::light;
  std::array<Argb, kRoleCount> colors{};
  Argb operator[](Role role) const { return colors[static_cast<std::size_t>(role)]; }
  Argb& operator[](Role role) { return colors[static_cast<std::size_t>(role)]; }
  friend bool operator==(const ColorScheme&, const ColorScheme&) = default;
};

// The five key palettes of a variant for a seed (error is always hue 25, chroma 84).
struct SchemePalettes {
  TonalPalette primary, secondary, tertiary, neutral, neutralVariant, error;
};
SchemePalettes palettesFor(Argb seed, Variant variant);

// The scheme of the seed for a brightness, as the variant generates it.
ColorScheme generateScheme(Argb seed, Brightness brightness, Variant variant);

// The application's brand colour; seeded exactly, it takes the fixed palette instead of a generated one.
inline constexpr Argb kBrandColor = 0xFF356FF6u;
// The 28 roles that the brand palette replaces.
inline constexpr int kBrandRoleCount = 28;
ColorScheme brandScheme(ColorScheme generated);

// The seed: the given colour; else (unless `ignoreUserColor`) the configured primary colour; else the
// platform palette's colour for the brightness; else the fallback accent.
struct SeedSources {
  std::optional<Argb> given;
  bool ignoreUserColor = false;
  std::optional<Argb> configured;
  std::optional<Argb> platformPalette;
  Argb accent = kBrandColor;
};
Argb chooseSeed(const SeedSources& sources);
// The generated scheme, or the brand palette over it when the seed is exactly the brand colour.
ColorScheme schemeForSeed(Argb seed, Brightness brightness, Variant variant);

// Pure black on a dark scheme: surface opaque black, the surface container 0.05 darker in HSL lightness.
ColorScheme applyPureBlack(ColorScheme scheme);

}  // namespace tarvolen::color
