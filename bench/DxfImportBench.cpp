#include "tools/DxfGeometrySampling.h"
#include "tools/DxfImport.h"
#include "tools/DxfImportError.h"

#include "DxfCadDrawings.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

extern char** environ;

namespace orvane {
namespace {

// The benchmark's sampling pitch; the generated geometry drawing stays under the lamp budget at it.
constexpr double kBenchSpacing = 25.0;
// The pitch for the exploded drawing: two lamps on each of its half-unit segments.
constexpr double kSegmentSpacing = 1.0;

enum class BenchDrawing {
    Geometry,     // outlines for geometry sampling, 128 MiB
    Segments,     // an exploded plan for geometry sampling: only LINEs of 0.5 units, 128 MiB
    Lamps,        // a wired lamp drawing, 128 MiB: more pairs than lamp mode reads
    LampsInLimit, // the same kind of drawing, as large as lamp mode's pair limit lets it be
};

std::string writeDrawing(const QTemporaryDir& dir, BenchDrawing kind)
{
    std::string text;
    text.reserve(kDxfMaxFileBytes);
    const char* name = "geometry.dxf";
    switch (kind) {
    case BenchDrawing::Geometry:
        test::writeCadGeometryDrawing(text, kDxfMaxFileBytes);
        break;
    case BenchDrawing::Segments:
        name = "segments.dxf";
        test::writeCadSegmentDrawing(text, kDxfMaxFileBytes);
        break;
    case BenchDrawing::Lamps:
        name = "lamps.dxf";
        test::writeCadLampDrawing(text, kDxfMaxFileBytes, UINT64_MAX);
        break;
    case BenchDrawing::LampsInLimit:
        name = "lamps-in-limit.dxf";
        test::writeCadLampDrawing(text, kDxfMaxFileBytes, kDxfMaxGroupPairs);
        break;
    }
    const std::string path = dir.filePath(QString::fromLatin1(name)).toStdString();
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    return path;
}

// The drawing's path: ORVANE_BENCH_DXF when set (for every drawing), else one generated once.
const std::string& benchFile(BenchDrawing kind)
{
    static const char* given = std::getenv("ORVANE_BENCH_DXF");
    static const std::string givenPath = given ? given : "";
    if (!givenPath.empty())
        return givenPath;
    static QTemporaryDir dir;
    static std::string paths[4];
    std::string& path = paths[static_cast<int>(kind)];
    if (path.empty()) {
        path = writeDrawing(dir, kind);
        malloc_trim(0); // the generator's buffer must not count in the imports' memory
    }
    return path;
}

std::uint64_t fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::uint64_t>(in.tellg()) : 0;
}

long statusKiB(const char* field)
{
    long kib = -1;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::size_t length = std::strlen(field);
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, field, length) == 0 && std::sscanf(line + length, " %ld", &kib) == 1)
                break;
        std::fclose(status);
    }
    return kib;
}

// What one import in a child process reports back.
struct ChildImport {
    double seconds = 0.0;
    double peakMiB = 0.0; // resident high-water mark during the import, above the child's start
    std::uint64_t lamps = 0;
    char error[200] = {};
    bool ran = false;
};

using Import = DxfImportResult (*)(const std::string& path, const DxfImportOptions& options);

DxfImportResult importFile(const std::string& path, const DxfImportOptions& options)
{
    return importDxfFile(QString::fromStdString(path), options);
}

// The geometry walk on one thread, as a file is read when it is no larger than a chunk: the
// figure the chunks on all cores are compared with.
DxfImportResult importFileOnOneThread(const std::string& path, const DxfImportOptions& options)
{
    const int fd = open(path.c_str(), O_RDONLY);
    DxfPairFeed feed([fd](char* into, std::size_t bytes) { return static_cast<std::int64_t>(read(fd, into, bytes)); },
                     kDxfMaxFileBytes + 1);
    DxfImportResult result = importGeometryDxf(feed, fileBytes(path), options);
    close(fd);
    return result;
}

// Runs one import in a forked child, so that its peak memory is its own: the child resets the
// kernel's high-water mark to what it holds at the start and reports the rise.
ChildImport importInChild(const std::string& path, const DxfImportOptions& options, Import import)
{
    ChildImport report;
    int channel[2];
    if (pipe(channel) != 0)
        return report;
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        malloc_trim(0);
        if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", refs);
            std::fclose(refs);
        }
        ChildImport child;
        const long before = statusKiB("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        const DxfImportResult result = import(path, options);
        child.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long peak = statusKiB("VmHWM:");
        child.peakMiB = before >= 0 && peak >= before ? static_cast<double>(peak - before) / 1024.0 : -1.0;
        child.lamps = result.pointCount;
        std::snprintf(child.error, sizeof child.error, "%s", result.error.c_str());
        child.ran = true;
        const ssize_t written = write(channel[1], &child, sizeof child);
        _exit(written == static_cast<ssize_t>(sizeof child) ? 0 : 1);
    }
    close(channel[1]);
    if (pid > 0) {
        const ssize_t got = read(channel[0], &report, sizeof report);
        int status = 0;
        waitpid(pid, &status, 0);
        if (got != static_cast<ssize_t>(sizeof report) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            report = ChildImport();
    }
    close(channel[0]);
    return report;
}

// Seconds `wc -l` takes on the file (best of three), run without a shell.
double wcSeconds(const std::string& path)
{
    double fastest = 0.0;
    for (int run = 0; run < 3; ++run) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        char wc[] = "wc";
        char lines[] = "-l";
        std::string file = path;
        char* argv[] = {wc, lines, file.data(), nullptr};
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        int status = 0;
        const bool ran = posix_spawnp(&pid, "wc", &actions, nullptr, argv, environ) == 0
            && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        posix_spawn_file_actions_destroy(&actions);
        if (!ran)
            return 0.0;
        fastest = run == 0 ? seconds : std::min(fastest, seconds);
    }
    return fastest;
}

// One whole import of the drawing per iteration, each in its own child process. Figures: MB/s
// (file bytes, 10^6, mean over the iterations), peak_MiB (the import's resident high-water
// mark, the file's bytes included) and x_file (that peak over the file's size), wc_MB/s
// (`wc -l` on the same file in the same run) and of_wc (MB/s over wc_MB/s). A refused drawing
// reports its error as the label, with the figures of the refusal.
void importBenchmark(benchmark::State& state, DxfImportMode mode, BenchDrawing kind, double spacing = kBenchSpacing,
                     Import import = &importFile)
{
    const std::string& path = benchFile(kind);
    const double bytes = static_cast<double>(fileBytes(path));
    const double wc = wcSeconds(path);
    DxfImportOptions options;
    options.mode = mode;
    options.spacing = spacing;
    options.pointRadius = 1.5;
    double seconds = 0.0;
    double peak = 0.0;
    ChildImport last;
    for (auto _ : state) {
        last = importInChild(path, options, import);
        if (!last.ran) {
            state.SkipWithError("the import's child process failed");
            return;
        }
        state.SetIterationTime(last.seconds);
        seconds += last.seconds;
        peak = std::max(peak, last.peakMiB);
    }
    const double perImport = seconds / static_cast<double>(state.iterations());
    const double rate = bytes / 1e6 / perImport;
    const double wcRate = wc > 0 ? bytes / 1e6 / wc : 0.0;
    state.counters["MB/s"] = rate;
    state.counters["file_MiB"] = bytes / 1048576.0;
    state.counters["peak_MiB"] = peak;
    state.counters["x_file"] = peak * 1048576.0 / bytes;
    state.counters["lamps"] = static_cast<double>(last.lamps);
    state.counters["wc_MB/s"] = wcRate;
    state.counters["of_wc"] = wcRate > 0 ? rate / wcRate : 0.0;
    if (last.error[0] != '\0')
        state.SetLabel(last.error);
}

void BM_DxfImportGeometry(benchmark::State& state)
{
    importBenchmark(state, DxfImportMode::GeometrySampling, BenchDrawing::Geometry);
}
BENCHMARK(BM_DxfImportGeometry)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Two lamps on each of about 800,000 short LINEs: what a line costs beyond its lamps.
// Goal as for the drawing above: at least 150 MB/s and a peak of at most 3 times the file.
void BM_DxfImportGeometrySegments(benchmark::State& state)
{
    importBenchmark(state, DxfImportMode::GeometrySampling, BenchDrawing::Segments, kSegmentSpacing);
}
BENCHMARK(BM_DxfImportGeometrySegments)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The same drawing walked on one thread, as before it was split into chunks.
void BM_DxfImportGeometrySegmentsOneThread(benchmark::State& state)
{
    importBenchmark(state, DxfImportMode::GeometrySampling, BenchDrawing::Segments, kSegmentSpacing,
                    &importFileOnOneThread);
}
BENCHMARK(BM_DxfImportGeometrySegmentsOneThread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_DxfImportLamps(benchmark::State& state) { importBenchmark(state, DxfImportMode::Lamps, BenchDrawing::Lamps); }
BENCHMARK(BM_DxfImportLamps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_DxfImportLampsWithinPairLimit(benchmark::State& state)
{
    importBenchmark(state, DxfImportMode::Lamps, BenchDrawing::LampsInLimit);
}
BENCHMARK(BM_DxfImportLampsWithinPairLimit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
} // namespace orvane
