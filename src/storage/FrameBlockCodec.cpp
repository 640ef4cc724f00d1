#include "storage/FrameBlockCodec.h"

#include <zlib.h>
#include <zstd.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// The 5-channel packed form is the in-memory colour layout, so it packs and unpacks by one copy.
static_assert(offsetof(Color, r) == 0 && offsetof(Color, g) == 1 && offsetof(Color, b) == 2
              && offsetof(Color, a) == 3 && offsetof(Color, w) == 4);

void checkPackLayout(std::size_t colorCount, std::uint32_t channels)
{
    if (colorCount == 0 || colorCount > kMaxPackedFrameColors || (channels != 4 && channels != 5))
        throw std::invalid_argument("无效的帧颜色布局。");
}

} // namespace

void checkFrameBlockSettings(const FrameBlockSettings& settings)
{
    const bool valid = settings.blockBytes >= kMinFrameBlockBytes
                       && settings.blockBytes <= kMaxFrameBlockBytes
                       && (settings.codec == FrameBlockRaw || settings.codec == FrameBlockZstd)
                       && settings.zstdLevel >= 1 && settings.zstdLevel <= 19
                       && std::isfinite(settings.minimumSaving) && settings.minimumSaving >= 0.0
                       && settings.minimumSaving < 1.0;
    if (!valid)
        throw std::invalid_argument("无效的帧块大小或压缩设置。");
}

std::uint32_t crc32(std::span<const unsigned char> bytes)
{
    // zlib computes the same reflected 0xEDB88320 CRC several bytes a step; every save runs
    // each frame byte through it twice, so a byte-at-a-time table would bound save speed.
    return static_cast<std::uint32_t>(::crc32_z(0L, bytes.data(), bytes.size()));
}

std::uint32_t crc32(const QByteArray& bytes)
{
    return crc32(std::span(reinterpret_cast<const unsigned char*>(bytes.constData()),
                           static_cast<std::size_t>(bytes.size())));
}

std::uint32_t frameChannelsFor(const ColorList& colors)
{
    for (const Color& color : colors) {
        if (color.w != 0)
            return 5;
    }
    return 4;
}

ByteList packFrameColors(const ColorList& colors, std::uint32_t channels)
{
    checkPackLayout(colors.size(), channels);
    ByteList packed(colors.size() * channels);
    if (channels == 5) {
        std::memcpy(packed.data(), colors.data(), packed.size());
        return packed;
    }
    unsigned char* out = packed.data();
    for (const Color& color : colors) {
        if (color.w != 0)
            throw std::invalid_argument("白光通道不能省略。");
        out[0] = color.r;
        out[1] = color.g;
        out[2] = color.b;
        out[3] = color.a;
        out += 4;
    }
    return packed;
}

ColorList unpackFrameColors(std::span<const unsigned char> bytes, std::uint32_t channels)
{
    if ((channels != 4 && channels != 5) || bytes.size() % channels != 0)
        throw std::invalid_argument("无效的帧颜色布局。");
    ColorList colors(bytes.size() / channels);
    if (channels == 5) {
        std::memcpy(colors.data(), bytes.data(), bytes.size());
        return colors;
    }
    const unsigned char* in = bytes.data();
    for (Color& color : colors) {
        color = Color{in[0], in[1], in[2], in[3], 0};
        in += 4;
    }
    return colors;
}

bool compressionPays(std::uint64_t rawBytes, std::uint64_t compressedBytes, double minimumSaving)
{
    return (1.0 - minimumSaving) * static_cast<double>(rawBytes) > static_cast<double>(compressedBytes);
}

EncodedFrameBlock encodeFrameBlock(std::span<const unsigned char> raw, const FrameBlockSettings& settings)
{
    checkFrameBlockSettings(settings);
    if (raw.empty() || raw.size() > kMaxFrameBlockBytes)
        throw std::invalid_argument("帧块原始长度无效。");

    EncodedFrameBlock block;
    block.codec = FrameBlockRaw;
    block.rawBytes = static_cast<std::uint32_t>(raw.size());
    block.rawCrc32 = crc32(raw);

    if (settings.codec == FrameBlockZstd) {
        ByteList compressed(ZSTD_compressBound(raw.size()));
        const std::size_t result = ZSTD_compress(compressed.data(), compressed.size(), raw.data(),
                                                 raw.size(), settings.zstdLevel);
        if (ZSTD_isError(result))
            throw std::runtime_error(std::string("Zstd 压缩失败：") + ZSTD_getErrorName(result));
        if (compressionPays(raw.size(), result, settings.minimumSaving)) {
            compressed.resize(result);
            compressed.shrink_to_fit();
            block.stored = std::move(compressed);
            block.codec = FrameBlockZstd;
        }
    }
    if (block.codec == FrameBlockRaw) {
        block.stored.assign(raw.begin(), raw.end());
        block.storedCrc32 = block.rawCrc32;
    } else {
        block.storedCrc32 = crc32(block.stored);
    }
    return block;
}

ByteList decodeFrameBlock(std::span<const unsigned char> stored, std::uint8_t codec, std::uint64_t rawBytes)
{
    if (stored.empty() || stored.size() > kMaxFrameBlockBytes || rawBytes == 0
        || rawBytes > kMaxFrameBlockBytes)
        throw std::invalid_argument("压缩帧块长度超出范围。");

    if (codec == FrameBlockRaw) {
        if (stored.size() != rawBytes)
            throw std::runtime_error("Raw 帧块长度不一致。");
        return ByteList(stored.begin(), stored.end());
    }
    if (codec != FrameBlockZstd)
        throw std::runtime_error("不支持的帧块压缩编码。");

    // Exactly one frame that declares the expected size: no second frame, no trailing bytes.
    const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
    const std::size_t frameSize = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
    if (declared != rawBytes || ZSTD_isError(frameSize) || frameSize != stored.size())
        throw std::runtime_error("Zstd 帧块必须是长度匹配的独立帧。");

    ByteList raw(rawBytes);
    const std::size_t result = ZSTD_decompress(raw.data(), raw.size(), stored.data(), stored.size());
    if (ZSTD_isError(result) || result != rawBytes)
        throw std::runtime_error("Zstd 帧块解压失败或长度不一致。");
    return raw;
}

} // namespace orvane
