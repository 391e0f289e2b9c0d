#include "app/ui_kit/color/picker_layout.h"

#include <algorithm>
#include <cmath>

namespace tarvolen::color {
namespace {

// A width the layouts can work with: a non-finite or negative one counts as none.
double usableWidth(double width) { return std::isfinite(width) && width > 0 ? width : 0; }

// n columns of the width with `gap` between them; a cell never gets a negative side.
GridLayout flow(double width, double columns, double gap) {
  const int n = static_cast<int>(columns);
  return {n, std::max(0.0, (width - (n - 1) * gap) / n)};
}

}  // namespace

GridLayout tonePaletteLayout(double width) {
  const double w = usableWidth(width);
  return flow(w, std::clamp(std::floor(w / 40), 1.0, 11.0), 8);
}

GridLayout rolePreviewLayout(double width) {
  const double w = usableWidth(width);
  return flow(w, std::clamp(std::floor(w / 68), 1.0, 8.0), 8);
}

GridLayout colorGridLayout(double width) {
  const double w = usableWidth(width);
  // No upper bound but what an int column count can hold.
  return flow(w, std::clamp(std::ceil(w / 96), 3.0, 1e9), 16);
}

std::optional<int> selectedToneCell(double tone) {
  if (!std::isfinite(tone)) return std::nullopt;
  const double r = std::round(tone);
  if (r < 0 || r > 100) return std::nullopt;
  const int t = static_cast<int>(r);
  if (t % 10 != 0) return std::nullopt;
  return t;
}

std::array<Argb, kHueStops> hueTrackStops() {
  // The hue track never changes: solved once.
  static const std::array<Argb, kHueStops> stops = [] {
    std::array<Argb, kHueStops> out{};
    for (int i = 0; i < kHueStops; ++i) out[i] = solveToArgb(i * 10.0, 100, 60);
    return out;
  }();
  return stops;
}

std::array<Argb, kChromaStops> chromaTrackStops(double hue) {
  std::array<Argb, kChromaStops> out{};
  for (int j = 0; j < kChromaStops; ++j) out[j] = solveToArgb(hue, j / 49.0 * kChromaSliderMax, 60);
  return out;
}

}  // namespace tarvolen::color
