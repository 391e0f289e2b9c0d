// Harmonising a fixed colour with the theme: its HCT hue turned toward the source colour's hue.
#pragma once

#include "app/ui_kit/color/hct.h"

namespace tarvolen::color {

// The colour with its hue moved toward `source`'s hue by half their difference (the shorter way), at most 15
// degrees; chroma and tone kept. Equal colours give the colour itself.
Argb harmonizeColor(Argb colour, Argb source);

}  // namespace tarvolen::color
