/*
 * Checks the conversion between ARGB and hue, chroma and tone, then the colour schemes built on
 * it. Colours go through the conversion at fixed values and on a grid, and come back through the
 * solver. The scheme tests use the same conversion to measure: they read tone, hue or chroma back
 * out of a role's ARGB value, so an error in the conversion can fail both groups. The tests share
 * no state and need no order.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "app/ui_kit/color/hct.h"
#include "app/ui_kit/color/scheme.h"

namespace tarvolen::color {
namespace {

TEST(Hct, KnownColoursHaveThePublishedCoordinates) {
  struct Case {
    Argb argb;
    double hue, chroma, tone;
  };
  // The expected figures carry two decimals, hence the tolerance of 0.01. White comes out with a
  // chroma of 2.87, so a neutral colour read back from ARGB does not have chroma 0.
  for (const Case& c : {Case{0xFFFF0000, 27.41, 113.36, 53.23}, Case{0xFF0000FF, 282.79, 87.23, 32.30},
                        Case{0xFF00FF00, 142.14, 108.41, 87.74}, Case{0xFFFFFFFF, 209.49, 2.87, 100.0}}) {
    const Hct hct = Hct::fromArgb(c.argb);
    EXPECT_NEAR(hct.hue(), c.hue, 0.01) << std::hex << c.argb;
    EXPECT_NEAR(hct.chroma(), c.chroma, 0.01) << std::hex << c.argb;
    EXPECT_NEAR(hct.tone(), c.tone, 0.01) << std::hex << c.argb;
  }
}

TEST(Hct, ColoursOnAGridComeBackFromTheirCoordinates) {
  // Steps of 15 reach both ends of a channel: 0, 15, up to 255 make 18 values, so 18 × 18 × 18 =
  // 5832 colours are tried.
  for (int r = 0; r < 256; r += 15) {
    for (int g = 0; g < 256; g += 15) {
      for (int b = 0; b < 256; b += 15) {
        const Argb argb = 0xFF000000u | Argb(r) << 16 | Argb(g) << 8 | Argb(b);
        const Hct hct = Hct::fromArgb(argb);
        const Argb back = solveToArgb(hct.hue(), hct.chroma(), hct.tone());
        // One step in a channel is the most the rounding can move.
        for (int shift : {16, 8, 0}) {
          // Each channel becomes an int before the subtraction; unsigned, 3 - 4 would wrap to a
          // huge number instead of giving -1.
          EXPECT_LE(std::abs(int((back >> shift) & 0xFF) - int((argb >> shift) & 0xFF)), 1)
              << std::hex << argb << " -> " << back;
        }
      }
    }
  }
}

TEST(Hct, ChromaBeyondTheGamutIsCutAtTheAskedToneAndHue) {
  // Chroma 200 cannot be reached here, so chroma is what gives way while tone and hue must hold.
  // The lower bound of 40 catches a solver that falls back to a near grey.
  const Hct hct = Hct::from(120, 200, 50);
  EXPECT_NEAR(hct.tone(), 50, 0.5);
  EXPECT_NEAR(hct.hue(), 120, 1.5);
  EXPECT_LT(hct.chroma(), 200);
  EXPECT_GT(hct.chroma(), 40);
  // Tones 0 and 100 leave room for one colour each, so the hue and chroma asked for no longer
  // matter.
  EXPECT_EQ(Hct::from(30, 50, 0).toArgb(), 0xFF000000u);
  EXPECT_EQ(Hct::from(30, 50, 100).toArgb(), 0xFFFFFFFFu);
}

TEST(Scheme, TonalSpotPrimaryIsToneFortyByDayAndEightyByNight) {
  const Argb seed = 0xFF2D936C;
  const Hct source = Hct::fromArgb(seed);
  const ColorScheme light = schemeForSeed(seed, Brightness::light, Variant::tonalSpot);
  const ColorScheme dark = schemeForSeed(seed, Brightness::dark, Variant::tonalSpot);
  // Tones are read back from 8-bit channels, so they can only come near the whole number asked
  // for.
  EXPECT_NEAR(Hct::fromArgb(light[Role::primary]).tone(), 40, 0.5);
  EXPECT_NEAR(Hct::fromArgb(dark[Role::primary]).tone(), 80, 0.5);
  EXPECT_NEAR(Hct::fromArgb(light[Role::primary]).hue(), source.hue(), 2.0);
  // Only the hue is compared with the seed's; the chroma is held to a fixed 36, whatever the
  // seed's own chroma is.
  EXPECT_NEAR(Hct::fromArgb(light[Role::primary]).chroma(), 36, 1.0);
  EXPECT_NEAR(Hct::fromArgb(light[Role::surface]).tone(), 98, 0.5);
  EXPECT_NEAR(Hct::fromArgb(dark[Role::surface]).tone(), 6, 0.5);
}

// Chroma 0 is a grey: the three channels equal.
TEST(Scheme, MonochromeHasNoChromaOutsideTheErrorRoles) {
  const ColorScheme s = generateScheme(0xFFC05C9A, Brightness::light, Variant::monochrome);
  for (int i = 0; i < kRoleCount; ++i) {
    // The cast needs the roles to be numbered from 0 to kRoleCount - 1 without gaps.
    const auto role = static_cast<Role>(i);
    if (role == Role::error || role == Role::onError || role == Role::errorContainer ||
        role == Role::onErrorContainer) {
      continue;
    }
    const Argb c = s[role];
    // Equality is exact: 0xFF777777 passes, 0xFF777778 does not. Chroma read back would not do as
    // a test, since even white measures above 0.
    EXPECT_TRUE(((c >> 16) & 0xFF) == ((c >> 8) & 0xFF) && ((c >> 8) & 0xFF) == (c & 0xFF))
        << roleName(role) << " " << std::hex << c;
  }
}

TEST(Scheme, EveryVariantGivesOpaqueColoursOfTheRightBrightness) {
  for (int v = 0; v < kVariantCount; ++v) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      const ColorScheme s = generateScheme(0xFF7065D6, b, static_cast<Variant>(v));
      for (Argb c : s.colors) EXPECT_EQ(c >> 24, 0xFFu);
      const double surface = Hct::fromArgb(s[Role::surface]).tone();
      const double text = Hct::fromArgb(s[Role::onSurface]).tone();
      // Both sides are bools: in a light scheme the surface must be lighter than its text, in a
      // dark one it must not be.
      EXPECT_EQ(b == Brightness::light, surface > text) << v;
    }
  }
}

TEST(Scheme, TheBrandSeedTakesTheFixedPaletteFromAnySourceAndOnlyExactly) {
  const ColorScheme fixedLight = schemeForSeed(kBrandColor, Brightness::light, Variant::content);
  EXPECT_EQ(fixedLight[Role::primary], 0xFF356FF6u);
  EXPECT_EQ(fixedLight[Role::surface], 0xFFF2F5FBu);
  const ColorScheme fixedDark = schemeForSeed(kBrandColor, Brightness::dark, Variant::content);
  EXPECT_EQ(fixedDark[Role::primary], 0xFF9AB8FFu);
  EXPECT_EQ(fixedDark[Role::surface], 0xFF090F19u);

  // The brand colour reached through each source.
  for (const SeedSources& sources :
       {SeedSources{.given = kBrandColor, .configured = 0xFF008C85},
        SeedSources{.configured = kBrandColor, .platformPalette = 0xFF008C85},
        SeedSources{.ignoreUserColor = true, .configured = 0xFF008C85, .accent = kBrandColor}}) {
    // The first entry wins by the given colour over the configured one, the second by the
    // configured one over the platform palette. In the third the configured colour is ignored and
    // no palette is set, so the accent is used.
    EXPECT_EQ(schemeForSeed(chooseSeed(sources), Brightness::light, Variant::content), fixedLight);
  }
  // One bit off anywhere, alpha included, is an ordinary seed.
  for (Argb off : {0xFF356FF7u, 0xFE356FF6u, 0xFF356EF6u}) {
    const ColorScheme s = schemeForSeed(off, Brightness::light, Variant::content);
    // An ordinary seed gets exactly the generated scheme; the surface check below shows that it
    // did not pick up the fixed one.
    EXPECT_EQ(s, generateScheme(off, Brightness::light, Variant::content));
    EXPECT_NE(s[Role::surface], 0xFFF2F5FBu);
  }
}

TEST(Scheme, SeedSourcesFollowTheirOrder) {
  // The small numbers are only markers that tell which source was chosen.
  EXPECT_EQ(chooseSeed({.given = 1, .configured = 2, .platformPalette = 3, .accent = 4}), 1u);
  EXPECT_EQ(chooseSeed({.configured = 2, .platformPalette = 3, .accent = 4}), 2u);
  EXPECT_EQ(chooseSeed({.ignoreUserColor = true, .configured = 2, .platformPalette = 3, .accent = 4}), 3u);
  EXPECT_EQ(chooseSeed({.ignoreUserColor = true, .configured = 2, .accent = 4}), 4u);
}

TEST(Scheme, PureBlackMakesTheSurfaceBlackAndTheContainerDarker) {
  const ColorScheme dark = schemeForSeed(0xFF1677C8, Brightness::dark, Variant::tonalSpot);
  const ColorScheme black = applyPureBlack(dark);
  EXPECT_EQ(black[Role::surface], 0xFF000000u);
  // Only the direction of the change is fixed, so lightness is compared and not an exact colour.
  EXPECT_LT(lstarFromArgb(black[Role::surfaceContainer]), lstarFromArgb(dark[Role::surfaceContainer]));
  EXPECT_EQ(black[Role::primary], dark[Role::primary]);
  EXPECT_EQ(black[Role::surfaceContainerHigh], dark[Role::surfaceContainerHigh]);
  // A container already black stays black.
  ColorScheme allBlack = dark;
  allBlack[Role::surfaceContainer] = 0xFF000000u;
  EXPECT_EQ(applyPureBlack(allBlack)[Role::surfaceContainer], 0xFF000000u);
}

}  // namespace
}  // namespace tarvolen::color
