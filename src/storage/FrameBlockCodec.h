#pragma once

#include "model/Color.h"
#include "storage/FrameReadCache.h"

#include <QByteArray>

#include <cstdint>
#include <span>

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

inline constexpr std::uint64_t kMinFrameBlockBytes = 1'048'576;  // 1 MiB
inline constexpr std::uint64_t kMaxFrameBlockBytes = 67'108'864; // 64 MiB, raw and stored
inline constexpr std::size_t kMaxPackedFrameColors = 2'000'000;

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

// 5 when any colour has a non-zero white byte, else 4.
std::uint32_t frameChannelsFor(const ColorList& colors);

// One frame as r, g, b, a (and w with 5 channels) per lamp, no header.
ByteList packFrameColors(const ColorList& colors, std::uint32_t channels);
// The inverse: bytes.size() / channels colours, w = 0 for 4 channels; the list has no spare capacity.
ColorList unpackFrameColors(std::span<const unsigned char> bytes, std::uint32_t channels);

// Whether a compressed size saves enough of the raw size to be stored instead of the raw bytes.
bool compressionPays(std::uint64_t rawBytes, std::uint64_t compressedBytes, double minimumSaving);

EncodedFrameBlock encodeFrameBlock(std::span<const unsigned char> raw, const FrameBlockSettings& settings);
// Checks sizes and the zstd frame layout, not the CRCs: callers compare those where they know them.
ByteList decodeFrameBlock(std::span<const unsigned char> stored, std::uint8_t codec, std::uint64_t rawBytes);

} // namespace orvane
