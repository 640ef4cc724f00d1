/*
 * Chooses the design rectangle that the animation canvas covers, derives the canvas's pixel size
 * from it, and fingerprints both together with the lamp layout. The project's own sampling
 * rectangle is used when it is enabled, otherwise one drawn around the lamps. The size is checked
 * against the limits before hashing starts, so a refused canvas costs no pass over the lamps.
 * Signatures can be compared only while the order and width of the hashed values stay as they are.
 */
#include "animation/AnimationCanvasMapping.h"

#include "model/ProjectLimits.h"
#include "model/TemplateMapping.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace orvane {

namespace {

// Feeds big-endian values to SHA-256 through a small buffer, so a million lamps are hashed
// without holding their bytes at once. The bytes are what a Qt data stream (version 22, default
// byte order and double precision) writes for these values: signatures stored in projects rely on it.
class SignatureWriter {
public:
    SignatureWriter() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free)
    {
        // The context is tested first, so the digest is not initialised on a null pointer when
        // allocation failed.
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error(kInvalidCanvasMappingMessage);
    }

    void putInt32(std::int32_t value) { put(bigEndian(static_cast<std::uint32_t>(value))); }
    void putUInt64(std::uint64_t value) { put(bigEndian(value)); }
    // The bit pattern is hashed, not the numeric value, so 0.0 and -0.0 give different signatures
    // although they compare equal.
    void putDouble(double value) { put(bigEndian(std::bit_cast<std::uint64_t>(value))); }

    // Ends the digest, so call it once, after the last put. Each byte becomes two digits, high
    // half first: 0xA7 gives "a7", and the 32 bytes of SHA-256 give 64 characters.
    std::string finishHex()
    {
        // Values still waiting in the buffer would otherwise be missing from the digest.
        flush();
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1)
            throw std::runtime_error(kInvalidCanvasMappingMessage);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text;
        text.reserve(2 * length);
        for (unsigned int i = 0; i < length; ++i) {
            text.push_back(kHex[digest[i] >> 4]);
            text.push_back(kHex[digest[i] & 0x0F]);
        }
        return text;
    }

private:
    // Swaps bytes only on a little-endian machine, so the signature is the same on either kind:
    // the 32-bit value 1 is hashed as 00 00 00 01.
    template <typename Unsigned>
    static Unsigned bigEndian(Unsigned value)
    {
        if constexpr (std::endian::native == std::endian::little) {
            if constexpr (sizeof(Unsigned) == 8)
                return __builtin_bswap64(value);
            else
                return __builtin_bswap32(value);
        }
        return value;
    }

    template <typename Unsigned>
    void put(Unsigned bigEndianValue)
    {
        // A value is never split: with 65532 bytes used, an 8-byte value flushes first and then
        // starts the buffer anew. Where the flushes fall does not change the digest.
        if (used_ + sizeof bigEndianValue > buffer_.size())
            flush();
        std::memcpy(buffer_.data() + used_, &bigEndianValue, sizeof bigEndianValue);
        used_ += sizeof bigEndianValue;
    }

    void flush()
    {
        if (used_ > 0 && EVP_DigestUpdate(context_.get(), buffer_.data(), used_) != 1)
            throw std::runtime_error(kInvalidCanvasMappingMessage);
        used_ = 0;
    }

    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
    std::array<unsigned char, 65536> buffer_{};
    std::size_t used_ = 0;
};

// The lamps' own rectangle, used whenever the project samples no rectangle of its own.
SamplingProfile lampRectangle(const ProjectDocument& document)
{
    SamplingProfile profile;
    if (const std::optional<LampBounds> bounds = computeLampBounds(document)) {
        profile.left = bounds->minX;
        profile.top = bounds->minY;
        profile.width = bounds->maxX - bounds->minX;
        profile.height = bounds->maxY - bounds->minY;
    } else {
        profile.left = 0.0;
        profile.top = 0.0;
        profile.width = document.width;
        profile.height = document.height;
    }
    profile.enabled = true;
    profile.gridCenter = false;
    profile.gridOriginX = 0.0;
    profile.gridOriginY = 0.0;
    profile.gridStep = 20.0;
    // Without a template the canvas size follows from the rectangle's sides, and no cells enter
    // the signature.
    profile.templateMapping.reset();
    return profile;
}

// Scales one side so that the longer one gets kAnimationCanvasLongSide pixels; a side half as long
// gets half of them. A very thin rectangle still gets at least one pixel across.
std::int32_t scaledSide(double side, double longer)
{
    const double scale = kAnimationCanvasLongSide / longer;
    // A subnormal longer side overflows the scale; the ratio alone then gives the same pixels.
    const double pixels = std::isfinite(scale) ? scale * side : kAnimationCanvasLongSide * (side / longer);
    return static_cast<std::int32_t>(std::max(1L, std::lround(pixels)));
}

QSize canvasSizeOf(const SamplingProfile& profile)
{
    // A template sets the size directly, one pixel per column and row, whatever the rectangle's
    // proportions.
    if (profile.templateMapping)
        return QSize(profile.templateMapping->columns, profile.templateMapping->rows);
    const double longer = std::max(profile.width, profile.height);
    return QSize(scaledSide(profile.width, longer), scaledSide(profile.height, longer));
}

} // namespace

AnimationCanvasMapping buildAnimationCanvasMapping(const ProjectDocument& document)
{
    AnimationCanvasMapping mapping;
    mapping.sampling = document.samplingProfile.enabled ? document.samplingProfile : lampRectangle(document);
    // Refers into the mapping being built, so the checks, the size and the signature all use the
    // rectangle that is returned.
    const SamplingProfile& profile = mapping.sampling;
    if (!profile.isValid())
        throw std::runtime_error(kInvalidCanvasMappingMessage);

    mapping.canvasSize = canvasSizeOf(profile);
    const std::int64_t width = mapping.canvasSize.width();
    const std::int64_t height = mapping.canvasSize.height();
    // The sides were widened to 64 bits above, so their product cannot overflow before it is
    // compared.
    if (width > kMaxAnimationCanvasSide || height > kMaxAnimationCanvasSide || width * height > kMaxAnimationCanvasPixels)
        throw std::runtime_error(kCanvasTooLargeMessage);

    SignatureWriter writer;
    writer.putInt32(mapping.canvasSize.width());
    writer.putInt32(mapping.canvasSize.height());
    for (double value : {profile.left, profile.top, profile.width, profile.height})
        writer.putDouble(value);
    // Order counts: the same lamps listed in another order, or moved to a graph at another
    // position, can give another signature.
    for (const LightGraph& graph : *document.graphs) {
        for (const LightPoint& point : graph.points) {
            writer.putUInt64(point.lampId);
            writer.putDouble(point.x);
            writer.putDouble(point.y);
            writer.putDouble(point.radius);
        }
    }
    if (profile.templateMapping) {
        for (const TemplateMappingCell& cell : profile.templateMapping->cells) {
            writer.putUInt64(cell.lampId);
            writer.putDouble(cell.column);
            writer.putDouble(cell.row);
        }
    }
    mapping.signature = writer.finishHex();
    return mapping;
}

} // namespace orvane
