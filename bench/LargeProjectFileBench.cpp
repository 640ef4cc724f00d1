// Saving and opening large projects as the program does, beside the bare work on the same bytes:
// a read() of each file, a Boost.JSON parse of the JSON form's bytes, and zstd -T0 of those bytes
// written and synced. Counters: the file's size, and the process's resident memory after the
// operation and at its peak during it, in MiB.
//   build/bin/orvane_bench_project_files [--benchmark_filter=...]
// ORVANE_BENCH_PROJECT names a project file to use instead of the generated ones. The JSON form
// caps its frames' colour samples and its size (wiring routes list every lamp), so it holds the
// generated design without frames and wiring.

#include "LargeProjects.h"

#include "model/HugePageRestart.h"
#include "model/LampCopy.h"
#include "storage/ProjectFile.h"
#include "storage/VdxRepository.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <chrono>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// The files of the last size asked for, saved once in both forms.
struct Files {
    std::size_t lamps = 0;
    QTemporaryDir dir;
    QString vdx;
    QString json;
};

std::unique_ptr<Files> current;

ProjectDocument jsonDocument(std::size_t lamps)
{
    bench::LargeProjectOptions options;
    options.lamps = lamps;
    options.frames = 0;
    options.wired = false;
    return bench::makeLargeProject(options);
}

Files& files(std::size_t lamps)
{
    if (current && current->lamps == lamps)
        return *current;
    current.reset();
    auto made = std::make_unique<Files>();
    made->lamps = lamps;
    made->vdx = made->dir.filePath(QStringLiteral("project.vdx"));
    made->json = made->dir.filePath(QStringLiteral("project.json"));
    // A failed save leaves no file, and the open of it reports the failure.
    saveProjectFile(made->vdx, bench::largeBenchProject(lamps), {});
    bench::releaseLargeBenchProject();
    saveProjectFile(made->json, jsonDocument(lamps), {});
    current = std::move(made);
    return *current;
}

void countFile(benchmark::State& state, const QString& path)
{
    state.counters["file_mib"] = static_cast<double>(QFileInfo(path).size()) / kMiB;
}

// Runs `work` once per iteration with the peak of resident memory reset before it.
template <typename Work>
void measured(benchmark::State& state, Work&& work)
{
    double peak = 0.0;
    for (auto _ : state) {
        malloc_trim(0);
        bench::resetPeakResident();
        const auto start = std::chrono::steady_clock::now();
        if (!work()) {
            state.SkipWithError("the operation failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        peak = std::max(peak, static_cast<double>(bench::peakResidentBytes()) / kMiB);
    }
    state.counters["rss_mib"] = static_cast<double>(bench::residentBytes()) / kMiB;
    state.counters["peak_mib"] = peak;
    state.SetLabel(bench::largeBenchProjectSource());
}

bool readWhole(const QString& path, std::string& into)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    into.resize(static_cast<std::size_t>(QFileInfo(path).size()));
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t got = ::read(fd, into.data() + done, into.size() - done);
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return done == into.size();
}

// Saves as the program's save does; arg 1: 0 the container, 1 the JSON form.
void BM_ProjectSave(benchmark::State& state)
{
    const std::size_t lamps = static_cast<std::size_t>(state.range(0));
    Files& f = files(lamps);
    const bool json = state.range(1) != 0;
    const QString path = f.dir.filePath(json ? QStringLiteral("saved.json") : QStringLiteral("saved.vdx"));
    std::optional<ProjectDocument> design;
    if (json)
        design = jsonDocument(lamps);
    const ProjectDocument& document = json ? *design : bench::largeBenchProject(lamps);
    measured(state, [&] { return saveProjectFile(path, document, {}).ok; });
    countFile(state, path);
    QFile::remove(path);
    design.reset();
    bench::releaseLargeBenchProject();
}

// The lamps of the project's first line, as a user selects a strip to move or delete.
std::vector<std::uint64_t> firstLine(const ProjectDocument& document)
{
    std::vector<std::uint64_t> ids;
    for (const LightPoint& lamp : document.graphs->front().points)
        ids.push_back(lamp.id);
    return ids;
}

// How a save follows an edit of one line.
enum EditCase : std::int64_t {
    Moved = 0,           // the lamps moved
    Deleted = 1,         // the lamps deleted (every frame then reads through a lamp mapping), no
                         // preparation of the save (as without the window)
    DeletedSavedAtOnce = 2, // the window's preparation started by the deletion, the save right after
    DeletedPrepared = 3,    // the save once that preparation finished (prep_ms: how long it took)
};

// Saves the container after an edit of one line, as the program's save does; arg 1 an EditCase.
// The time is the save's alone. The counter written_mib is the bytes the save's progress
// reported.
void BM_ProjectSaveAfterEdit(benchmark::State& state)
{
    const std::size_t lamps = static_cast<std::size_t>(state.range(0));
    const auto edit = static_cast<EditCase>(state.range(1));
    Files& f = files(lamps);
    const QString path = f.dir.filePath(QStringLiteral("edited.vdx"));
    std::optional<ProjectDocument> edited(bench::largeBenchProject(lamps));
    if (edit == Moved)
        copyLamps(firstLine(*edited), *edited, false, 10.0, 0.0, 0.0, false);
    else
        deleteLamps(firstLine(*edited), *edited);
    std::int64_t reported = 0;
    double preparing = 0.0;
    std::unique_ptr<SaveBlockPreparation> preparation;
    for (auto _ : state) {
        // Each save starts from the edit: blocks prepared or kept by the save before are dropped.
        state.PauseTiming();
        preparation.reset();
        malloc_trim(0);
        // The first read of the edited lamps after large frees costs 70-200 ms on this machine
        // whatever the edit (the move's first save too): read once here, for every case alike.
        ProjectDocument(*edited).assignMissingLampIds();
        if (edit == DeletedSavedAtOnce || edit == DeletedPrepared) {
            preparation = std::make_unique<SaveBlockPreparation>(VdxRepository{});
            const auto start = std::chrono::steady_clock::now();
            preparation->prepare(*edited);
            if (edit == DeletedPrepared) {
                preparation->waitUntilIdle(std::chrono::minutes(10));
                preparing = std::max(preparing,
                                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                state.counters["prepared_blocks"] = static_cast<double>(preparation->preparedBlocks());
            }
        }
        state.ResumeTiming();
        bench::resetPeakResident();
        const auto start = std::chrono::steady_clock::now();
        const bool saved = saveProjectFile(path, *edited, {}, [&reported](ProjectSaveStage stage, std::int64_t, std::int64_t total) {
                               if (stage == ProjectSaveStage::Writing)
                                   reported = total;
                           }).ok;
        if (!saved) {
            state.SkipWithError("the operation failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["peak_mib"] = std::max<double>(state.counters["peak_mib"],
                                                      static_cast<double>(bench::peakResidentBytes()) / kMiB);
    }
    state.counters["rss_mib"] = static_cast<double>(bench::residentBytes()) / kMiB;
    state.SetLabel(bench::largeBenchProjectSource());
    if (edit == DeletedPrepared)
        state.counters["prep_ms"] = preparing;
    preparation.reset();
    countFile(state, path);
    state.counters["written_mib"] = static_cast<double>(reported) / kMiB;
    edited.reset();
    bench::releaseLargeBenchProject();
}

// Anchor: write() of the bytes of the saved container (already in memory) to a new file, synced.
void BM_ProjectSaveAnchorWrite(benchmark::State& state)
{
    Files& f = files(static_cast<std::size_t>(state.range(0)));
    std::string bytes;
    if (!readWhole(f.vdx, bytes)) {
        state.SkipWithError("cannot read the container");
        return;
    }
    const QString output = f.dir.filePath(QStringLiteral("anchor.vdx"));
    measured(state, [&] {
        const int fd = ::open(QFile::encodeName(output).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (put <= 0)
                break;
            done += static_cast<std::size_t>(put);
        }
        const bool synced = done == bytes.size() && ::fsync(fd) == 0;
        ::close(fd);
        return synced;
    });
    countFile(state, output);
    QFile::remove(output);
}

// Opens as the program's open does; arg 1: 0 the container, 1 the JSON form.
void BM_ProjectOpen(benchmark::State& state)
{
    Files& f = files(static_cast<std::size_t>(state.range(0)));
    const QString& path = state.range(1) == 0 ? f.vdx : f.json;
    measured(state, [&] {
        ProjectLoadResult loaded = loadProjectFile(path);
        const bool ok = loaded.document.has_value();
        loaded = {};
        return ok;
    });
    countFile(state, path);
}

// Anchor: read() of the same file into memory; arg 1 as for the open.
void BM_ProjectOpenAnchorRead(benchmark::State& state)
{
    Files& f = files(static_cast<std::size_t>(state.range(0)));
    const QString& path = state.range(1) == 0 ? f.vdx : f.json;
    measured(state, [&] {
        std::string bytes;
        return readWhole(path, bytes);
    });
    countFile(state, path);
}

// Anchor: Boost.JSON's parse of the JSON form's bytes, already in memory.
void BM_ProjectOpenAnchorBoostJson(benchmark::State& state)
{
    Files& f = files(static_cast<std::size_t>(state.range(0)));
    std::string bytes;
    if (!readWhole(f.json, bytes)) {
        state.SkipWithError("cannot read the JSON form");
        return;
    }
    measured(state, [&] {
        boost::system::error_code error;
        const boost::json::value parsed = boost::json::parse(bytes, error);
        return !error && parsed.is_object();
    });
    countFile(state, f.json);
}

// Anchor: Debian's zstd -T0 at level 3 on the JSON form's bytes, written and synced.
void BM_ProjectSaveAnchorZstd(benchmark::State& state)
{
    Files& f = files(static_cast<std::size_t>(state.range(0)));
    const QString output = f.dir.filePath(QStringLiteral("anchor.zst"));
    measured(state, [&] {
        QProcess zstd;
        zstd.start(QStringLiteral("zstd"), {"-3", "-q", "-f", "-T0", f.json, "-o", output});
        if (!zstd.waitForFinished(-1) || zstd.exitCode() != 0)
            return false;
        const int fd = ::open(QFile::encodeName(output).constData(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        return synced;
    });
    countFile(state, output);
    QFile::remove(output);
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (const std::int64_t lamps : {100'000, 1'000'000, 2'000'000})
        for (const std::int64_t form : {0, 1})
            b->Args({lamps, form});
    b->ArgNames({"lamps", "json"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
}

void jsonSizes(benchmark::internal::Benchmark* b)
{
    b->ArgName("lamps")->Arg(100'000)->Arg(1'000'000)->Arg(2'000'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
}

void editSizes(benchmark::internal::Benchmark* b)
{
    for (const std::int64_t lamps : {100'000, 1'000'000, 2'000'000})
        for (const std::int64_t edit : {Moved, Deleted, DeletedSavedAtOnce, DeletedPrepared})
            b->Args({lamps, edit});
    b->ArgNames({"lamps", "edit"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
}

BENCHMARK(BM_ProjectSave)->Apply(sizes);
BENCHMARK(BM_ProjectSaveAnchorZstd)->Apply(jsonSizes);
BENCHMARK(BM_ProjectSaveAfterEdit)->Apply(editSizes);
BENCHMARK(BM_ProjectSaveAnchorWrite)->Apply(jsonSizes);
BENCHMARK(BM_ProjectOpen)->Apply(sizes);
BENCHMARK(BM_ProjectOpenAnchorRead)->Apply(sizes);
BENCHMARK(BM_ProjectOpenAnchorBoostJson)->Apply(jsonSizes);

} // namespace
} // namespace orvane

int main(int argc, char** argv)
{
    orvane::restartWithHugePages(argv); // as the program runs, anchors alike
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    orvane::current.reset();
    return 0;
}
