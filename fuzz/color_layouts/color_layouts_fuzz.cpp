// Any two doubles through the colour controls' layouts and the tone selection: the colour grid, the tone palette
// and the role preview give columns in their ranges and finite, non-negative cells whose row fits the width; the
// selected tone is none or one of the eleven cells.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "app/ui_kit/color/picker_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::color;
  double in[2] = {0, 0};
  std::memcpy(in, data, size < sizeof in ? size : sizeof in);
  const double width = in[0];
  struct Bounds {
    GridLayout got;
    int min, max;
    double gap;
  };
  const Bounds all[] = {{tonePaletteLayout(width), 1, 11, 8},
                        {rolePreviewLayout(width), 1, 8, 8},
                        {colorGridLayout(width), 3, 1'000'000'000, 16}};
  for (const Bounds& b : all) {
    if (b.got.columns < b.min || b.got.columns > b.max) __builtin_trap();
    if (!std::isfinite(b.got.cell) || b.got.cell < 0) __builtin_trap();
    // A full row never runs past a usable width.
    if (std::isfinite(width) && width > 0 && width < 1e12 &&
        b.got.columns * b.got.cell + (b.got.columns - 1) * b.gap > width * (1 + 1e-9) + 1e-6 && b.got.cell > 0)
      __builtin_trap();
  }
  const auto tone = selectedToneCell(in[1]);
  if (tone && (*tone < 0 || *tone > 100 || *tone % 10 != 0)) __builtin_trap();
  return 0;
}
