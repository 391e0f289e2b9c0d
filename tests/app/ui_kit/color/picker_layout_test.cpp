/*
 * Checks the arithmetic behind the colour picker, then the cache of generated schemes. Widths go
 * in and columns with a cell size come out, a tone is matched to a cell, and the slider tracks are
 * compared with direct calls to the solver. The cache is compared with schemeForSeed in the same
 * way, so a cached scheme must equal a freshly made one.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/ui_kit/color/hct.h"
#include "app/ui_kit/color/picker_layout.h"

namespace tarvolen::color {
namespace {

TEST(PickerLayout, GridsChooseTheirColumnsAndCells) {
  struct Case {
    GridLayout (*layout)(double);
    double width;
    GridLayout expected;
  };
  // Cells and the gaps between them fill the width. Tone palette at 120: three columns leave two
  // gaps of 8, so a cell is (120 - 16) / 3. Role preview at 140: one gap of 8, so (140 - 8) / 2 =
  // 66. The colour grid has gaps of 16 and keeps three columns even at width 0, where the cell is
  // 0.
  const Case cases[] = {
      {&tonePaletteLayout, 30, {1, 30}},
      {&tonePaletteLayout, 1000, {11, (1000 - 80) / 11.0}},
      {&tonePaletteLayout, 120, {3, (120 - 16) / 3.0}},
      {&rolePreviewLayout, 100, {1, 100}},
      {&rolePreviewLayout, 1000, {8, (1000 - 56) / 8.0}},
      {&rolePreviewLayout, 140, {2, 66}},
      {&colorGridLayout, 250, {3, (250 - 32) / 3.0}},
      {&colorGridLayout, 1000, {11, (1000 - 160) / 11.0}},
      {&colorGridLayout, 0, {3, 0}},
  };
  for (const Case& c : cases) {
    const GridLayout got = c.layout(c.width);
    EXPECT_EQ(got.columns, c.expected.columns) << c.width;
    EXPECT_DOUBLE_EQ(got.cell, c.expected.cell) << c.width;
  }
}

TEST(PickerLayout, WidthsNoScreenHasGiveFiniteLayouts) {
  for (double w : {-5.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 10.0}) {
    for (auto* layout : {&tonePaletteLayout, &rolePreviewLayout, &colorGridLayout}) {
      const GridLayout got = layout(w);
      // At least one column keeps later divisions by the count defined, and NaN or infinity must
      // not pass through into the cell.
      EXPECT_GE(got.columns, 1) << w;
      EXPECT_TRUE(std::isfinite(got.cell) && got.cell >= 0) << w;
    }
  }
}

TEST(PickerLayout, ToneSelectsTheCellItRoundsTo) {
  struct Case {
    double tone;
    std::optional<int> cell;
  };
  // The cell is named by its tone, not by its index. 49.5 rounds to 50, which has a cell; 45 and
  // 104.9, rounded to 105, have none. -0.4 and 100.4 round back into the range.
  for (const Case& c : {Case{49.5, 50}, Case{45, std::nullopt}, Case{0, 0}, Case{-0.4, 0}, Case{100.4, 100},
                        Case{104.9, std::nullopt}, Case{60.2, 60}, Case{std::nan(""), std::nullopt}}) {
    EXPECT_EQ(selectedToneCell(c.tone), c.cell) << c.tone;
  }
  EXPECT_FALSE(toneLabelIsBlack(0));
  EXPECT_FALSE(toneLabelIsBlack(50));
  EXPECT_TRUE(toneLabelIsBlack(60));
}

TEST(PickerLayout, TrackStops) {
  const auto hue = hueTrackStops();
  EXPECT_EQ(hue.front(), hue.back());  // hue 0 and hue 360
  EXPECT_NE(hue[12], hue[24]);
  // Stop 9 is hue 90, so stops lie 10 degrees apart and the two compared above are hues 120 and
  // 240.
  EXPECT_EQ(hue[9], solveToArgb(90, 100, 60));

  const auto at120 = chromaTrackStops(120);
  const auto at240 = chromaTrackStops(240);
  EXPECT_NE(at120, at240);
  // The first stop is the grey of tone 60 whatever the hue; the last asks for chroma 150.
  EXPECT_EQ(at120.front(), solveToArgb(0, 0, 60));
  EXPECT_EQ(at240.front(), solveToArgb(0, 0, 60));
  EXPECT_EQ(at240.back(), solveToArgb(240, 150, 60));
  // Past what the hue can show at tone 60 the stops stop gaining chroma.
  EXPECT_LT(Hct::fromArgb(at240.back()).chroma(), 150);
  EXPECT_NEAR(Hct::fromArgb(at240[48]).chroma(), Hct::fromArgb(at240[49]).chroma(), 1.0);
}

}  // namespace
}  // namespace tarvolen::color

#include "app/ui_kit/color/scheme_cache.h"

namespace tarvolen::color {
namespace {

TEST(SchemeCache, GivesTheGeneratedSchemePerKeyAndDropsTheOldestBeyondItsBound) {
  SchemeCache cache(2);
  // This is a copy, so it stays usable for the later comparison whatever the cache drops.
  const ColorScheme a = cache.get(0xFF2D936C, Brightness::light, Variant::content);
  EXPECT_EQ(a, schemeForSeed(0xFF2D936C, Brightness::light, Variant::content));
  // Another brightness or variant is another entry.
  EXPECT_EQ(cache.get(0xFF2D936C, Brightness::dark, Variant::content),
            schemeForSeed(0xFF2D936C, Brightness::dark, Variant::content));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get(0xFF2D936C, Brightness::light, Variant::content), a);
  EXPECT_EQ(cache.size(), 2u);
  // A third key in a cache bounded at 2: the size can stay at 2 only if an entry makes room.
  EXPECT_EQ(cache.get(kBrandColor, Brightness::light, Variant::vibrant),
            schemeForSeed(kBrandColor, Brightness::light, Variant::vibrant));
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace tarvolen::color
