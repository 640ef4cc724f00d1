#include "BenchRates.h"

#include "storage/FrameBlockCodec.h"
#include "storage/FrameFileStore.h"

#include <benchmark/benchmark.h>

#include <QFile>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace orvane {
namespace {

constexpr std::size_t kLamps = 10'000;

// A lighting-show frame: a rainbow travelling along the lamps under a slow brightness wave,
// with a few sparkles. Integer HSV so the data is the same on every machine.
ColorList showFrame(std::size_t frame)
{
    ColorList colors(kLamps);
    std::uint32_t sparkle = static_cast<std::uint32_t>(frame) * 2654435761u + 1u;
    for (std::size_t i = 0; i < kLamps; ++i) {
        const unsigned hue = static_cast<unsigned>((i * 3 + frame * 7) % 1536);
        const unsigned level = 128 + static_cast<unsigned>((i / 50 + frame) % 128);
        const unsigned ramp = hue % 256;
        std::array<unsigned, 3> rgb{};
        switch (hue / 256) {
        case 0: rgb = {255, ramp, 0}; break;
        case 1: rgb = {255 - ramp, 255, 0}; break;
        case 2: rgb = {0, 255, ramp}; break;
        case 3: rgb = {0, 255 - ramp, 255}; break;
        case 4: rgb = {ramp, 0, 255}; break;
        default: rgb = {255, 0, 255 - ramp}; break;
        }
        Color& color = colors[i];
        color.r = static_cast<std::uint8_t>(rgb[0] * level / 255);
        color.g = static_cast<std::uint8_t>(rgb[1] * level / 255);
        color.b = static_cast<std::uint8_t>(rgb[2] * level / 255);
        color.a = 255;
        sparkle = sparkle * 1664525u + 1013904223u;
        if (sparkle >> 24 == 0) // about one lamp in 256
            color.r = color.g = color.b = 255;
    }
    return colors;
}

// One 8 MiB raw block of show frames in 4 channels, or the file named by ORVANE_FRAME_BLOCK_INPUT
// (its first 64 MiB) to measure real data.
const ByteList& rawBlock()
{
    static const ByteList block = [] {
        ByteList bytes;
        if (const char* path = std::getenv("ORVANE_FRAME_BLOCK_INPUT")) {
            QFile file(QFile::decodeName(path));
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray data = file.read(static_cast<qint64>(kMaxFrameBlockBytes));
                const auto* begin = reinterpret_cast<const unsigned char*>(data.constData());
                bytes.assign(begin, begin + data.size());
            }
        }
        for (std::size_t frame = 0; bytes.empty() || bytes.size() + kLamps * 4 <= 8'388'608; ++frame) {
            const ByteList packed = packFrameColors(showFrame(frame), 4);
            bytes.insert(bytes.end(), packed.begin(), packed.end());
        }
        return bytes;
    }();
    return block;
}

using bench::reportRate;

// zstd encoding of one block (CRCs included). Figure: MB/s of raw colour data; "ratio" = raw / stored.
void BM_FrameBlockEncodeZstd(benchmark::State& state)
{
    const ByteList& raw = rawBlock();
    FrameBlockSettings settings;
    settings.zstdLevel = static_cast<std::int32_t>(state.range(0));
    std::size_t stored = 0;
    for (auto _ : state) {
        const EncodedFrameBlock block = encodeFrameBlock(raw, settings);
        stored = block.stored.size();
        benchmark::DoNotOptimize(block.stored.data());
    }
    reportRate(state, raw.size());
    state.counters["ratio"] = static_cast<double>(raw.size()) / static_cast<double>(stored);
}
BENCHMARK(BM_FrameBlockEncodeZstd)->ArgName("level")->Arg(1)->Arg(3)->Arg(9)->Unit(benchmark::kMillisecond);

// Decoding a zstd block, followed by the raw-CRC check every reader makes. Figure: MB/s of raw data.
void BM_FrameBlockDecodeZstdWithCrc(benchmark::State& state)
{
    const ByteList& raw = rawBlock();
    const EncodedFrameBlock block = encodeFrameBlock(raw, FrameBlockSettings{});
    for (auto _ : state) {
        const ByteList decoded = decodeFrameBlock(block.stored, block.codec, block.rawBytes);
        if (crc32(decoded) != block.rawCrc32)
            state.SkipWithError("CRC mismatch");
        benchmark::DoNotOptimize(decoded.data());
    }
    reportRate(state, raw.size());
}
BENCHMARK(BM_FrameBlockDecodeZstdWithCrc)->Unit(benchmark::kMillisecond);

// CRC-32 of one block as the codec computes it. Figure: MB/s.
void BM_Crc32(benchmark::State& state)
{
    const ByteList& raw = rawBlock();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(raw));
    reportRate(state, raw.size());
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);

// The plain one-lookup-per-byte table CRC, for comparison with BM_Crc32. Figure: MB/s.
void BM_Crc32ByteAtATime(benchmark::State& state)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    const ByteList& raw = rawBlock();
    for (auto _ : state) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char byte : raw)
            crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF];
        benchmark::DoNotOptimize(crc ^ 0xFFFFFFFFu);
    }
    reportRate(state, raw.size());
}
BENCHMARK(BM_Crc32ByteAtATime)->Unit(benchmark::kMillisecond);

// Appending frames to a temporary frame store and finishing it (pack, frame CRC, zstd, write).
// Figure: MB/s of packed colour data.
void BM_FrameStoreAppend(benchmark::State& state)
{
    std::vector<AnimationFrame> frames(64);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i].payload = FramePayload::fromColors(showFrame(i));
    auto cache = std::make_shared<FrameReadCache>();
    for (auto _ : state) {
        auto store = FrameFileStore::createTemporary(cache, FrameBlockSettings{});
        for (const AnimationFrame& frame : frames)
            store->append(frame);
        store->finish();
    }
    reportRate(state, frames.size() * kLamps * 4);
}
BENCHMARK(BM_FrameStoreAppend)->Unit(benchmark::kMillisecond);

// Reading every frame of a store in order with a cold cache (read, decompress, CRCs, unpack).
// Figure: MB/s of packed colour data.
void BM_FrameStoreSequentialRead(benchmark::State& state)
{
    constexpr std::size_t frameCount = 256;
    std::shared_ptr<FrameFileStore> store;
    for (auto _ : state) {
        state.PauseTiming();
        store = FrameFileStore::createTemporary(std::make_shared<FrameReadCache>(), FrameBlockSettings{});
        for (std::size_t i = 0; i < frameCount; ++i) {
            AnimationFrame frame;
            frame.payload = FramePayload::fromColors(showFrame(i));
            store->append(std::move(frame));
        }
        store->finish();
        state.ResumeTiming();
        for (std::size_t i = 0; i < frameCount; ++i)
            benchmark::DoNotOptimize(store->read(i)->data());
    }
    reportRate(state, frameCount * kLamps * 4);
}
BENCHMARK(BM_FrameStoreSequentialRead)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace orvane
