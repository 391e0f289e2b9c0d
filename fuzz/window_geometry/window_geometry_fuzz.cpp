// Any doubles through the placement rule: a usable work area always gives a finite rectangle inside it of at most
// its size; anything else is the "workArea" error.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/window/window_geometry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::window;
  double v[8] = {};
  std::memcpy(v, data, std::min(size, sizeof v));
  const Rect rect{v[0], v[1], v[2], v[3]};
  const Rect work{v[4], v[5], v[6], v[7]};
  const Size clamped = clampWindowSize({v[0], v[1]}, {v[2], v[3]});
  (void)clamped;
  auto fitted = fitRectIntoWorkArea(rect, work);
  const bool usable = work.isFinite() && work.left < work.right && work.top < work.bottom;
  if (usable != fitted.has_value()) __builtin_trap();
  if (fitted && std::isfinite(work.width()) && std::isfinite(work.height())) {
    if (!fitted->isFinite()) __builtin_trap();
    if (fitted->width() > work.width() * (1 + 1e-9) || fitted->height() > work.height() * (1 + 1e-9)) __builtin_trap();
  }
  (void)initialWindowSize(v[0], v[1]);
  return 0;
}
