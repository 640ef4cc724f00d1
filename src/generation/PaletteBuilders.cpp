/*
 * Builds colour lists for three kinds of ramp: black to a channel mix, one segment of a rainbow,
 * and one colour towards another. Each builder refuses bad parameters first, takes its step from
 * stepSize, walks integer channel values by it and stores them through rgb as opaque colours with
 * white 0. The builders share no state, so each result depends on the arguments alone.
 */
#include "generation/PaletteBuilders.h"

#include "model/ProjectLimits.h"
#include "model/Refusal.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace orvane {

namespace {

bool validSteps(int steps) { return steps >= 1 && steps <= kMaxPaletteSteps; }

constexpr int kRampSpan = 256; // a ramp's step is this divided by its step count

// 100 steps give 2, so a gradient ends at 198. The largest step count must stay within 256: beyond
// it the step would be 0, and makeLegacyCustomGradient divides by it.
int stepSize(int steps) { return kRampSpan / steps; }

std::uint8_t channelByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

Color rgb(int r, int g, int b) { return Color{channelByte(r), channelByte(g), channelByte(b), 255, 0}; }

// Reversal changes only where a colour is stored, not how it is computed: of 4 steps, the first
// goes to index 3.
std::size_t slot(int k, int steps, bool reverse) { return static_cast<std::size_t>(reverse ? steps - 1 - k : k); }

} // namespace

std::vector<Color> makeGradientPalette(int channel, int steps, bool reverse)
{
    if (!validSteps(steps))
        refuse("invalid gradient steps");
    if (channel < 0 || channel > 6)
        refuse("invalid gradient channel");
    // Which of red, green and blue ramp, per channel combination.
    constexpr std::array<std::array<bool, 3>, 7> ramps{{{true, false, false},
                                                        {false, true, false},
                                                        {false, false, true},
                                                        {true, true, false},
                                                        {true, false, true},
                                                        {false, true, true},
                                                        {true, true, true}}};
    const auto& ramp = ramps[static_cast<std::size_t>(channel)];
    const int d = stepSize(steps);
    std::vector<Color> palette(static_cast<std::size_t>(steps));
    int v = 0;
    // Each value is stored before it is raised, so the first colour is black: 4 steps give 0, 64,
    // 128, 192.
    for (int k = 0; k < steps; ++k) {
        palette[slot(k, steps, reverse)] = rgb(ramp[0] ? v : 0, ramp[1] ? v : 0, ramp[2] ? v : 0);
        v = std::min(v + d, 255);
    }
    return palette;
}

std::vector<Color> makeLegacyRainbowPalette(int segment, int steps, bool reverse)
{
    if (segment < 0 || segment > 6 || !validSteps(steps))
        refuse("invalid legacy rainbow palette parameters");
    const int d = stepSize(steps);
    std::vector<Color> palette(static_cast<std::size_t>(steps));
    int r = 0, g = 0, b = 0;
    // Earlier segments run without storing because rounding carries over: with 100 steps segment 0
    // leaves green at 200, so segment 1 starts at 255, 200, 0 and not at full yellow.
    for (int i = 0; i <= segment; ++i) {
        for (int j = 0; j < steps; ++j) {
            if (i == 0)
                r = 255;
            if (i == segment)
                palette[slot(j, steps, reverse)] = rgb(r, g, b);
            switch (i) {
            case 0: g += d; break;
            case 1: r -= d; break;
            case 2: b += d; break;
            case 3: g -= d; break;
            case 4: r += d; break;
            case 5: g += d; break;
            default: g -= 17, b -= 17; break; // white back to red falls by a fixed 17
            }
            // Clamped after every step, so an overshoot such as 256 is not carried into the next
            // segment.
            r = std::clamp(r, 0, 255), g = std::clamp(g, 0, 255), b = std::clamp(b, 0, 255);
        }
    }
    return palette;
}

std::vector<Color> makeLegacyCustomGradient(const Color& start, const Color& end, int steps)
{
    if (!validSteps(steps) || start.a != 255 || end.a != 255 || start.w != 0 || end.w != 0)
        refuse("invalid legacy RGB custom gradient parameters");
    const int d = stepSize(steps);
    // The channel with the farthest to go sets the number of colours, span / d + 1. From 0 to 100
    // with a step of 64 that makes two, 64 and 100; equal colours give one.
    const int span = std::max({std::abs(end.r - start.r), std::abs(end.g - start.g), std::abs(end.b - start.b)});
    const auto toward = [d](int value, int target) {
        return value < target ? std::min(value + d, target) : std::max(value - d, target);
    };
    std::vector<Color> palette;
    palette.reserve(static_cast<std::size_t>(span / d + 1));
    int r = start.r, g = start.g, b = start.b;
    for (int k = 0; k <= span; k += d) {
        r = toward(r, end.r), g = toward(g, end.g), b = toward(b, end.b);
        palette.push_back(rgb(r, g, b));
    }
    return palette;
}

} // namespace orvane
