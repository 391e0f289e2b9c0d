/*
 * Turns one seed colour into a whole set of interface colours for a brightness. The seed's hue and
 * chroma shape five palettes beside a fixed one for errors, and nearly every role takes a palette
 * at a tone set by the brightness. A seed equal to the brand colour goes the same way first; a
 * fixed table then overwrites all but the tertiary, error and scrim roles. No state is kept
 * between calls, so choosing the seed beforehand and applying pure black afterwards are separate
 * steps for the caller.
 */
#include "app/ui_kit/color/scheme.h"

#include <algorithm>
#include <cmath>

namespace tarvolen::color {
namespace {

// Brings an angle into one turn. fmod keeps the sign of its input, so a negative angle leaves a
// remainder above -360 and a single addition is enough: 20 - 50 = -30 becomes 330, and 200 + 240 =
// 440 becomes 80.
double sanitizeHue(double degrees) {
  double h = std::fmod(degrees, 360.0);
  if (h < 0) h += 360.0;
  return h;
}

// The hue rotation that a variant applies for the seed's hue: hues[i] <= hue < hues[i + 1] picks rotations[i].
template <std::size_t N>
double rotatedHue(double hue, const std::array<double, N>& hues, const std::array<double, N>& rotations) {
  // N bounds make N - 1 ranges, so the last bound only closes the last range and its rotation is
  // never read. Vibrant hue 50 lies in 41..61, index 1, and gives 50 + 15 = 65 for the secondary
  // and 50 + 30 = 80 for the tertiary.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (hue >= hues[i] && hue < hues[i + 1]) return sanitizeHue(hue + rotations[i]);
  }
  return hue;
}

constexpr std::array<double, 9> kVibrantHues{0, 41, 61, 101, 131, 181, 251, 301, 360};
constexpr std::array<double, 9> kVibrantSecondary{18, 15, 10, 12, 15, 18, 15, 12, 12};
constexpr std::array<double, 9> kVibrantTertiary{35, 30, 20, 25, 30, 35, 30, 25, 25};
constexpr std::array<double, 9> kExpressiveHues{0, 21, 51, 121, 151, 191, 271, 321, 360};
constexpr std::array<double, 9> kExpressiveSecondary{45, 95, 45, 20, 45, 90, 45, 45, 45};
constexpr std::array<double, 9> kExpressiveTertiary{120, 120, 20, 45, 20, 15, 20, 120, 120};

struct Tones {
  double light;
  double dark;
  double pick(Brightness b) const { return b == Brightness::light ? light : dark; }
};

// The text tone on a container of tone `t`: whichever end keeps the two apart.
double foregroundTone(double t) { return t < 60 ? 100 : 10; }

}  // namespace

// Looks the name up by the enum's position, so a role added or moved in the enum needs the same
// change here. Too few names would still compile and leave empty ones at the end.
std::string_view roleName(Role role) {
  static constexpr std::array<std::string_view, kRoleCount> names{
      "primary", "onPrimary", "primaryContainer", "onPrimaryContainer",
      "secondary", "onSecondary", "secondaryContainer", "onSecondaryContainer",
      "tertiary", "onTertiary", "tertiaryContainer", "onTertiaryContainer",
      "error", "onError", "errorContainer", "onErrorContainer",
      "background", "onBackground", "surface", "onSurface", "surfaceVariant", "onSurfaceVariant",
      "surfaceDim", "surfaceBright", "surfaceContainerLowest", "surfaceContainerLow", "surfaceContainer",
      "surfaceContainerHigh", "surfaceContainerHighest",
      "outline", "outlineVariant", "shadow", "scrim", "inverseSurface", "onInverseSurface", "inversePrimary",
      "surfaceTint"};
  const auto i = static_cast<std::size_t>(role);
  return i < names.size() ? names[i] : std::string_view();
}

SchemePalettes palettesFor(Argb seed, Variant variant) {
  const Hct source = Hct::fromArgb(seed);
  const double h = source.hue();
  const double c = source.chroma();
  SchemePalettes p;
  // Set ahead of the switch so that each variant gets it, even monochrome, whose other palettes
  // have no chroma.
  p.error = {25, 84};
  switch (variant) {
    case Variant::tonalSpot:
      p.primary = {h, 36}, p.secondary = {h, 16}, p.tertiary = {sanitizeHue(h + 60), 24};
      p.neutral = {h, 6}, p.neutralVariant = {h, 8};
      break;
    case Variant::neutral:
      p.primary = {h, 12}, p.secondary = {h, 8}, p.tertiary = {h, 16};
      p.neutral = {h, 2}, p.neutralVariant = {h, 2};
      break;
    case Variant::monochrome:
      p.primary = {h, 0}, p.secondary = {h, 0}, p.tertiary = {h, 0};
      p.neutral = {h, 0}, p.neutralVariant = {h, 0};
      break;
    case Variant::vibrant:
      p.primary = {h, 200}, p.secondary = {rotatedHue(h, kVibrantHues, kVibrantSecondary), 24};
      p.tertiary = {rotatedHue(h, kVibrantHues, kVibrantTertiary), 32};
      p.neutral = {h, 10}, p.neutralVariant = {h, 12};
      break;
    case Variant::expressive:
      p.primary = {sanitizeHue(h + 240), 40}, p.secondary = {rotatedHue(h, kExpressiveHues, kExpressiveSecondary), 24};
      p.tertiary = {rotatedHue(h, kExpressiveHues, kExpressiveTertiary), 32};
      p.neutral = {sanitizeHue(h + 15), 8}, p.neutralVariant = {sanitizeHue(h + 15), 12};
      break;
    case Variant::content:
    case Variant::fidelity:
      // The seed's own chroma; the tertiary is its analogous (content) or complementary (fidelity) hue.
      p.primary = {h, c}, p.secondary = {h, std::max(c - 32.0, c * 0.5)};
      // Halving wins up to chroma 64 and subtracting 32 above it: chroma 80 gives max(48, 40) =
      // 48, chroma 40 gives max(8, 20) = 20. Without the half, a seed below 32 would ask for
      // negative chroma.
      p.tertiary = {sanitizeHue(h + (variant == Variant::content ? 60.0 : 180.0)), std::max(c - 32.0, c * 0.5)};
      p.neutral = {h, c / 8.0}, p.neutralVariant = {h, c / 8.0 + 4.0};
      break;
    case Variant::rainbow:
      p.primary = {h, 48}, p.secondary = {h, 16}, p.tertiary = {sanitizeHue(h + 60), 24};
      p.neutral = {h, 0}, p.neutralVariant = {h, 0};
      break;
    case Variant::fruitSalad:
      p.primary = {sanitizeHue(h - 50), 48}, p.secondary = {sanitizeHue(h - 50), 36}, p.tertiary = {h, 36};
      p.neutral = {h, 10}, p.neutralVariant = {h, 16};
      break;
  }
  return p;
}

ColorScheme generateScheme(Argb seed, Brightness b, Variant variant) {
  const SchemePalettes p = palettesFor(seed, variant);
  ColorScheme s;
  s.brightness = b;
  auto set = [&](Role role, const TonalPalette& palette, Tones tones) { s[role] = palette.tone(tones.pick(b)); };

  const bool mono = variant == Variant::monochrome;
  const bool seedContainer = variant == Variant::content || variant == Variant::fidelity;
  set(Role::primary, p.primary, mono ? Tones{0, 100} : Tones{40, 80});
  set(Role::onPrimary, p.primary, mono ? Tones{90, 10} : Tones{100, 20});
  Tones container = mono ? Tones{25, 85} : Tones{90, 30};
  // The primary palette already has the seed's hue and chroma here, so adding its tone makes the
  // container the seed colour, as near as the solver gets, by day and by night alike.
  if (seedContainer) {
    const double t = Hct::fromArgb(seed).tone();
    container = {t, t};
  }
  set(Role::primaryContainer, p.primary, container);
  Tones onContainer = mono ? Tones{100, 0} : Tones{10, 90};
  // The text has to follow the seed's tone, since a fixed 10 or 90 could land on top of it. Seed
  // tone 48 takes text at 100, tone 70 takes 10; the gap stays above 40 in both branches.
  if (seedContainer) onContainer = {foregroundTone(container.light), foregroundTone(container.dark)};
  set(Role::onPrimaryContainer, p.primary, onContainer);

  set(Role::secondary, p.secondary, {40, 80});
  set(Role::onSecondary, p.secondary, {100, 20});
  set(Role::secondaryContainer, p.secondary, {90, 30});
  set(Role::onSecondaryContainer, p.secondary, {10, 90});
  set(Role::tertiary, p.tertiary, {40, 80});
  set(Role::onTertiary, p.tertiary, {100, 20});
  set(Role::tertiaryContainer, p.tertiary, {90, 30});
  set(Role::onTertiaryContainer, p.tertiary, {10, 90});
  set(Role::error, p.error, {40, 80});
  set(Role::onError, p.error, {100, 20});
  set(Role::errorContainer, p.error, {90, 30});
  set(Role::onErrorContainer, p.error, {10, 90});

  set(Role::background, p.neutral, {98, 6});
  set(Role::onBackground, p.neutral, {10, 90});
  set(Role::surface, p.neutral, {98, 6});
  set(Role::onSurface, p.neutral, {10, 90});
  set(Role::surfaceVariant, p.neutralVariant, {90, 30});
  set(Role::onSurfaceVariant, p.neutralVariant, {30, 80});
  set(Role::surfaceDim, p.neutral, {87, 6});
  set(Role::surfaceBright, p.neutral, {98, 24});
  set(Role::surfaceContainerLowest, p.neutral, {100, 4});
  set(Role::surfaceContainerLow, p.neutral, {96, 10});
  set(Role::surfaceContainer, p.neutral, {94, 12});
  set(Role::surfaceContainerHigh, p.neutral, {92, 17});
  set(Role::surfaceContainerHighest, p.neutral, {90, 22});
  set(Role::outline, p.neutralVariant, {50, 60});
  set(Role::outlineVariant, p.neutralVariant, {80, 30});
  s[Role::shadow] = 0xFF000000u;
  s[Role::scrim] = 0xFF000000u;
  set(Role::inverseSurface, p.neutral, {20, 90});
  set(Role::onInverseSurface, p.neutral, {95, 20});
  set(Role::inversePrimary, p.primary, mono ? Tones{100, 0} : Tones{80, 40});
  // Copied from the finished role, so this has to come after primary is set.
  s[Role::surfaceTint] = s[Role::primary];
  return s;
}

// The scheme's own brightness picks the column, so it must be set before the call. The table must
// hold exactly kBrandRoleCount entries: with one too few, the zeroed last entry would name role 0
// and turn primary fully transparent.
ColorScheme brandScheme(ColorScheme s) {
  struct Entry {
    Role role;
    Argb light;
    Argb dark;
  };
  // Near-white blue-greys with the brand blue and slate text by day; deep navy with a light blue by night.
  static constexpr std::array<Entry, kBrandRoleCount> kPalette{{
      {Role::primary, 0xFF356FF6, 0xFF9AB8FF},
      {Role::onPrimary, 0xFFFFFFFF, 0xFF0B2A66},
      {Role::primaryContainer, 0xFFDCE6FF, 0xFF1F4BB3},
      {Role::onPrimaryContainer, 0xFF071021, 0xFFE5EAF3},
      {Role::secondary, 0xFF526075, 0xFFBEC8D8},
      {Role::onSecondary, 0xFFFFFFFF, 0xFF202C3E},
      {Role::secondaryContainer, 0xFFDFE6F0, 0xFF293649},
      {Role::onSecondaryContainer, 0xFF293249, 0xFFE5EAF3},
      {Role::background, 0xFFF2F5FB, 0xFF090F19},
      {Role::onBackground, 0xFF071021, 0xFFE5EAF3},
      {Role::surface, 0xFFF2F5FB, 0xFF090F19},
      {Role::onSurface, 0xFF071021, 0xFFE5EAF3},
      {Role::surfaceVariant, 0xFFDFE6F0, 0xFF293649},
      {Role::onSurfaceVariant, 0xFF526075, 0xFFBEC8D8},
      {Role::surfaceDim, 0xFFDFE6F0, 0xFF090F19},
      {Role::surfaceBright, 0xFFFFFFFF, 0xFF293649},
      {Role::surfaceContainerLowest, 0xFFFFFFFF, 0xFF090F19},
      {Role::surfaceContainerLow, 0xFFF2F5FB, 0xFF141C2A},
      {Role::surfaceContainer, 0xFFEDF1F8, 0xFF192333},
      {Role::surfaceContainerHigh, 0xFFE7ECF5, 0xFF202C3E},
      {Role::surfaceContainerHighest, 0xFFDFE6F0, 0xFF293649},
      {Role::outline, 0xFF7C889C, 0xFF8793A6},
      {Role::outlineVariant, 0xFFC9D2E0, 0xFF293649},
      {Role::inverseSurface, 0xFF293249, 0xFFE5EAF3},
      {Role::onInverseSurface, 0xFFF2F5FB, 0xFF141C2A},
      {Role::inversePrimary, 0xFF9AB8FF, 0xFF356FF6},
      {Role::surfaceTint, 0xFF356FF6, 0xFF9AB8FF},
      {Role::shadow, 0xFF071021, 0xFF000000},
  }};
  for (const Entry& e : kPalette) s[e.role] = s.brightness == Brightness::light ? e.light : e.dark;
  return s;
}

// Presence decides, not value, so a given colour of 0 still wins. `ignoreUserColor` bars only the
// configured colour: with that flag and no given colour, the platform palette is next, then the
// accent.
Argb chooseSeed(const SeedSources& sources) {
  if (sources.given) return *sources.given;
  if (!sources.ignoreUserColor && sources.configured) return *sources.configured;
  if (sources.platformPalette) return *sources.platformPalette;
  return sources.accent;
}

// The match is on all 32 bits, alpha included, so 0xFF356FF7 gets a generated scheme. The variant
// still matters for the brand seed, because the tertiary roles come from the generated scheme.
ColorScheme schemeForSeed(Argb seed, Brightness brightness, Variant variant) {
  ColorScheme s = generateScheme(seed, brightness, variant);
  return seed == kBrandColor ? brandScheme(s) : s;
}

namespace {

// HSL lightness lowered by `by` (clamped to 0..1), hue, saturation and alpha kept.
Argb darkerInHsl(Argb argb, double by) {
  const double r = ((argb >> 16) & 0xFF) / 255.0;
  const double g = ((argb >> 8) & 0xFF) / 255.0;
  const double b = (argb & 0xFF) / 255.0;
  const double maxC = std::max({r, g, b});
  const double minC = std::min({r, g, b});
  const double delta = maxC - minC;
  double l = (maxC + minC) / 2;
  // Equal channels are handled apart because black and white would divide 0 by 0. With unequal
  // ones the lightness lies strictly between 0 and 1 and the divisor is positive.
  const double sat = delta == 0 ? 0 : delta / (1 - std::abs(2 * l - 1));
  double hue = 0;
  if (delta != 0) {
    if (maxC == r) {
      hue = 60 * std::fmod((g - b) / delta, 6.0);
    } else if (maxC == g) {
      hue = 60 * ((b - r) / delta + 2);
    } else {
      hue = 60 * ((r - g) / delta + 4);
    }
  }
  if (hue < 0) hue += 360;
  l = std::clamp(l - by, 0.0, 1.0);
  // Chroma is worked out again from the old saturation at the new lightness; then `x` is the
  // middle channel and `m` the amount added to all three to reach that lightness.
  const double chroma = (1 - std::abs(2 * l - 1)) * sat;
  const double x = chroma * (1 - std::abs(std::fmod(hue / 60, 2.0) - 1));
  const double m = l - chroma / 2;
  double rr = 0, gg = 0, bb = 0;
  if (hue < 60) {
    rr = chroma, gg = x;
  } else if (hue < 120) {
    rr = x, gg = chroma;
  } else if (hue < 180) {
    gg = chroma, bb = x;
  } else if (hue < 240) {
    gg = x, bb = chroma;
  } else if (hue < 300) {
    rr = x, bb = chroma;
  } else {
    rr = chroma, bb = x;
  }
  // Rounded and clamped before the shifts, since a value outside 0..255 would spill into the
  // neighbouring channels.
  auto channel = [](double v) { return Argb(std::clamp(static_cast<int>(std::lround(v * 255)), 0, 255)); };
  return (argb & 0xFF000000u) | (channel(rr + m) << 16) | (channel(gg + m) << 8) | channel(bb + m);
}

}  // namespace

ColorScheme applyPureBlack(ColorScheme s) {
  // For the brand's dark 0xFF192333 the lightness goes from 0.149 to 0.099 at hue 217 and
  // saturation 0.342, which gives channels 17, 23 and 34, or 0xFF111722.
  s[Role::surfaceContainer] = darkerInHsl(s[Role::surfaceContainer], 0.05);
  s[Role::surface] = 0xFF000000u;
  return s;
}

}  // namespace tarvolen::color
