#pragma once

#include "model/Color.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvane {

// A frame's colours as a screen shows them: red, green, blue and alpha, one byte each a lamp, the
// white channel already added to red, green and blue. A canvas uploads them as they are. The bytes
// may lie inside a larger buffer (a decoded frame block) that `owner` keeps alive, so a stored frame
// of four channels is shown without a copy.
struct DisplayColors {
    std::shared_ptr<const void> owner;
    std::span<const std::uint8_t> bytes; // 4 a lamp
    bool opaque = true;                  // every alpha is 255

    std::size_t count() const { return bytes.size() / 4; }
    bool empty() const { return bytes.empty(); }
    // The lamp's colour with a white channel of 0.
    Color at(std::size_t lamp) const
    {
        const std::uint8_t* c = bytes.data() + 4 * lamp;
        return Color{c[0], c[1], c[2], c[3], 0};
    }

    // A new buffer from colours.
    static DisplayColors fromColors(std::span<const Color> colors);
    // From a stored frame's packed bytes of 4 or 5 channels: 4 are viewed in place (`owner` must keep
    // them alive), 5 are converted into a new buffer. Throws std::invalid_argument for another layout.
    static DisplayColors fromPacked(std::shared_ptr<const void> owner, std::span<const std::uint8_t> packed,
                                    std::uint32_t channels);
};

// Writes `colors` as display bytes (4 a colour) to `out`; true when every alpha is 255.
bool writeDisplayColors(std::span<const Color> colors, std::uint8_t* out);
// True when every fourth byte, from the fourth on, is 255.
bool displayBytesOpaque(std::span<const std::uint8_t> bytes);

} // namespace orvane
