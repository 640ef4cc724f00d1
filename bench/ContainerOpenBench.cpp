#include "storage/JsonView.h"
#include "storage/NativeProjectJson.h"
#include "storage/VdxRepository.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace orvane {
namespace {

// Opening a container of wired lines of 1,000 lamps (chain edges, fractional positions) and 1,000
// frames whose colours are computed on demand: 100,000 lamps in 100 lines, and a 500,000-lamp
// design in 500 lines. The anchor is a warm read of the whole file into a buffer allocated
// beforehand.
constexpr std::size_t kLampsPerLine = 1'000;
constexpr std::size_t kFrames = 1'000;
constexpr std::int32_t kPortsPerController = 16;

// Waves travelling along the lines with a little per-lamp noise, so the blocks compress about as
// much as sampled video does.
class TravellingWaves final : public FrameSource {
public:
    explicit TravellingWaves(std::size_t lamps) : lamps_(lamps) {}

    SharedColors read(std::uint64_t index) const override
    {
        auto colors = std::make_shared<ColorList>(lamps_);
        std::uint64_t state = index * 0x9E3779B97F4A7C15ull + 1;
        for (std::size_t lamp = 0; lamp < lamps_; ++lamp) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const auto wave = static_cast<std::uint8_t>((lamp % kLampsPerLine) * 2 + index * 5);
            const auto grain = static_cast<std::uint8_t>(state & 7);
            (*colors)[lamp] = Color{static_cast<std::uint8_t>(wave + grain), static_cast<std::uint8_t>(wave / 2),
                                    static_cast<std::uint8_t>(lamp / kLampsPerLine + grain), 255, 0};
        }
        return colors;
    }
    void visitStorage(const StorageVisitor&) const override {}
    void visitResident(const StorageVisitor&) const override {}

private:
    std::size_t lamps_;
};

ProjectDocument wiredProject(std::size_t lampCount)
{
    const std::size_t lineCount = lampCount / kLampsPerLine;
    // The larger design lies on a whole-unit grid and routes no lamps to ports, which keeps its
    // index under the 128 MiB limit.
    const bool compact = lampCount > 100'000;
    ProjectDocument document;
    std::vector<LightGraph> lines;
    std::vector<ControllerRecord> controllers;
    std::uint64_t lampId = 1;
    for (std::size_t l = 0; l < lineCount; ++l) {
        LightGraph line;
        line.id = static_cast<std::int32_t>(l + 1);
        line.layerId = kDefaultLampLayerId;
        line.name = "Line " + std::to_string(l + 1);
        const std::size_t controller = l / kPortsPerController;
        const auto port = static_cast<std::int32_t>(l % kPortsPerController);
        line.controllerIndex = static_cast<std::int32_t>(controller + 1);
        line.portIndex = port + 1;
        if (controllers.size() <= controller) {
            ControllerRecord record;
            record.key = "controller-" + std::to_string(controller + 1);
            record.modelId = "model-a";
            record.modelName = "Model A";
            record.profileId = "model-a/chip/legacy";
            record.chipName = "chip";
            record.portCount = kPortsPerController;
            record.maxPixelsPerPort = 1024;
            record.portRoutes.assign(kPortsPerController, {});
            controllers.push_back(std::move(record));
        }
        std::vector<LightPoint> points(kLampsPerLine);
        for (std::size_t i = 0; i < kLampsPerLine; ++i) {
            LightPoint& p = points[i];
            p.id = p.lampId = lampId++;
            // A gentle wave measured to the thousandth, as drawn lines have.
            if (!compact) {
                p.x = 12.5 + static_cast<double>(i) * 3.25;
                p.y = std::round((40.0 * static_cast<double>(l) + 7.0 * std::sin(static_cast<double>(i) * 0.05)) * 1e3) / 1e3;
            } else {
                p.x = static_cast<double>(i * 3);
                p.y = static_cast<double>(l * 40);
            }
            if (!compact)
                controllers[controller].portRoutes[static_cast<std::size_t>(port)].push_back(p.lampId);
        }
        line.points = std::move(points);
        line.rebuildChainEdges();
        lines.push_back(std::move(line));
    }
    document.editableGraphs() = std::move(lines);
    document.editableControllers() = std::move(controllers);

    auto source = std::make_shared<TravellingWaves>(lampCount);
    TimelineEffect effect;
    effect.id = 1;
    effect.name = "Wave";
    for (std::size_t f = 0; f < kFrames; ++f)
        effect.frames.push_back(AnimationFrame{f + 1, 40, FramePayload::fromSource(source, f, lampCount)});
    document.effects.push_back(std::move(effect));
    return document;
}

struct Fixture {
    QTemporaryDir dir;
    QString path;
    QByteArray index; // the index text of the saved container
    std::string error;

    explicit Fixture(std::size_t lamps)
    {
        path = dir.filePath("open.vdx");
        const ProjectSaveResult saved = VdxRepository().save(path, wiredProject(lamps));
        if (!saved.ok) {
            error = saved.error.toStdString();
            return;
        }
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        const auto size = file.size();
        auto le = [&file, size](qint64 back, int width) {
            file.seek(size - back);
            const QByteArray bytes = file.read(width);
            std::uint64_t value = 0;
            for (int i = width - 1; i >= 0; --i)
                value = (value << 8) | static_cast<unsigned char>(bytes[i]);
            return static_cast<qint64>(value);
        };
        const qint64 offset = le(16, 8);
        const qint64 length = le(8, 4);
        file.seek(offset);
        index = file.read(length);
    }

    // Made once per size, on first use.
    static Fixture& get(std::size_t lamps = 100'000)
    {
        static std::map<std::size_t, std::unique_ptr<Fixture>> fixtures;
        std::unique_ptr<Fixture>& fixture = fixtures[lamps];
        if (!fixture)
            fixture = std::make_unique<Fixture>(lamps);
        return *fixture;
    }
};

// The whole file into a fresh buffer through plain reads, as a warm `cat` would.
double warmReadSeconds(const QString& path)
{
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(size)]);
    off_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, buffer.get() + done, static_cast<std::size_t>(size - done));
        if (got <= 0)
            break;
        done += got;
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer[static_cast<std::size_t>(size / 2)]);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The whole file into one buffer allocated (and its pages touched) before the clock starts, so
// the figure is the copy out of the page cache alone.
class PreallocatedRead {
public:
    explicit PreallocatedRead(const QString& path) : path_(QFile::encodeName(path))
    {
        const auto size = static_cast<std::size_t>(QFile(path).size());
        buffer_.assign(size, '\0');
        seconds(); // into the page cache
    }

    double seconds()
    {
        const auto start = std::chrono::steady_clock::now();
        const int fd = ::open(path_.constData(), O_RDONLY);
        std::size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t got = ::read(fd, buffer_.data() + done, buffer_.size() - done);
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buffer_[buffer_.size() / 2]);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    QByteArray path_;
    std::vector<char> buffer_;
};

// The whole file through one reused 1 MiB buffer, as a warm `cat` reads it.
double streamReadSeconds(const QString& path)
{
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    static std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer[7]);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Second anchor. Figure: ms.
void BM_OpenAnchorStreamRead(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    if (!fixture.error.empty()) {
        state.SkipWithError(fixture.error.c_str());
        return;
    }
    streamReadSeconds(fixture.path);
    for (auto _ : state)
        state.SetIterationTime(streamReadSeconds(fixture.path));
}
BENCHMARK(BM_OpenAnchorStreamRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// Anchor. Figure: ms.
void BM_OpenAnchorWarmRead(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    if (!fixture.error.empty()) {
        state.SkipWithError(fixture.error.c_str());
        return;
    }
    warmReadSeconds(fixture.path); // into the page cache
    for (auto _ : state)
        state.SetIterationTime(warmReadSeconds(fixture.path));
    state.counters["file_MB"] = double(QFile(fixture.path).size()) / 1e6;
}
BENCHMARK(BM_OpenAnchorWarmRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// Anchor. Figure: ms.
void BM_OpenAnchorPreallocatedRead(benchmark::State& state)
{
    Fixture& fixture = Fixture::get(static_cast<std::size_t>(state.range(0)));
    if (!fixture.error.empty()) {
        state.SkipWithError(fixture.error.c_str());
        return;
    }
    PreallocatedRead read(fixture.path);
    for (auto _ : state)
        state.SetIterationTime(read.seconds());
    state.counters["file_MB"] = double(QFile(fixture.path).size()) / 1e6;
}
BENCHMARK(BM_OpenAnchorPreallocatedRead)->ArgName("lamps")->Arg(100'000)->Arg(500'000)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// VdxRepository::load. Figure: ms and "x_anchor", the ratio to a warm read of the whole file
// into a buffer allocated beforehand, measured alternately in the same loop (goal: at most 2);
// "x_fresh" is the ratio to a warm read into a fresh buffer and "x_stream" to a warm read through
// a reused 1 MiB buffer, measured the same way.
void BM_ContainerOpenLoad(benchmark::State& state)
{
    Fixture& fixture = Fixture::get(static_cast<std::size_t>(state.range(0)));
    if (!fixture.error.empty()) {
        state.SkipWithError(fixture.error.c_str());
        return;
    }
    const VdxRepository repository;
    PreallocatedRead preallocated(fixture.path);
    double loadSeconds = 0.0;
    double readSeconds = 0.0;
    double freshSeconds = 0.0;
    double streamSeconds = 0.0;
    for (auto _ : state) {
        readSeconds += preallocated.seconds();
        freshSeconds += warmReadSeconds(fixture.path);
        streamSeconds += streamReadSeconds(fixture.path);
        const auto start = std::chrono::steady_clock::now();
        ProjectLoadResult result = repository.load(fixture.path);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result.document) {
            state.SkipWithError(result.error.toStdString().c_str());
            return;
        }
        loadSeconds += seconds;
        state.SetIterationTime(seconds);
        const auto destroyStart = std::chrono::steady_clock::now();
        result = ProjectLoadResult{};
        state.counters["drop_ms"] = 1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - destroyStart).count();
    }
    state.counters["x_anchor"] = loadSeconds / readSeconds;
    state.counters["x_fresh"] = loadSeconds / freshSeconds;
    state.counters["x_stream"] = loadSeconds / streamSeconds;
    state.counters["anchor_ms"] = 1e3 * readSeconds / static_cast<double>(state.iterations());
    state.counters["index_MB"] = double(fixture.index.size()) / 1e6;
}
BENCHMARK(BM_ContainerOpenLoad)->ArgName("lamps")->Arg(100'000)->Arg(500'000)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The index alone: parse and read the design with the view. Figure: ms and MB/s of index text.
void BM_IndexParseView(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    for (auto _ : state) {
        const JsonDocument parsed(fixture.index);
        ProjectLoadResult result = readProjectJson(parsed.root().value("design"));
        if (!result.document)
            state.SkipWithError(result.error.toStdString().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fixture.index.size());
    state.counters["index_MB"] = double(fixture.index.size()) / 1e6;
}
BENCHMARK(BM_IndexParseView)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same with Qt: QJsonDocument::fromJson and readProjectJson of its design object.
void BM_IndexParseQt(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    for (auto _ : state) {
        const QJsonDocument parsed = QJsonDocument::fromJson(fixture.index);
        ProjectLoadResult result = readProjectJson(parsed.object().value(QStringLiteral("design")));
        if (!result.document)
            state.SkipWithError(result.error.toStdString().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fixture.index.size());
}
BENCHMARK(BM_IndexParseQt)->Unit(benchmark::kMillisecond)->Iterations(5);

// The parse alone, view against Qt. Figure: MB/s of index text.
void BM_IndexTextView(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    for (auto _ : state) {
        const JsonDocument parsed(fixture.index);
        benchmark::DoNotOptimize(parsed.isValid());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fixture.index.size());
}
BENCHMARK(BM_IndexTextView)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_IndexTextQt(benchmark::State& state)
{
    Fixture& fixture = Fixture::get();
    for (auto _ : state) {
        const QJsonDocument parsed = QJsonDocument::fromJson(fixture.index);
        benchmark::DoNotOptimize(parsed.isObject());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fixture.index.size());
}
BENCHMARK(BM_IndexTextQt)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
} // namespace orvane
