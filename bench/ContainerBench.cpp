#include "BenchProjects.h"
#include "storage/FrameFileStore.h"
#include "storage/VdxRepository.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <random>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace orvane {
namespace {

// Each figure below is read against the anchor beside it, run in the same binary and run:
//   BM_ContainerSave (MB/s)           against BM_ContainerSaveAnchorZstd/threads:0 (MB/s)
//   BM_ContainerOpen (time)           against BM_ContainerOpenAnchorPreallocatedRead (time), and
//                                     BM_ContainerOpenAnchorWarmRead (time, a fresh buffer)
//   BM_ContainerRandomFrame (time)    against BM_ContainerRandomFrameAnchor (time)
//   BM_ContainerRefuseLargeDesign     time to the refusal of a 500,000-lamp design
// ORVANE_CONTAINER_INPUT names a container for the benchmarks that read one; without it they read
// the one BM_ContainerSave's project saves to.

// A project of 100,000 lamps and 1,000 frames (500 MB of colours, 400 MB packed), computed before
// any timing: a moving gradient with per-lamp noise, so compression sees content closer to
// sampled video than to a flat pattern.
constexpr std::size_t kLamps = 100'000;
constexpr std::size_t kFrames = 1'000;
constexpr double kPackedBytes = double(kLamps) * kFrames * 4.0;

ColorList gradientFrame(std::size_t index)
{
    ColorList colors(kLamps);
    auto noise = static_cast<std::uint32_t>(index * 2654435761u + 1);
    for (std::size_t i = 0; i < kLamps; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const auto phase = static_cast<std::uint8_t>((i / 7 + index * 3 + (noise >> 29)) & 0xFF);
        colors[i] = Color{phase, static_cast<std::uint8_t>(255 - phase),
                          static_cast<std::uint8_t>(((i / 300) + (noise >> 27)) & 0xFF), 255, 0};
    }
    return colors;
}

// Serves colour lists computed beforehand: held in memory, 1,000 such frames would pass the
// project's limit on resident colours.
class PrebuiltSource final : public FrameSource {
public:
    std::vector<SharedColors> frames;

    SharedColors read(std::uint64_t index) const override { return frames.at(index); }
    void visitStorage(const StorageVisitor&) const override {}
    void visitResident(const StorageVisitor&) const override {}
};

struct Fixture {
    QTemporaryDir dir;
    ProjectDocument document;
    QString savedPath;

    Fixture()
    {
        document.editableGraphs().push_back(bench::gridLine(kLamps));
        auto source = std::make_shared<PrebuiltSource>();
        TimelineEffect effect;
        effect.id = 1;
        for (std::size_t f = 0; f < kFrames; ++f) {
            source->frames.push_back(std::make_shared<const ColorList>(gradientFrame(f)));
            effect.frames.push_back(AnimationFrame{f + 1, 40, FramePayload::fromSource(source, f, kLamps)});
        }
        document.effects.push_back(std::move(effect));
    }

    static Fixture& get()
    {
        static Fixture fixture;
        return fixture;
    }

    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    // The container the reading benchmarks read: ORVANE_CONTAINER_INPUT, else this project saved.
    QString container()
    {
        if (const char* input = std::getenv("ORVANE_CONTAINER_INPUT"))
            return QFile::decodeName(input);
        if (savedPath.isEmpty()) {
            savedPath = path("bench.vdx");
            const ProjectSaveResult result = VdxRepository().save(savedPath, document);
            if (!result.ok)
                qFatal("%s", qPrintable(result.error));
        }
        return savedPath;
    }

    // The packed colours of every frame back to back, as the zstd anchor reads them.
    QString rawFrames()
    {
        const QString raw = path("frames.raw");
        if (!QFile::exists(raw)) {
            QFile out(raw);
            if (!out.open(QIODevice::WriteOnly))
                qFatal("cannot write %s", qPrintable(raw));
            for (const AnimationFrame& frame : document.effects[0].frames) {
                const ByteList packed = packFrameColors(*frame.payload.colors(), 4);
                out.write(reinterpret_cast<const char*>(packed.data()), static_cast<qint64>(packed.size()));
            }
        }
        return raw;
    }
};

void setThroughput(benchmark::State& state, double bytes)
{
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// User and system CPU seconds of this process (or of its finished children).
double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void fsyncFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Saving the precomputed project to a new file, durably (the file is on disk when save returns).
// Arg: save threads (0 = one per core). Figure: MB/s of packed colours; "cpu_s" is the CPU time
// the save used on all threads.
void BM_ContainerSave(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    VdxRepository repository;
    repository.saveThreads = static_cast<unsigned>(state.range(0));
    const QString target = fixture.path("save.vdx");
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
        const double before = cpuSeconds(RUSAGE_SELF);
        const ProjectSaveResult result = repository.save(target, fixture.document);
        cpu += cpuSeconds(RUSAGE_SELF) - before;
        if (!result.ok) {
            state.SkipWithError(result.error.toStdString().c_str());
            break;
        }
    }
    setThroughput(state, kPackedBytes);
    state.counters["file_MB"] = double(QFile(target).size()) / 1e6;
    state.counters["cpu_s"] = cpu / double(state.iterations());
    QFile::remove(target);
}
BENCHMARK(BM_ContainerSave)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The part of BM_ContainerSave that is the design's JSON text (built before any frame work so an
// oversized design is refused at once). Figure: time, to subtract from BM_ContainerSave's.
void BM_ContainerSaveDesignText(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    for (auto _ : state)
        benchmark::DoNotOptimize(designIndexText(fixture.document, fixture.path("save.vdx")).size());
}
BENCHMARK(BM_ContainerSaveDesignText)->Unit(benchmark::kMillisecond)->Iterations(3);

// Debian's zstd at level 3 on the same packed colours. Arg: its -T (0 = one thread per core).
// Arg 2: 1 writes the output beside the container and syncs it like the save, 0 discards it.
// Figure: MB/s of packed colours; "cpu_s" is zstd's CPU time.
void BM_ContainerSaveAnchorZstd(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    const QString raw = fixture.rawFrames();
    const bool toFile = state.range(1) != 0;
    const QString output = fixture.path("frames.zst");
    QStringList arguments{"-3", "-q", "-f", QStringLiteral("-T%1").arg(state.range(0)), raw};
    arguments += toFile ? QStringList{"-o", output} : QStringList{"-c"};
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        QProcess zstd;
        if (!toFile)
            zstd.setStandardOutputFile(QProcess::nullDevice());
        zstd.start("zstd", arguments);
        if (!zstd.waitForFinished(-1) || zstd.exitCode() != 0)
            state.SkipWithError("zstd command failed");
        if (toFile)
            fsyncFile(output);
    }
    setThroughput(state, kPackedBytes);
    state.counters["cpu_s"] = (cpuSeconds(RUSAGE_CHILDREN) - before) / double(state.iterations());
    QFile::remove(output);
}
BENCHMARK(BM_ContainerSaveAnchorZstd)
    ->ArgNames({"threads", "to_file"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Opening the container: header, trailer, index and design; frames stay on disk. Figure: time.
void BM_ContainerOpen(benchmark::State& state)
{
    const QString path = Fixture::get().container();
    const VdxRepository repository;
    for (auto _ : state) {
        ProjectLoadResult result = repository.load(path);
        if (!result.document)
            state.SkipWithError(result.error.toStdString().c_str());
        benchmark::DoNotOptimize(result.document);
    }
    state.counters["file_MB"] = double(QFile(path).size()) / 1e6;
}
BENCHMARK(BM_ContainerOpen)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reading the whole container into memory once it is in the page cache. Figure: time.
void BM_ContainerOpenAnchorWarmRead(benchmark::State& state)
{
    const QString path = Fixture::get().container();
    QFile warm(path);
    warm.open(QIODevice::ReadOnly);
    benchmark::DoNotOptimize(warm.readAll().size());
    for (auto _ : state) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            state.SkipWithError("cannot open the container");
        const QByteArray bytes = file.readAll();
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_ContainerOpenAnchorWarmRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same into one buffer allocated and touched before the clock starts: the copy out of the
// page cache alone, with no page faults. Figure: time.
void BM_ContainerOpenAnchorPreallocatedRead(benchmark::State& state)
{
    const QString path = Fixture::get().container();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        state.SkipWithError("cannot open the container");
        return;
    }
    std::vector<char> buffer(static_cast<std::size_t>(file.size()), '\0');
    const int fd = file.handle();
    auto readAll = [&] {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        benchmark::DoNotOptimize(buffer.data());
    };
    readAll(); // into the page cache
    for (auto _ : state)
        readAll();
}
BENCHMARK(BM_ContainerOpenAnchorPreallocatedRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// The blocks of the container, as its loader found them.
std::vector<StoredFrameBlock> containerBlocks(const QString& path)
{
    const ProjectLoadResult loaded = VdxRepository().load(path);
    if (!loaded.document || loaded.document->effects.empty() || loaded.document->effects[0].frames.empty())
        return {};
    const auto* store = dynamic_cast<const FrameFileStore*>(loaded.document->effects[0].frames[0].payload.source.get());
    return store ? store->blocks() : std::vector<StoredFrameBlock>{};
}

// The same random frames for both benchmarks below.
std::vector<std::uint64_t> randomFrames(std::uint64_t frameCount, std::size_t count)
{
    std::mt19937_64 random(11);
    std::vector<std::uint64_t> frames(count);
    for (std::uint64_t& frame : frames)
        frame = random() % frameCount;
    return frames;
}

constexpr std::size_t kRandomReads = 40;

// One random frame through a store whose cache holds nothing yet: its block is read, checked,
// decompressed and checked again, the frame cut out, checked and unpacked. Figure: time per read.
void BM_ContainerRandomFrame(benchmark::State& state)
{
    const QString path = Fixture::get().container();
    const std::vector<StoredFrameBlock> blocks = containerBlocks(path);
    std::uint64_t frameCount = 0;
    for (const StoredFrameBlock& block : blocks)
        frameCount += block.frameCrcs.size();
    if (frameCount == 0) {
        state.SkipWithError("the container has no frames");
        return;
    }
    const std::vector<std::uint64_t> frames = randomFrames(frameCount, kRandomReads);
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto store = FrameFileStore::openBlocks(path, blocks, std::make_shared<FrameReadCache>());
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->read(frames[next++ % frames.size()])->data());
    }
}
BENCHMARK(BM_ContainerRandomFrame)->Unit(benchmark::kMillisecond)->Iterations(kRandomReads);

// Its anchor: reading the same frame's block as stored (into a new buffer) and one
// ZSTD_decompress into a new buffer. Figure: time per read.
void BM_ContainerRandomFrameAnchor(benchmark::State& state)
{
    const QString path = Fixture::get().container();
    const std::vector<StoredFrameBlock> blocks = containerBlocks(path);
    std::vector<std::uint64_t> blockOfFrame;
    for (std::size_t b = 0; b < blocks.size(); ++b)
        blockOfFrame.insert(blockOfFrame.end(), blocks[b].frameCrcs.size(), b);
    if (blockOfFrame.empty()) {
        state.SkipWithError("the container has no frames");
        return;
    }
    const std::vector<std::uint64_t> frames = randomFrames(blockOfFrame.size(), kRandomReads);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    std::size_t next = 0;
    for (auto _ : state) {
        const StoredFrameBlock& block = blocks[blockOfFrame[frames[next++ % frames.size()]]];
        std::unique_ptr<unsigned char[]> stored(new unsigned char[block.bytes]);
        if (::pread(fd, stored.get(), block.bytes, static_cast<off_t>(block.offset)) != static_cast<ssize_t>(block.bytes))
            state.SkipWithError("short read");
        const std::uint64_t rawBytes = block.decodedBytes();
        std::unique_ptr<unsigned char[]> raw(new unsigned char[rawBytes]);
        if (block.codec == FrameBlockZstd) {
            const std::size_t result = ZSTD_decompress(raw.get(), rawBytes, stored.get(), block.bytes);
            if (ZSTD_isError(result))
                state.SkipWithError("zstd failed");
        }
        benchmark::DoNotOptimize(raw.get());
    }
    ::close(fd);
}
BENCHMARK(BM_ContainerRandomFrameAnchor)->Unit(benchmark::kMillisecond)->Iterations(kRandomReads);

// A 500,000-lamp design refused by the index limit before any frame work: one wired line (an
// edge between neighbours) of labelled lamps at measured positions. Figure: time to the refusal
// (goal: under one second).
void BM_ContainerRefuseLargeDesign(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    constexpr std::size_t lamps = 500'000;
    ProjectDocument document;
    LightGraph line = bench::gridLine(lamps);
    std::vector<LightPoint> points(line.points.begin(), line.points.end());
    for (std::size_t i = 0; i < lamps; ++i) {
        points[i].x = static_cast<double>(i % 1000) * 12.347 + 0.125;
        points[i].y = static_cast<double>(i / 1000) * 9.871 + 0.375;
        points[i].row = static_cast<std::int32_t>(i / 1000);
        points[i].column = static_cast<std::int32_t>(i % 1000);
        points[i].label = 'L';
        points[i].label += std::to_string(i + 1);
        if (i > 0)
            line.edges.push_back(GraphEdge{points[i - 1].lampId, points[i].lampId, Color{}});
    }
    line.points = std::move(points);
    document.editableGraphs().push_back(std::move(line));
    TimelineEffect effect;
    effect.id = 1;
    effect.frames.push_back(AnimationFrame{1, 40, FramePayload::fromColors(ColorList(lamps))});
    document.effects.push_back(std::move(effect));
    const QString target = fixture.path("refused.vdx");
    state.counters["design_MB"] = double(designIndexText(document, target).size()) / 1e6;
    for (auto _ : state) {
        const ProjectSaveResult result = VdxRepository().save(target, document);
        if (result.error != QStringLiteral("工程设计与索引超过 128 MiB 上限。"))
            state.SkipWithError(("not refused: " + result.error.toStdString()).c_str());
    }
}
BENCHMARK(BM_ContainerRefuseLargeDesign)->Unit(benchmark::kMillisecond)->Iterations(3);

// Load, then read every frame. Figure: MB/s of packed colour data.
void BM_ContainerLoadAndReadAll(benchmark::State& state)
{
    const QString path = Fixture::get().container();
    const VdxRepository repository;
    std::uint64_t packed = 0;
    for (auto _ : state) {
        ProjectLoadResult result = repository.load(path);
        if (!result.document) {
            state.SkipWithError(result.error.toStdString().c_str());
            break;
        }
        packed = 0;
        for (const TimelineEffect& effect : result.document->effects) {
            for (const AnimationFrame& frame : effect.frames) {
                benchmark::DoNotOptimize(frame.payload.colors()->data());
                packed += frame.payload.count() * 4;
            }
        }
    }
    setThroughput(state, double(packed));
}
BENCHMARK(BM_ContainerLoadAndReadAll)->Unit(benchmark::kMillisecond)->Iterations(1);

// Saving a reopened, unchanged project copies every block as stored. Figure: MB/s of file.
void BM_ContainerResaveUnchanged(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    const QString path = fixture.container();
    const VdxRepository repository;
    ProjectLoadResult loaded = repository.load(path);
    if (!loaded.document) {
        state.SkipWithError(loaded.error.toStdString().c_str());
        return;
    }
    const QString copy = fixture.path("copy.vdx");
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(copy);
        state.ResumeTiming();
        const ProjectSaveResult result = repository.save(copy, *loaded.document);
        if (!result.ok)
            state.SkipWithError(result.error.toStdString().c_str());
    }
    setThroughput(state, double(QFile(path).size()));
    QFile::remove(copy);
}
BENCHMARK(BM_ContainerResaveUnchanged)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace orvane
