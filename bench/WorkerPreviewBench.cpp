// The worker making the derived files of a large project (thumbnail, preview document, frame pages,
// controller package) as the service runs it: a child process with the service's address-space
// bound. Its anchor, in the same run and also in a child process of its own: a bare read of the
// same container, the design opened and every frame of every pattern decoded. Each reports its
// wall time and the child's peak resident set; the worker's row reports the ratio to the anchor.
//
// The project is ORVANE_BENCH_PROJECT when set, else 2,000,000 lamps with 300 frames made by the
// large-project generator: wired to controllers (the run also packages the controllers' files),
// and the same lamps without wiring (the run makes the thumbnail, preview and frame pages only).

#include "LargeProjects.h"

#include "storage/ProjectFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {
namespace {

constexpr std::uint64_t kServiceMemoryBound = std::uint64_t{2} << 30; // the service's default

struct ChildRun {
    double seconds = 0.0;
    double peakMiB = 0.0;
    bool ok = false;
};

// Runs `work` in a forked child (exit code 0 on success) under the service's memory bound.
ChildRun inChild(const std::function<int()>& work)
{
    QElapsedTimer clock;
    clock.start();
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit memory{kServiceMemoryBound, kServiceMemoryBound};
        ::setrlimit(RLIMIT_AS, &memory);
        ::_exit(work());
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    ChildRun run;
    run.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The container the runs read: the given project file, or a generated one saved once.
QString benchContainer(bool wired)
{
    static QTemporaryDir folder;
    static QString paths[2];
    QString& path = paths[wired ? 1 : 0];
    if (!path.isEmpty())
        return path;
    if (const char* given = std::getenv("ORVANE_BENCH_PROJECT"); given && *given) {
        path = QString::fromLocal8Bit(given);
        return path;
    }
    path = QDir(folder.path()).filePath(wired ? QStringLiteral("wired.vdx") : QStringLiteral("unwired.vdx"));
    // Made in a child, so this process stays small for the forks that follow.
    const ChildRun made = inChild([&] {
        bench::LargeProjectOptions options;
        options.lamps = 2'000'000;
        options.frames = 300;
        options.wired = wired;
        const ProjectSaveResult saved = saveProjectFile(path, bench::makeLargeProject(options), {});
        return saved.ok ? 0 : 1;
    });
    if (!made.ok)
        throw std::runtime_error("the large project could not be made");
    return path;
}

int bareRead(const QString& container)
{
    ProjectLoadResult loaded = loadProjectFile(container);
    if (!loaded.document)
        return 1;
    std::uint64_t colours = 0;
    for (const TimelineEffect& effect : loaded.document->effects)
        for (const AnimationFrame& frame : effect.frames)
            if (const SharedColors colors = frame.payload.colors())
                colours += colors->size();
    benchmark::DoNotOptimize(colours);
    return 0;
}

int runWorker(const QString& container, const QString& output)
{
    const std::string input = container.toStdString();
    const std::string folder = output.toStdString();
    const std::string options = R"({"version_id":"12345678-1234-4234-8234-123456789abc",)"
                                R"("frames_url":"/api/v1/assets/12345678-1234-4234-8234-123456789abc/frames/","fps":30})";
    // The manifest line, for the parent to check.
    if (std::freopen((folder + ".manifest").c_str(), "w", stdout) == nullptr)
        return 1;
    std::vector<const char*> arguments{ORVANE_WORKER_PROGRAM, "derive", "--kind", "project", "--input", input.c_str(),
                                       "--name", "large.vdx", "--output", folder.c_str(), "--options", options.c_str(),
                                       nullptr};
    ::setenv("MALLOC_ARENA_MAX", "2", 1); // as the service starts it
    ::execv(arguments[0], const_cast<char* const*>(arguments.data()));
    return 127;
}

void WorkerPreviewBesideBareRead(benchmark::State& state)
{
    const QString container = benchContainer(state.range(0) != 0);
    ChildRun bare;
    ChildRun worker;
    for (auto _ : state) {
        bare = inChild([&] { return bareRead(container); });
        QTemporaryDir output;
        worker = inChild([&] { return runWorker(container, output.path()); });
        QFile manifest(output.path() + QStringLiteral(".manifest"));
        const QByteArray said = manifest.open(QIODevice::ReadOnly) ? manifest.readAll() : QByteArray();
        manifest.remove();
        if (!bare.ok || !worker.ok || !said.contains(R"("status":"ready")") || !said.contains(R"("role":"preview")")) {
            state.SkipWithError("a run failed or made no preview");
            return;
        }
        state.SetIterationTime(worker.seconds);
    }
    state.counters["bare_read_s"] = bare.seconds;
    state.counters["bare_read_peak_MiB"] = bare.peakMiB;
    state.counters["worker_s"] = worker.seconds;
    state.counters["worker_peak_MiB"] = worker.peakMiB;
    state.counters["time_ratio"] = worker.seconds / bare.seconds; // goal: at most 3
    state.counters["peak_goal_MiB"] = 1024;
    state.SetLabel(bench::largeBenchProjectSource());
}
BENCHMARK(WorkerPreviewBesideBareRead)
    ->ArgName("wired")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

} // namespace
} // namespace orvane

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
