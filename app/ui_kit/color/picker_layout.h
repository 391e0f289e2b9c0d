// Layouts and gradient stops of the colour controls: the tone palette, the role preview, the theme page's colour
// grid, the tone a palette selects and the two slider tracks. Plain C++ so that they can be fuzzed and
// benchmarked on their own.
#pragma once

#include <array>
#include <optional>

#include "app/ui_kit/color/hct.h"

namespace tarvolen::color {

// Columns of a flowing grid and the side (or width) of one cell.
struct GridLayout {
  int columns = 1;
  double cell = 0;
  friend bool operator==(const GridLayout&, const GridLayout&) = default;
};

// Eleven tone cells: floor(w / 40) columns, 1 to 11, 8 apart.
GridLayout tonePaletteLayout(double width);
// Eight role tiles: floor(w / 68) columns, 1 to 8, 8 apart (tiles 44 high).
GridLayout rolePreviewLayout(double width);
inline constexpr double kRoleTileHeight = 44;
// The theme page's swatches: ceil(w / 96) columns, at least 3, 16 apart.
GridLayout colorGridLayout(double width);

// The tone cell (0, 10, ..., 100) that a tone selects: the tone rounded half away from zero when that is one of
// the cells' tones, else none.
std::optional<int> selectedToneCell(double tone);
// The cell's label is black above tone 50, white otherwise.
inline bool toneLabelIsBlack(int tone) { return tone > 50; }

inline constexpr double kChromaSliderMax = 150;
inline constexpr int kHueStops = 37;
inline constexpr int kChromaStops = 50;
// HCT(h, 100, 60) for h = 0, 10, ..., 360 (solved on the first call).
std::array<Argb, kHueStops> hueTrackStops();
// HCT(hue, j / 49 x 150, 60) for j = 0 .. 49.
std::array<Argb, kChromaStops> chromaTrackStops(double hue);

}  // namespace tarvolen::color
