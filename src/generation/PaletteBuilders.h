#pragma once

#include "model/Color.h"

#include <vector>

namespace orvane {

// Palettes the directional effect dialog offers. Every colour is opaque with white 0; bad
// parameters throw std::invalid_argument with an English message before anything is made.
// Each ramp climbs by 256 / steps (integer division), so it reaches 255 only when the steps
// add up to it.

// `steps` colours ramping from black in the channels of `channel`: 0 red, 1 green, 2 blue,
// 3 red+green, 4 red+blue, 5 green+blue, 6 all three.
std::vector<Color> makeGradientPalette(int channel, int steps, bool reverse);

// `steps` colours of one of the seven rainbow segments (red→yellow→green→cyan→blue→magenta→
// white→red); earlier segments only advance the colour the requested one starts from.
std::vector<Color> makeLegacyRainbowPalette(int segment, int steps, bool reverse);

// From one step past `start` towards `end`, each channel moving by at most 256 / steps a colour;
// the end colour repeats once reached.
std::vector<Color> makeLegacyCustomGradient(const Color& start, const Color& end, int steps);

} // namespace orvane
