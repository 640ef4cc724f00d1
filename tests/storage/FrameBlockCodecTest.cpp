/*
 * Checks the frame block codec from outside: packing colours into four or five channels, the
 * settings and size limits, and the way a raw block becomes stored bytes with two CRCs and back
 * again. Expected values come from separate means, a bitwise CRC and direct calls to zstd, so that
 * the codec is not measured by itself. Encoding picks zstd or raw for a block, and decoding needs
 * the stored bytes, that codec and the raw length. Refusals are checked by their exact message,
 * and in places by exception type too.
 */
#include "storage/FrameBlockCodec.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

namespace orvane {
namespace {

using test::errorOf;

// A fixed seed gives the same bytes in each run, so a failure can be repeated.
ByteList randomBytes(std::size_t count, unsigned seed = 7)
{
    std::mt19937 generator(seed);
    ByteList bytes(count);
    for (auto& byte : bytes)
        byte = static_cast<unsigned char>(generator());
    return bytes;
}

// A block of smooth colour ramps, the kind of data frames usually hold.
ByteList rampBlock(std::size_t bytes)
{
    // Each value fills four bytes and the ramp starts over after 800: bytes 0 to 3 are 0, bytes
    // 796 to 799 are 199, byte 800 is 0 again.
    ByteList block(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        block[i] = static_cast<unsigned char>((i / 4) % 200);
    return block;
}

// Builds frames with zstd directly, so decoding can be fed frames unlike those of
// encodeFrameBlock, such as one without its content size in the header.
ByteList zstdFrame(std::span<const unsigned char> raw, bool declareSize = true)
{
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
    ByteList out(ZSTD_compressBound(raw.size()));
    const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), raw.data(), raw.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

// Bitwise reference of the reflected CRC-32, independent of any table.
std::uint32_t referenceCrc(std::span<const unsigned char> bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // goes in only when a 1 is shifted out, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    // With no input the two inversions cancel and the result is 0, as the test below expects of
    // crc32.
    return crc ^ 0xFFFFFFFFu;
}

TEST(FrameBlockCodec, Crc32CheckValuesAndEveryLengthAndAlignment)
{
    EXPECT_EQ(crc32(ByteList{}), 0u);
    // The published check value of CRC-32 for these nine digits, which also pins down the variant
    // used.
    EXPECT_EQ(crc32(QByteArray("123456789")), 0xCBF43926u);

    // Word-at-a-time and folding implementations have separate paths for heads, tails, alignment,
    // the one-lane fold (16 bytes) and the four-lane fold (64 bytes).
    const ByteList data = randomBytes(4096 + 64);
    // Offsets 0 to 16 pass through every alignment within 16 bytes and come round once. The
    // furthest read ends at 16 + 4096 = 4112, inside the 4160 bytes made.
    for (std::size_t offset = 0; offset < 17; ++offset) {
        for (std::size_t length : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 31u, 33u, 63u, 64u, 65u, 79u, 80u, 95u,
                                   127u, 128u, 129u, 143u, 255u, 1000u, 4096u}) {
            const std::span<const unsigned char> part(data.data() + offset, length);
            ASSERT_EQ(crc32(part), referenceCrc(part)) << "offset " << offset << " length " << length;
        }
    }
    const ByteList zeros(4096, 0);
    const ByteList ones(4096, 0xFF);
    EXPECT_EQ(crc32(zeros), referenceCrc(zeros));
    EXPECT_EQ(crc32(ones), referenceCrc(ones));
}

TEST(FrameBlockCodec, Crc32OfAConcatenationFromItsParts)
{
    const ByteList data = randomBytes(5000, 3);
    const std::span<const unsigned char> all(data);
    // The splits at 0 and 5000 leave one part empty, with CRC 0. The third argument below is the
    // length of the second part, by which the first CRC has to be carried on.
    for (std::size_t split : {0u, 1u, 64u, 2500u, 4999u, 5000u}) {
        const std::uint32_t combined =
            crc32Combine(crc32(all.first(split)), crc32(all.subspan(split)), data.size() - split);
        EXPECT_EQ(combined, referenceCrc(all)) << "split at " << split;
    }
}

TEST(FrameBlockCodec, SettingsRanges)
{
    EXPECT_NO_THROW(checkFrameBlockSettings(FrameBlockSettings{}));
    // These two lines hold both ends of the block size, codec and level ranges; the saving may be
    // 0 but has to stay below 1.
    EXPECT_NO_THROW(checkFrameBlockSettings({1'048'576, 0, 1, 0.0}));
    EXPECT_NO_THROW(checkFrameBlockSettings({67'108'864, 1, 19, 0.999}));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each row breaks one rule only. NaN has its own row because ordered comparisons with it are
    // false, so a test for too small or too large would let it through.
    const FrameBlockSettings refused[] = {
        {1'048'575, 1, 3, 0.05}, {67'108'865, 1, 3, 0.05}, {8'388'608, 2, 3, 0.05},
        {8'388'608, 1, 0, 0.05}, {8'388'608, 1, 20, 0.05}, {8'388'608, 1, 3, 1.0},
        {8'388'608, 1, 3, -0.01}, {8'388'608, 1, 3, nan},  {8'388'608, 1, 3, inf},
    };
    for (const FrameBlockSettings& settings : refused) {
        EXPECT_EQ(errorOf([&] { checkFrameBlockSettings(settings); }), "无效的帧块大小或压缩设置。")
            << settings.blockBytes << " " << int(settings.codec) << " " << settings.zstdLevel << " "
            << settings.minimumSaving;
        EXPECT_THROW(checkFrameBlockSettings(settings), std::invalid_argument);
    }
    EXPECT_EQ(errorOf([&] { encodeFrameBlock(rampBlock(16), refused[2]); }), "无效的帧块大小或压缩设置。");
}

TEST(FrameBlockCodec, PacksFourOrFiveChannelsAndRoundTrips)
{
    const ColorList colors = {{1, 2, 3, 4, 0}, {5, 6, 7, 8, 0}};
    EXPECT_EQ(frameChannelsFor(colors), 4u);
    EXPECT_EQ(packFrameColors(colors, 4), (ByteList{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(packFrameColors(colors, 5), (ByteList{1, 2, 3, 4, 0, 5, 6, 7, 8, 0}));

    const ColorList white = {{1, 2, 3, 4, 0}, {5, 6, 7, 8, 9}};
    EXPECT_EQ(frameChannelsFor(white), 5u);
    // Four channels would lose the 9 in the second colour, so packing refuses rather than drop it.
    EXPECT_EQ(errorOf([&] { packFrameColors(white, 4); }), "白光通道不能省略。");
    EXPECT_THROW(packFrameColors(white, 4), std::invalid_argument);
    const ByteList packed = packFrameColors(white, 5);
    EXPECT_EQ(packed, (ByteList{1, 2, 3, 4, 0, 5, 6, 7, 8, 9}));

    EXPECT_EQ(unpackFrameColors(packed, 5), white);
    const ColorList fromFour = unpackFrameColors(packFrameColors(colors, 4), 4);
    EXPECT_EQ(fromFour, colors);
    EXPECT_EQ(fromFour.capacity(), fromFour.size());
}

TEST(FrameBlockCodec, ChannelChoiceSeesAWhiteByteAnywhere)
{
    // The scan reads eight colours at a time in steps of a few kilobytes, with a tail of single
    // colours: a white byte must be found at every place of a group, across steps and in the tail.
    const std::size_t count = 2048 * 3 + 5;
    ColorList colors(count, Color{9, 9, 9, 9, 0});
    EXPECT_EQ(frameChannelsFor(colors), 4u);
    // The 6149 colours make 768 groups of eight and a tail of five. 0 to 7 are the places in a
    // group, 2047 and 2048 lie on either side of a step, and count - 6, which is 6143, is the last
    // grouped colour before the tail.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                           std::size_t{5}, std::size_t{6}, std::size_t{7}, std::size_t{2047}, std::size_t{2048},
                           std::size_t{4100}, count - 6, count - 5, count - 1}) {
        ColorList one = colors;
        one[at].w = 1;
        EXPECT_EQ(frameChannelsFor(one), 5u) << "white at " << at;
    }
    EXPECT_EQ(frameChannelsFor(ColorList{}), 4u);
}

TEST(FrameBlockCodec, PackingIntoABufferMatchesPacking)
{
    ColorList colors(1001);
    for (std::size_t i = 0; i < colors.size(); ++i)
        colors[i] = Color{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 3), 7, 200, 0};
    for (std::uint32_t channels : {4u, 5u}) {
        // A byte that packing left out would still hold 0xEE. The buffer must have exactly colours
        // times channels bytes; 4003 instead of 4004 is refused below.
        ByteList out(colors.size() * channels, 0xEE);
        packFrameColorsInto(colors, channels, out);
        EXPECT_EQ(out, packFrameColors(colors, channels));
    }
    ByteList wrongSize(colors.size() * 4 - 1);
    EXPECT_EQ(errorOf([&] { packFrameColorsInto(colors, 4, wrongSize); }), "无效的帧颜色布局。");
    colors[1000].w = 3;
    ByteList out(colors.size() * 4);
    EXPECT_EQ(errorOf([&] { packFrameColorsInto(colors, 4, out); }), "白光通道不能省略。");
}

TEST(FrameBlockCodec, PackingRefusesBadLayouts)
{
    const ColorList tooMany(2'000'001);
    // No colours at all, then three and six channels for a valid count: each pair is wrong in one
    // number.
    for (const auto& layout : {std::pair<std::size_t, std::uint32_t>{0, 4}, {3, 3}, {3, 6}}) {
        const std::size_t count = layout.first;
        const std::uint32_t channels = layout.second;
        EXPECT_EQ(errorOf([&] { packFrameColors(ColorList(count), channels); }), "无效的帧颜色布局。")
            << count << " colours in " << channels << " channels";
    }
    EXPECT_EQ(errorOf([&] { packFrameColors(tooMany, 5); }), "无效的帧颜色布局。");

    ColorList largest(2'000'000);
    // White in the last colour is the last packed byte, so back() shows that packing reached the
    // end.
    largest.back().w = 1;
    const ByteList packed = packFrameColors(largest, 5);
    EXPECT_EQ(packed.size(), 10'000'000u);
    EXPECT_EQ(packed.back(), 1);
}

TEST(FrameBlockCodec, CompressionMustSaveStrictlyMoreThanTheMinimum)
{
    // Saving 50000 of 1000000 is exactly 5 per cent and not enough; one byte less, 949999, pays.
    EXPECT_FALSE(compressionPays(1'000'000, 950'000, 0.05));
    EXPECT_TRUE(compressionPays(1'000'000, 949'999, 0.05));
    EXPECT_TRUE(compressionPays(1'000'000, 999'999, 0.0));
    EXPECT_FALSE(compressionPays(1'000'000, 1'000'000, 0.0));
}

TEST(FrameBlockCodec, EncodesCompressibleBlocksWithZstdAndDecodesThem)
{
    const ByteList raw = rampBlock(1'000'000);
    const EncodedFrameBlock block = encodeFrameBlock(raw, FrameBlockSettings{});
    EXPECT_EQ(block.codec, FrameBlockZstd);
    EXPECT_LT(block.stored.size(), raw.size() / 10);
    EXPECT_EQ(block.rawBytes, raw.size());
    EXPECT_EQ(block.rawCrc32, referenceCrc(raw));
    EXPECT_EQ(block.storedCrc32, referenceCrc(block.stored));
    EXPECT_EQ(ZSTD_getFrameContentSize(block.stored.data(), block.stored.size()), raw.size());
    EXPECT_EQ(decodeFrameBlock(block.stored, block.codec, block.rawBytes), raw);
}

TEST(FrameBlockCodec, AReusedEncoderWritesTheBytesOfPlainZstd)
{
    // Saved files must not depend on which thread's encoder, or how many blocks before, made a
    // block: each block is exactly ZSTD_compress at the level, as with a fresh context.
    FrameBlockSettings settings;
    settings.zstdLevel = 5;
    FrameBlockEncoder encoder(settings);
    // Large, small, incompressible, then large again: state left over from one block would show in
    // the next one's bytes.
    const ByteList blocks[] = {rampBlock(3'000'000), rampBlock(70'000), randomBytes(50'000), rampBlock(1'000'000)};
    for (const ByteList& raw : blocks) {
        const EncodedFrameBlock block = encoder.encode(raw, crc32(raw));
        const EncodedFrameBlock single = encodeFrameBlock(raw, settings);
        EXPECT_EQ(block.stored, single.stored);
        EXPECT_EQ(block.codec, single.codec);
        EXPECT_EQ(block.storedCrc32, referenceCrc(block.stored));
        EXPECT_EQ(block.rawCrc32, referenceCrc(raw));
        if (block.codec == FrameBlockZstd) {
            ByteList plain(ZSTD_compressBound(raw.size()));
            plain.resize(ZSTD_compress(plain.data(), plain.size(), raw.data(), raw.size(), settings.zstdLevel));
            EXPECT_EQ(block.stored, plain);
        } else {
            EXPECT_EQ(block.stored, raw);
        }
        ByteList moved = raw;
        EXPECT_EQ(encoder.encode(std::move(moved), crc32(raw)).stored, block.stored);
    }
    EXPECT_EQ(errorOf([&] { encoder.encode(ByteList{}, 0); }), "帧块原始长度无效。");
    FrameBlockSettings bad;
    bad.zstdLevel = 0;
    EXPECT_EQ(errorOf([&] { FrameBlockEncoder refused(bad); }), "无效的帧块大小或压缩设置。");
}

TEST(FrameBlockCodec, KeepsBlocksRawWhenAskedOrWhenCompressionDoesNotPay)
{
    FrameBlockSettings rawSettings;
    rawSettings.codec = FrameBlockRaw;
    const ByteList ramp = rampBlock(100'000);
    const ByteList noise = randomBytes(100'000);
    struct Case {
        const ByteList& raw;
        FrameBlockSettings settings;
    } cases[] = {{ramp, rawSettings}, {noise, FrameBlockSettings{}}};
    // The ramp would compress well and stays raw only because the settings ask for it; the noise
    // stays raw under default settings because zstd saves too little.
    for (const Case& c : cases) {
        const EncodedFrameBlock block = encodeFrameBlock(c.raw, c.settings);
        EXPECT_EQ(block.codec, FrameBlockRaw);
        EXPECT_EQ(block.stored, c.raw);
        EXPECT_EQ(block.rawCrc32, block.storedCrc32);
        EXPECT_EQ(block.rawCrc32, referenceCrc(c.raw));
        EXPECT_EQ(decodeFrameBlock(block.stored, block.codec, block.rawBytes), c.raw);
        // A stored buffer handed over comes back as the raw block itself.
        ByteList stored = block.stored;
        // The address is taken before the move; getting the same one back proves that the bytes
        // were not copied.
        const unsigned char* buffer = stored.data();
        EXPECT_EQ(decodeFrameBlock(std::move(stored), block.codec, block.rawBytes).data(), buffer);
    }
}

TEST(FrameBlockCodec, RawBlockSizeLimits)
{
    // 67108864 bytes is the largest raw block accepted, and one byte more is refused.
    const ByteList largest(67'108'864, 0);
    const EncodedFrameBlock block = encodeFrameBlock(largest, FrameBlockSettings{});
    EXPECT_EQ(block.rawBytes, 67'108'864u);
    EXPECT_EQ(decodeFrameBlock(block.stored, block.codec, block.rawBytes).size(), 67'108'864u);

    const ByteList tooLarge(67'108'865, 0);
    EXPECT_EQ(errorOf([&] { encodeFrameBlock(tooLarge, FrameBlockSettings{}); }), "帧块原始长度无效。");
    EXPECT_EQ(errorOf([&] { encodeFrameBlock(ByteList{}, FrameBlockSettings{}); }), "帧块原始长度无效。");
    EXPECT_THROW(encodeFrameBlock(ByteList{}, FrameBlockSettings{}), std::invalid_argument);
}

TEST(FrameBlockCodec, DecodeRefusesSizesOutOfRange)
{
    const ByteList some(10, 1);
    const ByteList tooLarge(67'108'865, 0);
    const std::string expected = "压缩帧块长度超出范围。";
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(ByteList{}, FrameBlockRaw, 10); }), expected);
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(tooLarge, FrameBlockRaw, 67'108'865); }), expected);
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(some, FrameBlockRaw, 0); }), expected);
    // Ten stored bytes are in range, so the claimed raw length alone is refused.
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(some, FrameBlockZstd, 67'108'865); }), expected);
    EXPECT_THROW(decodeFrameBlock(some, FrameBlockRaw, 0), std::invalid_argument);

    // Both lengths are in range here but disagree, which has its own message. The ByteList(some)
    // calls below expect the same refusals when the buffer is a temporary.
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(some, FrameBlockRaw, 11); }), "Raw 帧块长度不一致。");
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(ByteList(some), FrameBlockRaw, 11); }), "Raw 帧块长度不一致。");
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(ByteList(some), 2, 10); }), "不支持的帧块压缩编码。");
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(some, 2, 10); }), "不支持的帧块压缩编码。");
    // An unknown codec is a runtime_error, while a length out of range is an invalid_argument.
    EXPECT_THROW(decodeFrameBlock(some, 2, 10), std::runtime_error);
}

TEST(FrameBlockCodec, DecodeWantsExactlyOneZstdFrameOfTheExpectedSize)
{
    const ByteList raw = rampBlock(50'000);
    const ByteList frame = zstdFrame(raw);
    // The undamaged frame must decode, or the refusals below would prove nothing.
    ASSERT_EQ(decodeFrameBlock(frame, FrameBlockZstd, raw.size()), raw);

    ByteList twoFrames = frame;
    twoFrames.insert(twoFrames.end(), frame.begin(), frame.end());
    ByteList trailing = frame;
    trailing.push_back(0);
    const ByteList truncated(frame.begin(), frame.end() - 1);
    const ByteList undeclared = zstdFrame(raw, false);

    const std::string expected = "Zstd 帧块必须是长度匹配的独立帧。";
    // zstd itself would decode two frames in a row into twice the bytes, so even a matching total
    // length must be refused.
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(twoFrames, FrameBlockZstd, raw.size() * 2); }), expected);
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(twoFrames, FrameBlockZstd, raw.size()); }), expected);
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(trailing, FrameBlockZstd, raw.size()); }), expected);
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(truncated, FrameBlockZstd, raw.size()); }), expected);
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(undeclared, FrameBlockZstd, raw.size()); }), expected);
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(frame, FrameBlockZstd, raw.size() + 1); }), expected);
}

TEST(FrameBlockCodec, DecodeReportsAFrameThatDeliversLessThanItDeclares)
{
    // Hand-made frame: single segment, content size 10, one last raw block of only 5 bytes.
    const ByteList frame = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 10, 0x29, 0x00, 0x00, 1, 2, 3, 4, 5};
    // Declared size and frame length are both right, so the frame gets past the checks of the test
    // above and fails only while decompressing, with a different message.
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 10u);
    ASSERT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    EXPECT_EQ(errorOf([&] { decodeFrameBlock(frame, FrameBlockZstd, 10); }),
              "Zstd 帧块解压失败或长度不一致。");
}

} // namespace
} // namespace orvane
