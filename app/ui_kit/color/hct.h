// The HCT colour space: hue and chroma of CAM16 under the standard sRGB viewing conditions, tone = CIE L*.
// Plain C++ (no Qt), so that the scheme generation can be fuzzed and benchmarked on its own.
#pragma once

#include <cstdint>

namespace tarvolen::color {

using Argb = std::uint32_t;

double lstarFromArgb(Argb argb);
double yFromLstar(double lstar);
double lstarFromY(double y);

// CAM16 appearance of an sRGB colour (standard viewing conditions: D65, 200/pi * Y(L*50)/100 cd/m2 adapting
// luminance, background L* 50, average surround).
struct Cam16 {
  double hue = 0;
  double chroma = 0;
  double j = 0;
  static Cam16 fromArgb(Argb argb);
};

class Hct {
 public:
  static Hct fromArgb(Argb argb);
  // The colour of that hue and tone with the chroma asked for, or the highest chroma sRGB allows there.
  static Hct from(double hue, double chroma, double tone);

  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  double tone() const { return tone_; }
  Argb toArgb() const { return argb_; }

 private:
  explicit Hct(Argb argb);
  double hue_ = 0;
  double chroma_ = 0;
  double tone_ = 0;
  Argb argb_ = 0xFF000000;
};

// The sRGB colour (opaque) closest to the given hue, chroma and tone.
Argb solveToArgb(double hue, double chroma, double tone);

}  // namespace tarvolen::color
