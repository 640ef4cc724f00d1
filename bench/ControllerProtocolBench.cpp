#include "BenchProjects.h"
#include "BenchRates.h"

#include "animation/AnimationCanvasMapping.h"
#include "output/ControllerProtocol.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <QByteArray>

#include <cstring>
#include <vector>

namespace orvane {
namespace {

constexpr std::uint64_t kLamps = 100'000;
constexpr int kFrames = 300;
constexpr int kDistinctFrames = 16; // frames repeat, so the colours of 300 frames need not all be resident
constexpr std::int32_t kPorts = 16;
constexpr std::int32_t kSlots = 1024; // 3 x 16 x 1024 = 49,152 bytes a block

// 100,000 lamps wired 1024 to a port over 16-port controllers, as an export would lay them out.
struct ExportRig {
    ControllerRecord record;
    std::vector<ControllerPayload> payloads;
    std::vector<AnimationFrame> frames;

    ExportRig()
    {
        record.modelName = "NX-D16";
        record.controllerCode = 53;
        record.portCount = kPorts;
        std::uint64_t next = 0;
        while (next < kLamps) {
            ControllerPayload payload;
            payload.controllerIndex = payloads.size();
            payload.encoderFamily = selectEncoderFamily(record);
            payload.slotsPerPort = kSlots;
            payload.portLamps.resize(kPorts);
            for (auto& port : payload.portLamps)
                for (std::int32_t s = 0; s < kSlots && next < kLamps; ++s)
                    port.push_back(next++);
            payloads.push_back(std::move(payload));
        }
        for (int f = 0; f < kDistinctFrames; ++f) {
            ColorList colors(kLamps);
            for (std::uint64_t i = 0; i < kLamps; ++i)
                colors[i] = Color{static_cast<std::uint8_t>(i + static_cast<std::uint64_t>(f)),
                                  static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i >> 8), 255, 0};
            AnimationFrame frame;
            frame.payload = FramePayload::fromColors(std::move(colors));
            frames.push_back(std::move(frame));
        }
    }

    std::uint64_t bytesPerRun() const
    {
        return static_cast<std::uint64_t>(kFrames) * payloads.size() * 3 * kPorts * kSlots;
    }
};

const ExportRig& rig()
{
    static const ExportRig made;
    return made;
}

using bench::reportRate;

// Every frame block of 300 frames for every controller (100,000 lamps); the tables are built once
// per controller as the export does. Figure: MB/s of frame blocks.
void BM_EncodeControllerFrames(benchmark::State& state)
{
    const ExportRig& r = rig();
    ControllerOutputOptions options;
    options.invert = state.range(0) != 0;
    for (auto _ : state) {
        for (const ControllerPayload& payload : r.payloads) {
            const ChannelTables tables = buildChannelTables(r.record, options);
            for (int f = 0; f < kFrames; ++f) {
                const QByteArray block = encodeProtocolFrame(r.record, payload, r.frames[static_cast<std::size_t>(f % kDistinctFrames)], options, tables);
                benchmark::DoNotOptimize(block.constData());
            }
        }
    }
    reportRate(state, r.bytesPerRun());
}
BENCHMARK(BM_EncodeControllerFrames)->ArgName("invert")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Anchor: the same number of blocks, each a fresh buffer filled by one memcpy. Figure: MB/s.
void BM_EncodeControllerFramesMemcpyAnchor(benchmark::State& state)
{
    const ExportRig& r = rig();
    const auto blockBytes = static_cast<qsizetype>(3 * kPorts * kSlots);
    const QByteArray source(blockBytes, '\x5a');
    for (auto _ : state) {
        for (std::size_t c = 0; c < r.payloads.size(); ++c) {
            for (int f = 0; f < kFrames; ++f) {
                QByteArray block(blockBytes, Qt::Uninitialized);
                std::memcpy(block.data(), source.constData(), static_cast<std::size_t>(blockBytes));
                benchmark::DoNotOptimize(block.constData());
            }
        }
    }
    reportRate(state, r.bytesPerRun());
}
BENCHMARK(BM_EncodeControllerFramesMemcpyAnchor)->Unit(benchmark::kMillisecond);

// The canvas mapping of a million line lamps (bounds plus the layout signature). Figure: MB/s of
// signed bytes (32 a lamp).
void BM_AnimationCanvasMapping(benchmark::State& state)
{
    ProjectDocument document;
    document.editableGraphs() = {bench::gridLine(1'000'000)};
    for (auto _ : state)
        benchmark::DoNotOptimize(buildAnimationCanvasMapping(document).signature.data());
    reportRate(state, 1'000'000ull * 32);
}
BENCHMARK(BM_AnimationCanvasMapping)->Unit(benchmark::kMillisecond);

// Anchor: OpenSSL's SHA-256 over the same number of bytes in one call. Figure: MB/s.
void BM_AnimationCanvasMappingSha256Anchor(benchmark::State& state)
{
    const std::vector<unsigned char> bytes(1'000'000ull * 32, 0x5a);
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    reportRate(state, bytes.size());
}
BENCHMARK(BM_AnimationCanvasMappingSha256Anchor)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace orvane
