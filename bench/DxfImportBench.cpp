#include "tools/DxfImport.h"
#include "tools/DxfImportError.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

extern char** environ;

namespace orvane {
namespace {

// A lamp drawing that fills exactly 128 MiB and that both modes accept: 1000 ports
// (C1-P1 .. C63-P8), each a chain of 150 circles wired by LINEs, written with the handles,
// subclass markers and z values an exporter writes, then a HEADER of long comments.
void writeBenchDrawing(const std::string& path)
{
    constexpr int ports = 1000;
    constexpr int lampsPerPort = 150;
    constexpr double pitch = 10.0;
    const char* layer = "LED-PIXELS-FACADE-NORTH-ELEVATION-LEVEL-03";
    std::string body;
    body.reserve(std::size_t{96} << 20);
    unsigned handle = 0x1000;
    char buffer[512];
    const auto put = [&](const char* format, auto... values) {
        const int n = std::snprintf(buffer, sizeof buffer, format, values...);
        body.append(buffer, static_cast<std::size_t>(n));
    };
    const auto line = [&](double x1, double y1, double x2, double y2) {
        put("0\nLINE\n5\n%X\n330\n1F\n100\nAcDbEntity\n8\n%s\n100\nAcDbLine\n", handle++, layer);
        put("10\n%.12f\n20\n%.12f\n30\n0.0\n11\n%.12f\n21\n%.12f\n31\n0.0\n", x1, y1, x2, y2);
    };
    put("0\nSECTION\n2\nENTITIES\n");
    for (int p = 0; p < ports; ++p) {
        // Four chains to a row keep the drawing about square, as a facade plan usually is.
        const double x0 = 100.0 + (p % 4) * (lampsPerPort + 2) * pitch;
        const double y0 = 100.0 + (p / 4) * 25.0;
        put("0\nTEXT\n5\n%X\n330\n1F\n100\nAcDbEntity\n8\n%s\n100\nAcDbText\n", handle++, layer);
        put("10\n%.12f\n20\n%.12f\n30\n0.0\n40\n2.5\n1\nC%d-P%d\n", x0 - pitch, y0, p / 16 + 1, p % 16 + 1);
        line(x0 - pitch, y0, x0, y0);
        for (int i = 0; i < lampsPerPort; ++i) {
            const double x = x0 + i * pitch;
            put("0\nCIRCLE\n5\n%X\n330\n1F\n100\nAcDbEntity\n8\n%s\n62\n%d\n100\nAcDbCircle\n", handle++, layer,
                1 + i % 7);
            put("10\n%.12f\n20\n%.12f\n30\n0.0\n40\n3.0\n", x, y0);
            if (i + 1 < lampsPerPort)
                line(x, y0, x + pitch, y0);
        }
    }
    put("0\nENDSEC\n0\nEOF\n");

    std::string header = "0\nSECTION\n2\nHEADER\n";
    const std::string headerEnd = "0\nENDSEC\n";
    std::uint64_t padding = kDxfMaxFileBytes - body.size() - header.size() - headerEnd.size();
    constexpr std::uint64_t chunk = 4096 + 5; // "999\n" + 4096 bytes + "\n"
    std::ofstream out(path, std::ios::binary);
    out << header;
    const std::string comment = "999\n" + std::string(4096, 'c') + "\n";
    while (padding >= 2 * chunk) {
        out << comment;
        padding -= chunk;
    }
    const std::uint64_t first = padding / 2; // two comments of at least five bytes each
    out << "999\n" << std::string(first - 5, 'c') << "\n999\n" << std::string(padding - first - 5, 'c') << "\n";
    out << headerEnd << body;
}

const std::string& benchFile()
{
    static std::unique_ptr<QTemporaryDir> dir;
    static const std::string path = [] {
        if (const char* given = std::getenv("ORVANE_BENCH_DXF"); given && *given)
            return std::string(given);
        dir = std::make_unique<QTemporaryDir>();
        const std::string generated = dir->filePath(QStringLiteral("bench.dxf")).toStdString();
        writeBenchDrawing(generated);
        return generated;
    }();
    return path;
}

std::uint64_t fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::uint64_t>(in.tellg()) : 0;
}

// Peak resident memory since the last reset, in MiB. The kernel's high-water mark can be
// reset per process; where it cannot, this is the process's peak so far (ru_maxrss).
void resetPeakMemory()
{
    malloc_trim(0); // hand back what the previous import freed, so it does not count here
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

double peakMemoryMiB()
{
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        long kib = -1;
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
                break;
        std::fclose(status);
        if (kib >= 0)
            return static_cast<double>(kib) / 1024.0;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Seconds `wc -l` takes on the file (best of three), run without a shell.
double wcSeconds(const std::string& path)
{
    static double best = [&] {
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
    }();
    return best;
}

// One whole import of the file per iteration. Figures: MB/s (file bytes, 10^6), peak_MiB
// (resident high-water mark during the import), x_wc (import time over `wc -l` time).
void importBenchmark(benchmark::State& state, DxfImportMode mode)
{
    const std::string& path = benchFile();
    const double bytes = static_cast<double>(fileBytes(path));
    const double wc = wcSeconds(path);
    DxfImportOptions options;
    options.mode = mode;
    options.spacing = 10.0;
    options.pointRadius = 1.5;
    double peak = 0.0;
    double seconds = 0.0;
    std::uint64_t lamps = 0;
    for (auto _ : state) {
        resetPeakMemory();
        const auto start = std::chrono::steady_clock::now();
        DxfImportResult result = importDxfFile(QString::fromStdString(path), options);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peak = std::max(peak, peakMemoryMiB());
        if (!result.error.empty()) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        lamps = result.pointCount;
        benchmark::DoNotOptimize(result.lines.data());
    }
    const double perImport = seconds / static_cast<double>(state.iterations());
    state.counters["MB/s"] = bytes / 1e6 / perImport;
    state.counters["peak_MiB"] = peak;
    state.counters["lamps"] = static_cast<double>(lamps);
    state.counters["wc_MB/s"] = wc > 0 ? bytes / 1e6 / wc : 0.0;
    state.counters["x_wc"] = wc > 0 ? perImport / wc : 0.0;
}

void BM_DxfImportGeometry(benchmark::State& state) { importBenchmark(state, DxfImportMode::GeometrySampling); }
BENCHMARK(BM_DxfImportGeometry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DxfImportLamps(benchmark::State& state) { importBenchmark(state, DxfImportMode::Lamps); }
BENCHMARK(BM_DxfImportLamps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// `wc -l` on the same file, the yardstick of the two above. Figure: MB/s.
void BM_DxfWcLinesSameFile(benchmark::State& state)
{
    const std::string& path = benchFile();
    const double wc = wcSeconds(path);
    if (wc <= 0) {
        state.SkipWithError("wc -l did not run");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(wc);
    state.counters["MB/s"] = static_cast<double>(fileBytes(path)) / 1e6 / wc;
}
BENCHMARK(BM_DxfWcLinesSameFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace
} // namespace orvane
