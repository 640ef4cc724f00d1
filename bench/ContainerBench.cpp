#include "BenchProjects.h"
#include "storage/FrameFileStore.h"
#include "storage/VdxRepository.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <random>

namespace orvane {
namespace {

// A project of 100,000 lamps and 2,000 frames (about 1 GB of colours, 800 MB packed) whose
// frames are computed on demand: a moving gradient with per-lamp noise, so compression sees
// content closer to sampled video than to a flat pattern.
constexpr std::size_t kLamps = 100'000;
constexpr std::size_t kFrames = 2'000;

class GradientSource final : public FrameSource {
public:
    SharedColors read(std::uint64_t index) const override
    {
        auto colors = std::make_shared<ColorList>(kLamps);
        std::uint32_t noise = static_cast<std::uint32_t>(index * 2654435761u + 1);
        for (std::size_t i = 0; i < kLamps; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const auto phase = static_cast<std::uint8_t>((i / 7 + index * 3 + (noise >> 29)) & 0xFF);
            (*colors)[i] = Color{phase, static_cast<std::uint8_t>(255 - phase),
                                 static_cast<std::uint8_t>(((i / 300) + (noise >> 27)) & 0xFF), 255, 0};
        }
        return colors;
    }
    void visitStorage(const StorageVisitor&) const override {}
    void visitResident(const StorageVisitor&) const override {}
};

struct Fixture {
    QTemporaryDir dir;
    ProjectDocument document;
    QString path;

    Fixture()
    {
        document.editableGraphs().push_back(bench::gridLine(kLamps));
        auto source = std::make_shared<GradientSource>();
        TimelineEffect effect;
        effect.id = 1;
        for (std::size_t f = 0; f < kFrames; ++f)
            effect.frames.push_back(AnimationFrame{f + 1, 40, FramePayload::fromSource(source, f, kLamps)});
        document.effects.push_back(std::move(effect));
        path = dir.filePath("bench.vdx");
    }

    static Fixture& get()
    {
        static Fixture fixture;
        return fixture;
    }
};

constexpr double kPackedBytes = double(kLamps) * kFrames * 4.0;

void setThroughput(benchmark::State& state, double bytes)
{
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Figure: MB/s of packed colour data written, against BM_Zstd3CommandOnRawFrames.
void BM_ContainerSave(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    const VdxRepository repository;
    for (auto _ : state) {
        const ProjectSaveResult result = repository.save(fixture.path, fixture.document);
        if (!result.ok)
            state.SkipWithError(result.error.toStdString().c_str());
    }
    setThroughput(state, kPackedBytes);
    state.counters["file_MB"] = double(QFile(fixture.path).size()) / 1e6;
}
BENCHMARK(BM_ContainerSave)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same raw bytes through Debian's zstd at level 3, in the same run. Figure: MB/s.
void BM_Zstd3CommandOnRawFrames(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    const QString raw = fixture.dir.filePath("frames.raw");
    {
        QFile out(raw);
        out.open(QIODevice::WriteOnly);
        const auto& frames = fixture.document.effects[0].frames;
        for (const AnimationFrame& frame : frames) {
            const ByteList packed = packFrameColors(*frame.payload.colors(), 4);
            out.write(reinterpret_cast<const char*>(packed.data()), static_cast<qint64>(packed.size()));
        }
    }
    for (auto _ : state) {
        QProcess zstd;
        zstd.setStandardOutputFile(QProcess::nullDevice());
        zstd.start("zstd", {"-3", "-q", "-c", raw});
        if (!zstd.waitForFinished(-1) || zstd.exitCode() != 0)
            state.SkipWithError("zstd command failed");
    }
    setThroughput(state, kPackedBytes);
    QFile::remove(raw);
}
BENCHMARK(BM_Zstd3CommandOnRawFrames)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Load, then read every frame. Figure: MB/s of packed colour data.
void BM_ContainerLoadAndReadAll(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    const VdxRepository repository;
    for (auto _ : state) {
        ProjectLoadResult result = repository.load(fixture.path);
        if (!result.document) {
            state.SkipWithError(result.error.toStdString().c_str());
            break;
        }
        for (const AnimationFrame& frame : result.document->effects[0].frames)
            benchmark::DoNotOptimize(frame.payload.colors()->data());
    }
    setThroughput(state, kPackedBytes);
}
BENCHMARK(BM_ContainerLoadAndReadAll)->Unit(benchmark::kMillisecond)->Iterations(1);

// Saving a reopened, unchanged project copies every block as stored. Figure: MB/s.
void BM_ContainerResaveUnchanged(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    const VdxRepository repository;
    ProjectLoadResult loaded = repository.load(fixture.path);
    if (!loaded.document) {
        state.SkipWithError(loaded.error.toStdString().c_str());
        return;
    }
    const QString copy = fixture.dir.filePath("copy.vdx");
    for (auto _ : state) {
        const ProjectSaveResult result = repository.save(copy, *loaded.document);
        if (!result.ok)
            state.SkipWithError(result.error.toStdString().c_str());
    }
    setThroughput(state, double(QFile(fixture.path).size()));
}
BENCHMARK(BM_ContainerResaveUnchanged)->Unit(benchmark::kMillisecond)->Iterations(1);

// One frame at a random position of the 1 GB container, cache cold for its block. Figure: time.
void BM_ContainerRandomFrameRead(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    ProjectLoadResult loaded = VdxRepository().load(fixture.path);
    if (!loaded.document) {
        state.SkipWithError(loaded.error.toStdString().c_str());
        return;
    }
    const auto& frames = loaded.document->effects[0].frames;
    std::mt19937 random(11);
    for (auto _ : state) {
        const AnimationFrame& frame = frames[random() % frames.size()];
        benchmark::DoNotOptimize(frame.payload.colors()->data());
    }
}
BENCHMARK(BM_ContainerRandomFrameRead)->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace
} // namespace orvane
