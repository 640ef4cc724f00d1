#pragma once

#include <cstdint>

namespace orvane {

// One lamp colour; colour vectors are packed at five bytes an element.
struct Color {
    std::uint8_t r = 255;
    std::uint8_t g = 255;
    std::uint8_t b = 255;
    std::uint8_t a = 255;
    std::uint8_t w = 0;

    friend bool operator==(const Color&, const Color&) = default;
};

static_assert(sizeof(Color) == 5, "colour vectors are packed at five bytes a lamp");

inline constexpr Color opaqueBlack() { return Color{0, 0, 0, 255, 0}; }

// A channel as a screen shows it: the white channel adds to red, green and blue, up to full.
inline constexpr std::uint8_t withWhite(std::uint8_t channel, std::uint8_t white)
{
    return static_cast<std::uint8_t>(channel + white > 255 ? 255 : channel + white);
}

} // namespace orvane
