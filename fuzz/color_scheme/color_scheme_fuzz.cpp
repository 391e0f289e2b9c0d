// Any 64-bit seed (its low 32 bits the colour, the next bits the variant and brightness) through the scheme: every
// role is an opaque colour, and the colour's HCT coordinates are finite and in range.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "app/ui_kit/color/hct.h"
#include "app/ui_kit/color/scheme.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::color;
  std::uint64_t seed = 0;
  std::memcpy(&seed, data, size < sizeof seed ? size : sizeof seed);
  const Argb argb = static_cast<Argb>(seed);
  const auto variant = static_cast<Variant>((seed >> 32) % kVariantCount);
  const Brightness brightness = (seed >> 40) & 1 ? Brightness::dark : Brightness::light;
  const Hct hct = Hct::fromArgb(argb);
  if (!std::isfinite(hct.hue()) || !std::isfinite(hct.chroma()) || !std::isfinite(hct.tone())) __builtin_trap();
  if (hct.hue() < 0 || hct.hue() >= 360 || hct.tone() < -0.01 || hct.tone() > 100.01) __builtin_trap();
  ColorScheme scheme = schemeForSeed(argb, brightness, variant);
  if ((seed >> 41) & 1) scheme = applyPureBlack(scheme);
  for (Argb c : scheme.colors) {
    if ((c >> 24) != 0xFF) __builtin_trap();
  }
  return 0;
}
