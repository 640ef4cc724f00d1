#include "storage/FrameBlockCodec.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <QString>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace orvane {

namespace {

// The compression library's status in words of ours; the library's own name for it is logged.
std::string compressionErrorText(std::size_t status)
{
    qWarning("zstd: %s", ZSTD_getErrorName(status));
    if (ZSTD_getErrorCode(status) == ZSTD_error_memory_allocation)
        return "内存不足";
    return QStringLiteral("压缩库错误（代码 %1）").arg(static_cast<int>(ZSTD_getErrorCode(status))).toStdString();
}

// The 5-channel packed form is the in-memory colour layout, so it packs and unpacks by one copy.
static_assert(offsetof(Color, r) == 0 && offsetof(Color, g) == 1 && offsetof(Color, b) == 2
              && offsetof(Color, a) == 3 && offsetof(Color, w) == 4);

void checkPackLayout(std::size_t colorCount, std::uint32_t channels)
{
    if (colorCount == 0 || colorCount > kMaxProjectLamps || (channels != 4 && channels != 5))
        throw std::invalid_argument("无效的帧颜色布局。");
}

void checkRawBlock(std::span<const unsigned char> raw)
{
    if (raw.empty() || raw.size() > kMaxFrameBlockBytes)
        throw std::invalid_argument("帧块原始长度无效。");
}

// The size checks of decoding, and the codec's own for a raw block.
void checkStoredBlock(std::span<const unsigned char> stored, std::uint8_t codec, std::uint64_t rawBytes)
{
    if (stored.empty() || stored.size() > kMaxFrameBlockBytes || rawBytes == 0 || rawBytes > kMaxFrameBlockBytes)
        throw std::invalid_argument("压缩帧块长度超出范围。");
    if (codec == FrameBlockRaw && stored.size() != rawBytes)
        throw std::runtime_error("Raw 帧块长度不一致。");
}

// Whether any colour has a non-zero white byte. Eight colours are five 64-bit words whose white
// bytes sit at fixed places, so the scan ORs whole words instead of testing byte by byte.
bool anyWhite(const Color* colors, std::size_t count)
{
    constexpr std::uint64_t masks[5] = {0x000000FF00000000ull, 0x00FF00000000FF00ull, 0x00000000FF000000ull,
                                        0x0000FF00000000FFull, 0xFF00000000FF0000ull};
    static_assert(std::endian::native == std::endian::little);
    const auto* bytes = reinterpret_cast<const unsigned char*>(colors);
    constexpr std::size_t groupBytes = 40;
    constexpr std::size_t groupsPerStep = 256; // about 10 KB between early exits
    std::size_t groups = count / 8;
    while (groups > 0) {
        const std::size_t step = std::min(groups, groupsPerStep);
        std::uint64_t seen = 0;
        for (std::size_t g = 0; g < step; ++g) {
            for (std::size_t w = 0; w < 5; ++w) {
                std::uint64_t word;
                std::memcpy(&word, bytes + g * groupBytes + w * 8, 8);
                seen |= word & masks[w];
            }
        }
        if (seen != 0)
            return true;
        bytes += step * groupBytes;
        groups -= step;
    }
    for (std::size_t i = count / 8 * 8; i < count; ++i) {
        if (colors[i].w != 0)
            return true;
    }
    return false;
}

// CRC-32 by carry-less multiplication: four 128-bit lanes fold 64 bytes a step, then one lane
// and a Barrett reduction give the 32-bit remainder. The constants are powers of x modulo the
// CRC polynomial (bit-reflected): x^(512±32) for the four-lane fold, x^(128±32) for one lane,
// x^64 and the Barrett pair (the polynomial and floor(x^64 / polynomial)).
constexpr std::size_t kFoldMinimumBytes = 64;

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("pclmul,sse4.1"))) inline __m128i foldLane(__m128i lane, __m128i constants, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00),
                                       _mm_clmulepi64_si128(lane, constants, 0x11)),
                         next);
}

inline __m128i load16(const unsigned char* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `state` is the CRC register (not inverted); size is a multiple of 16 and at least 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t foldCrc32(std::uint32_t state, const unsigned char* data,
                                                                  std::size_t size)
{
    const __m128i fourLanes = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i oneLane = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    __m128i x0 = _mm_xor_si128(load16(data), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x1 = load16(data + 16);
    __m128i x2 = load16(data + 32);
    __m128i x3 = load16(data + 48);
    data += 64;
    size -= 64;
    for (; size >= 64; data += 64, size -= 64) {
        x0 = foldLane(x0, fourLanes, load16(data));
        x1 = foldLane(x1, fourLanes, load16(data + 16));
        x2 = foldLane(x2, fourLanes, load16(data + 32));
        x3 = foldLane(x3, fourLanes, load16(data + 48));
    }
    x0 = foldLane(x0, oneLane, x1);
    x0 = foldLane(x0, oneLane, x2);
    x0 = foldLane(x0, oneLane, x3);
    for (; size >= 16; data += 16, size -= 16)
        x0 = foldLane(x0, oneLane, load16(data));

    // 128 to 64 bits, then 64 to 32 bits, then the Barrett reduction to the remainder.
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, oneLane, 0x10));
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 4),
                       _mm_clmulepi64_si128(_mm_and_si128(x0, low32), _mm_set_epi64x(0, 0x163cd6124), 0x00));
    const __m128i barrett = _mm_set_epi64x(0x1F7011641, 0x1DB710641);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
}

bool foldingCrcAvailable()
{
    static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return available;
}
#else
std::uint32_t foldCrc32(std::uint32_t state, const unsigned char*, std::size_t) { return state; }
bool foldingCrcAvailable() { return false; }
#endif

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
    // Every frame byte passes through a CRC on save and on read, so the CRC must run far
    // faster than zstd; zlib's several-bytes-a-step CRC covers short inputs and tails.
    std::size_t body = 0;
    std::uint32_t crc = 0;
    if (bytes.size() >= kFoldMinimumBytes && foldingCrcAvailable()) {
        body = bytes.size() & ~std::size_t{15};
        crc = ~foldCrc32(0xFFFFFFFFu, bytes.data(), body);
    }
    return static_cast<std::uint32_t>(::crc32_z(crc, bytes.data() + body, bytes.size() - body));
}

std::uint32_t crc32(const QByteArray& bytes)
{
    return crc32(std::span(reinterpret_cast<const unsigned char*>(bytes.constData()),
                           static_cast<std::size_t>(bytes.size())));
}

std::uint32_t crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondBytes)
{
    return static_cast<std::uint32_t>(::crc32_combine64(first, second, static_cast<z_off64_t>(secondBytes)));
}

std::uint32_t frameChannelsFor(const ColorList& colors)
{
    return anyWhite(colors.data(), colors.size()) ? 5 : 4;
}

void packFrameColorsInto(const ColorList& colors, std::uint32_t channels, std::span<unsigned char> out)
{
    checkPackLayout(colors.size(), channels);
    if (out.size() != colors.size() * channels)
        throw std::invalid_argument("无效的帧颜色布局。");
    if (channels == 5) {
        std::memcpy(out.data(), colors.data(), out.size());
        return;
    }
    // White bytes are gathered and checked once at the end, so the copy loop has no branch.
    unsigned char white = 0;
    unsigned char* to = out.data();
    for (const Color& color : colors) {
        std::memcpy(to, &color, 4);
        white |= color.w;
        to += 4;
    }
    if (white != 0)
        throw std::invalid_argument("白光通道不能省略。");
}

ByteList packFrameColors(const ColorList& colors, std::uint32_t channels)
{
    checkPackLayout(colors.size(), channels);
    ByteList packed(colors.size() * channels);
    packFrameColorsInto(colors, channels, packed);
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
    FrameBlockEncoder encoder(settings);
    checkRawBlock(raw);
    return encoder.encode(raw, crc32(raw));
}

FrameBlockEncoder::FrameBlockEncoder(const FrameBlockSettings& settings) : settings_(settings)
{
    checkFrameBlockSettings(settings_);
}

FrameBlockEncoder::~FrameBlockEncoder()
{
    ZSTD_freeCCtx(context_);
}

EncodedFrameBlock FrameBlockEncoder::encode(std::span<const unsigned char> raw, std::uint32_t rawCrc32)
{
    EncodedFrameBlock block = compress(raw, rawCrc32);
    if (block.codec == FrameBlockRaw)
        block.stored.assign(raw.begin(), raw.end());
    return block;
}

EncodedFrameBlock FrameBlockEncoder::encode(ByteList&& raw, std::uint32_t rawCrc32)
{
    EncodedFrameBlock block = compress(raw, rawCrc32);
    if (block.codec == FrameBlockRaw)
        block.stored = std::move(raw);
    return block;
}

EncodedFrameBlock FrameBlockEncoder::compress(std::span<const unsigned char> raw, std::uint32_t rawCrc32)
{
    checkRawBlock(raw);
    EncodedFrameBlock block;
    block.codec = FrameBlockRaw;
    block.rawBytes = static_cast<std::uint32_t>(raw.size());
    block.rawCrc32 = block.storedCrc32 = rawCrc32;
    if (settings_.codec != FrameBlockZstd)
        return block;

    if (!context_) {
        context_ = ZSTD_createCCtx();
        if (!context_)
            throw std::bad_alloc();
    }
    // The bound-sized buffer is not zero-filled; pages past the compressed size are never touched.
    ByteList compressed(ZSTD_compressBound(raw.size()));
    // Same bytes as ZSTD_compress: the simple API ignores every setting but the level.
    const std::size_t result = ZSTD_compressCCtx(context_, compressed.data(), compressed.size(), raw.data(),
                                                 raw.size(), settings_.zstdLevel);
    if (ZSTD_isError(result))
        throw std::runtime_error("Zstd 压缩失败：" + compressionErrorText(result));
    if (compressionPays(raw.size(), result, settings_.minimumSaving)) {
        compressed.resize(result);
        block.stored = std::move(compressed);
        block.codec = FrameBlockZstd;
        block.storedCrc32 = crc32(block.stored);
    }
    return block;
}

ByteList decodeFrameBlock(ByteList&& stored, std::uint8_t codec, std::uint64_t rawBytes)
{
    if (codec != FrameBlockRaw)
        return decodeFrameBlock(std::span<const unsigned char>(stored), codec, rawBytes);
    checkStoredBlock(stored, codec, rawBytes);
    return std::move(stored);
}

ByteList decodeFrameBlock(std::span<const unsigned char> stored, std::uint8_t codec, std::uint64_t rawBytes)
{
    ByteList raw;
    decodeFrameBlockInto(stored, codec, rawBytes, raw);
    return raw;
}

void decodeFrameBlockInto(std::span<const unsigned char> stored, std::uint8_t codec, std::uint64_t rawBytes,
                          ByteList& raw)
{
    checkStoredBlock(stored, codec, rawBytes);
    if (codec == FrameBlockRaw) {
        raw.assign(stored.begin(), stored.end());
        return;
    }
    if (codec != FrameBlockZstd)
        throw std::runtime_error("不支持的帧块压缩编码。");

    // Exactly one frame that declares the expected size: no second frame, no trailing bytes.
    const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
    const std::size_t frameSize = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
    if (declared != rawBytes || ZSTD_isError(frameSize) || frameSize != stored.size())
        throw std::runtime_error("Zstd 帧块必须是长度匹配的独立帧。");

    // One context per thread: a random frame read pays for the decompression, not for a context.
    thread_local const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                                     &ZSTD_freeDCtx);
    if (!context)
        throw std::bad_alloc();
    raw.resize(rawBytes);
    const std::size_t result = ZSTD_decompressDCtx(context.get(), raw.data(), raw.size(), stored.data(), stored.size());
    if (ZSTD_isError(result) || result != rawBytes)
        throw std::runtime_error("Zstd 帧块解压失败或长度不一致。");
}

} // namespace orvane
