/*
 * Turns frame colours into four display bytes a lamp and notes whether the whole frame is opaque.
 * Four-channel frames are viewed in place and five-channel ones are converted into a new buffer;
 * either way the result carries an owner for its bytes.
 */
#include "model/DisplayColors.h"

#include "model/FrameReadCache.h"

#include <cstring>
#include <stdexcept>

namespace orvane {

namespace {

// Left unfilled: every byte is written right after.
std::shared_ptr<ByteList> newBytes(std::size_t lamps)
{
    return std::make_shared<ByteList>(4 * lamps);
}

} // namespace

bool writeDisplayColors(std::span<const Color> colors, std::uint8_t* out)
{
    std::uint8_t alpha = 255;
    for (const Color& c : colors) {
        out[0] = withWhite(c.r, c.w);
        out[1] = withWhite(c.g, c.w);
        out[2] = withWhite(c.b, c.w);
        out[3] = c.a;
        // ANDing keeps 255 only if every alpha is 255; 255 & 254 is 254, and the lost bit never
        // comes back.
        alpha &= c.a;
        out += 4;
    }
    return alpha == 255;
}

bool displayBytesOpaque(std::span<const std::uint8_t> bytes)
{
    // Words rather than bytes: the loop is vectorised, and a 2,000,000-lamp frame takes a millisecond.
    const std::size_t words = bytes.size() / 4;
    std::uint32_t all = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word;
        std::memcpy(&word, bytes.data() + 4 * i, 4);
        all &= word;
    }
    // Reads the fourth byte in memory order, as the words were loaded, so the result does not
    // depend on the machine's byte order.
    std::uint8_t alpha;
    std::memcpy(&alpha, reinterpret_cast<const std::uint8_t*>(&all) + 3, 1);
    return words == 0 || alpha == 255;
}

DisplayColors DisplayColors::fromColors(std::span<const Color> colors)
{
    auto buffer = newBytes(colors.size());
    DisplayColors display;
    display.opaque = writeDisplayColors(colors, buffer->data());
    // The span is taken before the move, which leaves `buffer` null.
    display.bytes = std::span<const std::uint8_t>(buffer->data(), buffer->size());
    display.owner = std::move(buffer);
    return display;
}

DisplayColors DisplayColors::fromPacked(std::shared_ptr<const void> owner, std::span<const std::uint8_t> packed,
                                        std::uint32_t channels)
{
    // A partial lamp is refused: 12 bytes do not divide into 5 channels.
    if ((channels != 4 && channels != 5) || packed.size() % channels != 0)
        throw std::invalid_argument("无效的帧颜色布局。");
    DisplayColors display;
    if (channels == 4) {
        // Stored as r, g, b, a with no white: already what a screen shows.
        display.owner = std::move(owner);
        display.bytes = packed;
        display.opaque = displayBytesOpaque(packed);
        return display;
    }
    const std::size_t lamps = packed.size() / 5;
    auto buffer = newBytes(lamps);
    std::uint8_t alpha = 255;
    const std::uint8_t* in = packed.data();
    std::uint8_t* out = buffer->data();
    for (std::size_t i = 0; i < lamps; ++i, in += 5, out += 4) {
        // In five-channel input white is the last byte, after alpha, so in[4] goes into the three
        // colours and in[3] is copied as alpha.
        out[0] = withWhite(in[0], in[4]);
        out[1] = withWhite(in[1], in[4]);
        out[2] = withWhite(in[2], in[4]);
        out[3] = in[3];
        alpha &= in[3];
    }
    display.opaque = alpha == 255;
    display.bytes = std::span<const std::uint8_t>(buffer->data(), buffer->size());
    display.owner = std::move(buffer);
    return display;
}

} // namespace orvane
