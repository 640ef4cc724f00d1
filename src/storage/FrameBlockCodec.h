#pragma once

#include "model/Color.h"
#include "model/FrameReadCache.h"
#include "model/ProjectLimits.h"

#include <QByteArray>

#include <cstdint>
#include <span>

struct ZSTD_CCtx_s;

namespace orvane {

// How frame blocks are cut and compressed; the defaults are what a new frame store and the
// project container use.
struct FrameBlockSettings {
    std::uint64_t blockBytes = 8'388'608; // largest raw size a block grows to by adding frames
    std::uint8_t codec = 1;               // preferred FrameBlockCodec
    std::int32_t zstdLevel = 3;
    double minimumSaving = 0.05; // fraction of the raw size compression must save to be used
};

// Codec of stored block bytes, as written in blocks and in the container index.
enum FrameBlockCodec : std::uint8_t {
    FrameBlockRaw = 0,  // stored bytes are the raw bytes
    FrameBlockZstd = 1, // stored bytes are exactly one zstd frame
};


struct EncodedFrameBlock {
    ByteList stored;             // the bytes to write
    std::uint8_t codec = 0;      // codec actually used
    std::uint32_t rawBytes = 0;  // size of the raw block
    std::uint32_t rawCrc32 = 0;  // CRC-32 of the raw block
    std::uint32_t storedCrc32 = 0;
};

// Throws std::invalid_argument when a field lies outside its range.
void checkFrameBlockSettings(const FrameBlockSettings& settings);

// IEEE 802.3 CRC-32 (reflected, polynomial 0xEDB88320); the empty input gives 0.
std::uint32_t crc32(std::span<const unsigned char> bytes);
std::uint32_t crc32(const QByteArray& bytes);
// The CRC-32 of a concatenation from the CRCs of its two parts and the second part's length.
std::uint32_t crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondBytes);

// 5 when any colour has a non-zero white byte, else 4.
std::uint32_t frameChannelsFor(const ColorList& colors);

// One frame as r, g, b, a (and w with 5 channels) per lamp, no header.
ByteList packFrameColors(const ColorList& colors, std::uint32_t channels);
// The same into `out`, which must hold exactly colors.size() × channels bytes. On a refusal the
// contents of `out` are unspecified.
void packFrameColorsInto(const ColorList& colors, std::uint32_t channels, std::span<unsigned char> out);
// The inverse: bytes.size() / channels colours, w = 0 for 4 channels; the list has no spare capacity.
ColorList unpackFrameColors(std::span<const unsigned char> bytes, std::uint32_t channels);

// Whether a compressed size saves enough of the raw size to be stored instead of the raw bytes.
bool compressionPays(std::uint64_t rawBytes, std::uint64_t compressedBytes, double minimumSaving);

EncodedFrameBlock encodeFrameBlock(std::span<const unsigned char> raw, const FrameBlockSettings& settings);

// Encodes block after block on one thread with one zstd context, so no block pays for a new
// context; the bytes are those of encodeFrameBlock. Not for use by two threads at once.
class FrameBlockEncoder {
public:
    explicit FrameBlockEncoder(const FrameBlockSettings& settings); // checks the settings
    ~FrameBlockEncoder();
    FrameBlockEncoder(const FrameBlockEncoder&) = delete;
    FrameBlockEncoder& operator=(const FrameBlockEncoder&) = delete;

    // rawCrc32 must be the CRC-32 of raw: callers often have it already from their frames' CRCs.
    EncodedFrameBlock encode(std::span<const unsigned char> raw, std::uint32_t rawCrc32);
    // The same; a block that stays raw keeps the moved-in buffer instead of a copy.
    EncodedFrameBlock encode(ByteList&& raw, std::uint32_t rawCrc32);

private:
    EncodedFrameBlock compress(std::span<const unsigned char> raw, std::uint32_t rawCrc32);

    FrameBlockSettings settings_;
    ZSTD_CCtx_s* context_ = nullptr; // made on first use
};

// Checks sizes and the zstd frame layout, not the CRCs: callers compare those where they know them.
ByteList decodeFrameBlock(std::span<const unsigned char> stored, std::uint8_t codec, std::uint64_t rawBytes);
// The same for stored bytes the caller gives up: a raw block comes back as that buffer, uncopied.
ByteList decodeFrameBlock(ByteList&& stored, std::uint8_t codec, std::uint64_t rawBytes);
// The same into `raw`, resized to the block: a buffer used block after block takes no new pages.
void decodeFrameBlockInto(std::span<const unsigned char> stored, std::uint8_t codec, std::uint64_t rawBytes,
                          ByteList& raw);

} // namespace orvane
