#include "LargeProjects.h"

#include "model/FramePayload.h"
#include "model/FrameReadCache.h"

#include <benchmark/benchmark.h>

#include <memory>

#include <numeric>

namespace orvane {
namespace {

// Reads one 2,000,000-lamp frame through a chain of `depth` lamp-slot mappings
// (each a rotation by one slot, so no mapping is the identity). Figure: ns per read (Time).
void BM_MappedFrameRead(benchmark::State& state)
{
    constexpr std::size_t lamps = 2'000'000;
    const auto depth = static_cast<int>(state.range(0));
    FramePayload payload = FramePayload::fromColors(ColorList(lamps));
    auto rotation = std::make_shared<LampSlotMapping>(lamps);
    std::iota(rotation->begin(), rotation->end(), std::uint64_t{1});
    rotation->back() = 0;
    const SharedSlotMapping mapping = rotation;
    for (int i = 0; i < depth; ++i)
        payload = payload.mapLampSlots(mapping);
    for (auto _ : state) {
        SharedColors colors = payload.colors();
        benchmark::DoNotOptimize(colors->data());
    }
}
BENCHMARK(BM_MappedFrameRead)->ArgName("depth")->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kNanosecond);

// A hit on a cache filled to its budget with small frames (100 lamps each); the hit is on
// the oldest entry, the worst place for the list search. Figure: ns per hit (Time).
void BM_FrameCacheHitWhenFull(benchmark::State& state)
{
    FrameReadCache cache;
    const auto owner = std::make_shared<const unsigned char>(0);
    constexpr std::size_t lamps = 100;
    const auto frames = static_cast<std::uint64_t>(state.range(0));
    for (std::uint64_t i = 0; i < frames; ++i)
        cache.getFrame(owner, i, lamps, [] { return std::make_shared<const ColorList>(std::size_t{100}); });
    std::uint64_t index = 0;
    for (auto _ : state) {
        SharedColors colors = cache.getFrame(owner, index, lamps, [] { return SharedColors(); });
        benchmark::DoNotOptimize(colors.get());
        index = (index + 1) % frames; // always the least recently used entry
    }
    state.counters["entries"] = static_cast<double>(cache.entryCount());
}
BENCHMARK(BM_FrameCacheHitWhenFull)->ArgName("frames")->Arg(1000)->Arg(268'435)->Unit(benchmark::kNanosecond);

// Reading the frames of a 300-frame effect of a large project one after the other, from its frame
// store through the project's frame cache, as playback does: /display:0 as five-byte colours (the
// form playback used to read), /display:1 as display colours. Figure: ms per frame (Time, on one
// thread); playback reads on several.
void BM_StoredFrameRead(benchmark::State& state)
{
    static std::int64_t made = 0;
    static std::unique_ptr<ProjectDocument> document;
    if (made != state.range(0)) {
        document.reset();
        bench::LargeProjectOptions options;
        options.lamps = static_cast<std::size_t>(state.range(0));
        options.frames = 300;
        options.wired = false;
        document = std::make_unique<ProjectDocument>(bench::makeLargeProject(options));
        made = state.range(0);
    }
    const auto& frames = document->effects.front().frames;
    const bool display = state.range(1) != 0;
    std::size_t next = 0;
    for (auto _ : state) {
        const FramePayload& payload = frames[next++ % frames.size()].payload;
        if (display) {
            const DisplayColors colors = payload.displayColors();
            benchmark::DoNotOptimize(colors.bytes.data());
        } else {
            const SharedColors colors = payload.colors();
            benchmark::DoNotOptimize(colors->data());
        }
    }
}
BENCHMARK(BM_StoredFrameRead)->ArgNames({"lamps", "display"})
    ->ArgsProduct({{100'000, 1'000'000, 2'000'000}, {0, 1}})->Unit(benchmark::kMillisecond);

} // namespace
} // namespace orvane
