/*
 * Serialises preview data into byte strings: layoutBytes gives a whole layout, pageHeader only the
 * start of a frame page, to which the caller appends the colours. Both pass their numbers through
 * putWord, which fixes the byte order.
 */
#include "worker/PackedPreview.h"

#include <cstring>
#include <stdexcept>

namespace orvane::packed {

namespace {

// Shifts out the lowest byte first, whatever the host's own order: 1 becomes 01 00 00 00.
void putWord(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xffu));
}

void putFloats(std::string& out, const std::vector<float>& values)
{
    for (const float value : values) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        putWord(out, bits);
    }
}

} // namespace

std::string layoutBytes(const Layout& layout)
{
    // Widened before adding, so on a 64-bit build two large counts cannot wrap and match short
    // arrays.
    const std::size_t lamps = std::size_t{layout.background} + layout.slots;
    if (layout.x.size() != lamps || layout.y.size() != lamps || layout.radius.size() != lamps
        || layout.rgb.size() != 3 * lamps)
        throw std::invalid_argument("packed layout arrays disagree with its counts");
    std::string out;
    out.reserve(20 + layout.headerJson.size() + 3 + 15 * lamps);
    out.append("OVPL");
    putWord(out, kForm);
    putWord(out, layout.background);
    putWord(out, layout.slots);
    putWord(out, static_cast<std::uint32_t>(layout.headerJson.size()));
    out.append(layout.headerJson);
    // 20 fixed bytes and 5 of JSON make 25, so 3 zeros follow; the outer remainder turns 4 into 0
    // when the size is already aligned.
    out.append((4 - out.size() % 4) % 4, '\0');
    putFloats(out, layout.x);
    putFloats(out, layout.y);
    putFloats(out, layout.radius);
    out.append(reinterpret_cast<const char*>(layout.rgb.data()), layout.rgb.size());
    return out;
}

std::string pageHeader(std::string_view versionId, std::uint32_t firstFrame, std::uint32_t slots,
                       const std::vector<std::uint32_t>& durationsMs)
{
    // The id is stored without a length, so another size would shift every field after it.
    if (versionId.size() != 36)
        throw std::invalid_argument("a packed page needs the version's id");
    std::string out;
    out.reserve(kPageHeaderBytes + 4 * durationsMs.size());
    out.append("OVPF");
    putWord(out, kForm);
    out.append(versionId);
    putWord(out, firstFrame);
    putWord(out, static_cast<std::uint32_t>(durationsMs.size()));
    putWord(out, slots);
    for (const std::uint32_t duration : durationsMs)
        putWord(out, duration);
    return out;
}

} // namespace orvane::packed
