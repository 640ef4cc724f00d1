#include "BenchProjects.h"

#include "generation/EffectGeneration.h"
#include "generation/LampSamplingMap.h"
#include "storage/FrameFileStore.h"

#include <benchmark/benchmark.h>

#include <QImage>

#include <chrono>

namespace orvane {
namespace {

constexpr std::size_t kLamps = 100'000; // 100 rows of 1000 lamps at pitch 1
constexpr int kFrames = 300;

using Clock = std::chrono::steady_clock;

const ProjectDocument& project()
{
    static const ProjectDocument document = [] {
        ProjectDocument doc;
        doc.editableGraphs() = {bench::gridLine(kLamps)};
        return doc;
    }();
    return document;
}

std::vector<Color> rainbow(int shift)
{
    std::vector<Color> palette;
    for (int i = 0; i < 7; ++i) {
        const auto level = static_cast<std::uint8_t>((i * 37 + shift * 11) % 256);
        palette.push_back(Color{level, static_cast<std::uint8_t>(255 - level), static_cast<std::uint8_t>(i * 30), 255, 0});
    }
    return palette;
}

// A left press of 300 frames after ten earlier presses in every direction.
EffectRequest request()
{
    const EffectGrid grid = buildEffectGrid(project());
    EffectRequest r;
    r.direction = EffectLeft;
    r.palette = rainbow(0);
    r.frameCount = kFrames;
    r.rows = grid.rows;
    r.columns = grid.columns;
    const EffectDirection directions[] = {EffectLeft, EffectDown, EffectRight, EffectUp, EffectWholeScreen};
    for (int i = 0; i < 10; ++i)
        r.history.push_back(EffectPress{directions[i % 5], rainbow(i + 1), 40 + 17 * i, EffectBothChannels, r.rows,
                                        r.columns});
    return r;
}

// The same frames as the press makes, held in memory, for the anchor.
const std::vector<AnimationFrame>& precomputedFrames()
{
    static const std::vector<AnimationFrame> frames = [] {
        std::vector<AnimationFrame> held;
        for (const AnimationFrame& frame : generateEffectFrames(project(), request()).frames) {
            AnimationFrame copy = frame;
            // A copy of the colours: holding the cache's own entries would pin the whole cache.
            copy.payload = FramePayload::fromColors(ColorList(*frame.payload.colors()));
            held.push_back(std::move(copy));
        }
        return held;
    }();
    return frames;
}

double appendToStoreSeconds()
{
    const auto start = Clock::now();
    auto store = FrameFileStore::createTemporary(project().frameCache, generationBlockSettings());
    for (const AnimationFrame& frame : precomputedFrames())
        benchmark::DoNotOptimize(store->append(frame));
    store->finish();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Anchor: appending the 300 finished frames to a temporary frame store, the part of generation
// that is storage alone. Figure: frames/s.
void BM_EffectFramesStoreAnchor(benchmark::State& state)
{
    precomputedFrames();
    for (auto _ : state)
        benchmark::DoNotOptimize(appendToStoreSeconds());
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EffectFramesStoreAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 300-frame left press over a 10-press history on 100,000 lamps, spooled to a frame store.
// Figure: "vs_anchor", its time over the anchor's (measured right after, in the same run).
void BM_GenerateEffectFrames(benchmark::State& state)
{
    const EffectRequest press = request();
    precomputedFrames();
    double generation = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const GeneratedFrames generated = generateEffectFrames(project(), press);
        generation += std::chrono::duration<double>(Clock::now() - start).count();
        if (generated.frames.size() != static_cast<std::size_t>(kFrames))
            state.SkipWithError("generation failed");
    }
    const auto runs = static_cast<double>(state.iterations());
    double anchor = 0.0;
    for (int i = 0; i < 3; ++i)
        anchor += appendToStoreSeconds();
    state.counters["frames/s"] = benchmark::Counter(kFrames * runs, benchmark::Counter::kIsRate);
    state.counters["vs_anchor"] = (generation / runs) / (anchor / 3.0);
}
BENCHMARK(BM_GenerateEffectFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1920 × 1080 RGBA picture with every byte different from its neighbours.
QImage samplePicture()
{
    QImage image(1920, 1080, QImage::Format_RGBA8888);
    for (int y = 0; y < image.height(); ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < image.width() * 4; ++x)
            line[x] = static_cast<uchar>((x * 7 + y * 13) & 0xFF);
    }
    return image;
}

// Anchor: the bare gather of the same pixels (one read per lamp, the bytes copied as they are,
// no alpha, no checks) into a colour list.
ColorList gatherPixels(const LampSamplingMap& map, const QImage& image)
{
    ColorList colors(map.lampPixels.size());
    const uchar* bits = image.constBits();
    const auto stride = static_cast<std::size_t>(image.bytesPerLine());
    for (std::size_t i = 0; i < colors.size(); ++i) {
        const LampPixel pixel = map.lampPixels[i];
        const uchar* p = bits + static_cast<std::size_t>(pixel.y) * stride + static_cast<std::size_t>(pixel.x) * 4;
        colors[i] = Color{p[0], p[1], p[2], p[3], 0};
    }
    return colors;
}

// One frame of 100,000 lamps sampled from a 1920 × 1080 picture through the lamp sampling map.
// Figures: "ns_per_lamp", and "vs_anchor", its time over the bare gather's (measured right after,
// in the same run).
void BM_SampleImage(benchmark::State& state)
{
    const LampSamplingMap map = buildLampSamplingMap(project(), QSize(1920, 1080));
    const QImage image = samplePicture();
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(map.sampleImage(image, 40));
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const auto runs = static_cast<double>(state.iterations());
    const auto lamps = static_cast<double>(map.lampPixels.size());
    const auto anchorStart = Clock::now();
    for (std::int64_t i = 0; i < state.iterations(); ++i)
        benchmark::DoNotOptimize(gatherPixels(map, image));
    const double anchor = std::chrono::duration<double>(Clock::now() - anchorStart).count();
    state.counters["ns_per_lamp"] = seconds * 1e9 / (runs * lamps);
    state.counters["anchor_ns_per_lamp"] = anchor * 1e9 / (runs * lamps);
    state.counters["vs_anchor"] = seconds / anchor;
}
BENCHMARK(BM_SampleImage)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace orvane
