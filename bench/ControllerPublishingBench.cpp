#include "BenchProjects.h"
#include "BenchRates.h"
#include "LargeProjects.h"

#include "model/ControllerCatalog.h"
#include "model/ProjectLimits.h"
#include "output/ControllerPublishing.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane {
namespace {

constexpr int kControllers = 4;
constexpr int kPorts = 8;
constexpr int kLampsPerPort = 512;
constexpr int kFrames = 3000;
constexpr int kDistinctFrames = 16; // frames share colour lists, so 3,000 frames need not all be resident
constexpr std::uint64_t kBlockBytes = 3 * kPorts * kLampsPerPort; // 12 KiB
constexpr std::uint64_t kFileBytes = kProtocolHeaderBytes + kBlockBytes * kFrames;
constexpr std::uint64_t kRunBytes = kFileBytes * kControllers;

// Four NX-C8 controllers with every port full, and one effect of 3,000 frames.
const ProjectDocument& project()
{
    static const ProjectDocument made = [] {
        constexpr std::size_t lamps = std::size_t{kControllers} * kPorts * kLampsPerPort;
        ProjectDocument document;
        document.editableGraphs() = {bench::gridLine(lamps)};
        const ControllerCatalog catalog = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource));
        std::uint64_t next = 1;
        for (int c = 0; c < kControllers; ++c) {
            ControllerRecord controller = catalog.createController("nx-c8", "nx-c8/ws2811/legacy");
            for (auto& route : controller.portRoutes)
                for (int s = 0; s < kLampsPerPort; ++s)
                    route.push_back(next++);
            document.editableControllers().push_back(std::move(controller));
        }
        std::vector<SharedColors> distinct;
        for (int f = 0; f < kDistinctFrames; ++f) {
            auto colors = std::make_shared<ColorList>(lamps);
            for (std::size_t i = 0; i < lamps; ++i)
                (*colors)[i] = Color{static_cast<std::uint8_t>(i + static_cast<std::size_t>(f)),
                                     static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i >> 8), 255, 0};
            distinct.push_back(std::move(colors));
        }
        TimelineEffect effect;
        effect.id = 1;
        effect.name = "bench";
        for (int f = 0; f < kFrames; ++f)
            effect.frames.push_back(AnimationFrame{static_cast<std::uint64_t>(f + 1), 40,
                                                   FramePayload::fromColors(distinct[static_cast<std::size_t>(f % kDistinctFrames)])});
        document.effects.push_back(std::move(effect));
        return document;
    }();
    return made;
}

// The whole export: payload checks, encoding, durable files in the building folder and the
// publishing rename. Figure: MB/s of protocol files.
void BM_PublishProtocolFiles(benchmark::State& state)
{
    const ProjectDocument& document = project();
    QTemporaryDir dir;
    const ControllerOutputOptions options;
    for (auto _ : state) {
        GenerationControl control;
        const ControllerOutputResult result = publishProtocolFiles(dir.path(), document, options, control);
        if (!result.error.isEmpty() || static_cast<std::uint64_t>(result.byteCount) != kRunBytes)
            state.SkipWithError("export failed");
        state.PauseTiming();
        QDir(result.outputPath).removeRecursively();
        state.ResumeTiming();
    }
    bench::reportRate(state, kRunBytes);
}
BENCHMARK(BM_PublishProtocolFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Anchor: the same bytes written to new files in the same folder, one 12 KiB write() a frame,
// with (argument 1) or without an fsync of each file. Figure: MB/s.
void BM_PublishProtocolFilesWriteAnchor(benchmark::State& state)
{
    const bool sync = state.range(0) != 0;
    QTemporaryDir dir;
    const std::vector<char> header(kProtocolHeaderBytes, '\x11');
    const std::vector<char> block(kBlockBytes, '\x5a');
    const auto writeAll = [](int fd, const std::vector<char>& bytes) {
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("short write");
    };
    for (auto _ : state) {
        for (int c = 0; c < kControllers; ++c) {
            const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("%1.bin").arg(c)));
            const int fd = ::open(path.constData(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
            writeAll(fd, header);
            for (int f = 0; f < kFrames; ++f)
                writeAll(fd, block);
            if (sync)
                ::fsync(fd);
            ::close(fd);
        }
        state.PauseTiming();
        for (int c = 0; c < kControllers; ++c)
            QFile::remove(dir.filePath(QStringLiteral("%1.bin").arg(c)));
        state.ResumeTiming();
    }
    bench::reportRate(state, kRunBytes);
}
BENCHMARK(BM_PublishProtocolFilesWriteAnchor)->ArgName("fsync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs a program to its end; whether it exited with 0.
bool runTool(const std::vector<QByteArray>& words)
{
    std::vector<char*> argv;
    for (const QByteArray& word : words)
        argv.push_back(const_cast<char*>(word.constData()));
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every file below `folder`, in a fixed order.
QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.push_back(it.next());
    files.sort();
    return files;
}

// Anchor: `dd conv=fsync` copies each file the export wrote, one after the other, from the page
// cache to a new file in the same file system: the same bytes in the same number of files, each
// written and synced by the plain tool. Returns its seconds, or -1.
double ddSeconds(const QStringList& files, const QString& folder)
{
    const auto start = Clock::now();
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString target = QDir(folder).filePath(QStringLiteral("%1.bin").arg(i));
        if (!runTool({"dd", "if=" + QFile::encodeName(files[i]), "of=" + QFile::encodeName(target), "bs=1M",
                      "conv=fsync", "status=none"}))
            return -1.0;
    }
    return secondsSince(start);
}

// The export of a large wired project (lines of 1,000 lamps on catalogue controllers, one effect of
// 300 frames read from its frame store) with the publishing rename, each run followed by its
// anchor, dd writing the same files (ddSeconds), so both meet the same disk and load. Figures:
// MB/s of the export and of dd, and "vs_dd", the export's speed over dd's (median of the paired
// runs; the goal is at least 0.5). ORVANE_BENCH_PROJECT names a project file to use instead.
void BM_PublishLargeProject(benchmark::State& state)
{
    const ProjectDocument& document = bench::largeBenchProject(static_cast<std::size_t>(state.range(0)));
    const QString base = qEnvironmentVariable("ORVANE_BENCH_OUTPUT_DIR");
    QTemporaryDir dir(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/orvane-bench-XXXXXX")
                                     : base + QStringLiteral("/orvane-bench-XXXXXX"));
    const QString anchorFolder = dir.filePath(QStringLiteral("dd"));
    const ControllerOutputOptions options;
    double exported = 0.0;
    double anchored = 0.0;
    std::int64_t bytes = 0;
    std::int32_t files = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        GenerationControl control;
        const auto start = Clock::now();
        const ControllerOutputResult result = publishProtocolFiles(dir.path(), document, options, control);
        const double exportRun = secondsSince(start);
        if (!result.error.isEmpty()) {
            state.SkipWithError(result.error.toStdString().c_str());
            return;
        }
        QDir().mkpath(anchorFolder);
        const double anchorRun = ddSeconds(filesBelow(result.outputPath), anchorFolder);
        if (anchorRun < 0) {
            state.SkipWithError("dd failed");
            return;
        }
        state.SetIterationTime(exportRun);
        exported += exportRun;
        anchored += anchorRun;
        bytes = result.byteCount;
        files = result.fileCount;
        ratios.push_back(anchorRun / exportRun);
        QDir(result.outputPath).removeRecursively();
        QDir(anchorFolder).removeRecursively();
    }
    std::sort(ratios.begin(), ratios.end());
    const auto runs = static_cast<double>(state.iterations());
    state.counters["MB/s"] = static_cast<double>(bytes) * runs / exported / 1e6;
    state.counters["dd_MB/s"] = static_cast<double>(bytes) * runs / anchored / 1e6;
    state.counters["vs_dd"] = ratios[ratios.size() / 2];
    state.counters["files"] = files;
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.SetLabel(bench::largeBenchProjectSource());
}
BENCHMARK(BM_PublishLargeProject)->Apply(bench::largeProjectRuns);

} // namespace
} // namespace orvane
