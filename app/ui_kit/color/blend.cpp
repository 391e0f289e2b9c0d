/*
 * Turns a colour's hue part of the way towards another's, taking the distance and the direction
 * round the circle from separate helpers.
 */
#include "app/ui_kit/color/blend.h"

#include <algorithm>
#include <cmath>

namespace tarvolen::color {

namespace {

double sanitizeDegrees(double degrees) {
  degrees = std::fmod(degrees, 360.0);
  return degrees < 0 ? degrees + 360.0 : degrees;
}

double differenceDegrees(double a, double b) { return 180.0 - std::abs(std::abs(a - b) - 180.0); }

// +1 when the shorter way from `from` to `to` runs up the circle, else -1.
double rotationDirection(double from, double to) { return sanitizeDegrees(to - from) <= 180.0 ? 1.0 : -1.0; }

}  // namespace

Argb harmonizeColor(Argb colour, Argb source) {
  if (colour == source) return colour;
  const Hct from = Hct::fromArgb(colour);
  const Hct to = Hct::fromArgb(source);
  // From hue 350 to 10 the difference is 20, so the hue moves up by 10 to 360, which wraps to 0.
  const double rotation = std::min(differenceDegrees(from.hue(), to.hue()) * 0.5, 15.0);
  const double hue = sanitizeDegrees(from.hue() + rotation * rotationDirection(from.hue(), to.hue()));
  return Hct::from(hue, from.chroma(), from.tone()).toArgb();
}

}  // namespace tarvolen::color
