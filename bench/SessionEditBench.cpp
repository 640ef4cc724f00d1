#include "BenchProjects.h"
#include "model/LampCopy.h"
#include "model/ProjectSession.h"
#include "storage/RecoveryCopy.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <malloc.h>

#include <chrono>
#include <optional>
#include <random>

namespace orvane {
namespace {

// Frames that claim their colour count without holding colours: the edit path never reads them.
class CountOnlySource final : public FrameSource {
public:
    SharedColors read(std::uint64_t) const override { return nullptr; }
    void visitStorage(const StorageVisitor& visitor) const override { visitor(this, 0); }
    void visitResident(const StorageVisitor&) const override {}
};

// `lamps` lamps in `lines` lines with chained edges, and one effect of `frames` frames.
ProjectDocument project(std::size_t lamps, std::size_t lines, std::size_t frames)
{
    ProjectDocument doc;
    const std::size_t perLine = lamps / lines;
    std::vector<LightGraph> built;
    built.reserve(lines);
    for (std::size_t l = 0; l < lines; ++l) {
        LightGraph line = bench::gridLine(perLine, l * perLine);
        line.id = static_cast<std::int32_t>(l + 1);
        line.rebuildChainEdges();
        built.push_back(std::move(line));
    }
    doc.editableGraphs() = std::move(built);
    auto source = std::make_shared<CountOnlySource>();
    TimelineEffect effect;
    effect.id = 1;
    effect.frames.resize(frames);
    for (std::size_t i = 0; i < frames; ++i)
        effect.frames[i] = AnimationFrame{i + 1, 40, FramePayload::fromSource(source, i, lamps)};
    doc.effects.push_back(std::move(effect));
    return doc;
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

// One lamp moved through the whole edit path (copy, edit, lamp identities, validation, history),
// with `depth` undo steps already on the stack. Figures: ms per edit, which must stay flat in the
// depth, and the heap one edit adds (what its undo entry keeps apart from the new document).
// Anchor: BM_CopyLampArray, one plain copy of the same lamps, which is what an edit cost when the
// whole lamp list was copied.
void BM_SessionEditOneLamp(benchmark::State& state)
{
    const auto lamps = static_cast<std::size_t>(state.range(0));
    const auto lines = static_cast<std::size_t>(state.range(1));
    const auto depth = static_cast<int>(state.range(2));
    ProjectSession session;
    {
        ProjectDocument start = project(lamps, lines, 1000);
        QString error;
        if (!session.editDocument("load", [&](ProjectDocument& doc) -> std::optional<std::string> {
                doc = std::move(start);
                return std::nullopt;
            }, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
    }
    std::mt19937_64 random(42);
    const std::size_t perLine = lamps / lines;
    auto moveOneLamp = [&] {
        const std::size_t line = random() % lines;
        const std::size_t lamp = random() % perLine;
        return session.editDocument("move", [&](ProjectDocument& doc) -> std::optional<std::string> {
            doc.editableGraph(line).points.editable(lamp).x += 0.5;
            return std::nullopt;
        });
    };
    for (int step = 0; step < depth; ++step)
        moveOneLamp();

    // What one edit adds to the heap and to the history measure.
    const std::size_t heapBefore = heapInUse();
    const std::uint64_t historyBefore = session.historyBytes();
    moveOneLamp();
    const double heapAdded = static_cast<double>(heapInUse()) - static_cast<double>(heapBefore);
    const double historyAdded = static_cast<double>(session.historyBytes() - historyBefore);
    session.undo();

    for (auto _ : state) {
        if (!moveOneLamp()) {
            state.SkipWithError("edit refused");
            return;
        }
        state.PauseTiming();
        session.undo(); // keep the depth constant
        state.ResumeTiming();
    }
    state.counters["undo_depth"] = static_cast<double>(session.undoStack().size());
    state.counters["heap_per_edit_KiB"] = heapAdded / 1024.0;
    state.counters["history_per_edit_KiB"] = historyAdded / 1024.0;
}

void sessionCells(benchmark::internal::Benchmark* bench)
{
    for (std::int64_t lamps : {200'000, 2'000'000})
        for (std::int64_t lines : {2'000, 1})
            for (std::int64_t depth : {1, 50, 200})
                bench->Args({lamps, lines, depth});
}
BENCHMARK(BM_SessionEditOneLamp)->ArgNames({"lamps", "lines", "depth"})->Apply(sessionCells)
    ->Unit(benchmark::kMillisecond)->Iterations(300)->Repetitions(3)->ReportAggregatesOnly();

// The workbench's commands on a one-lamp selection: move, rotate, mirror, delete and copy (into a
// new line), each through the whole edit path. Delete and copy are undone after each step, out
// of the clock, so every step meets the same design. One step runs before the clock starts: the
// first command on a design reads all of its lamps once. Figure: ms per command (goal: at most 2
// at 2,000,000 lamps), beside BM_SessionEditOneLamp, the edit path alone.
enum SelectionCommand : std::int64_t { Move, Rotate, Mirror, Delete, Copy };

void runSelectionCommands(benchmark::State& state, std::size_t lamps, std::size_t lines, SelectionCommand command)
{
    ProjectSession session;
    ProjectDocument start = project(lamps, lines, 1000);
    session.editDocument("load", [&](ProjectDocument& doc) -> std::optional<std::string> {
        doc = std::move(start);
        return std::nullopt;
    });
    std::mt19937_64 random(42);
    auto step = [&](bool timed) {
        const std::vector<std::uint64_t> selection{random() % lamps + 1};
        const bool done = session.editDocument("command", [&](ProjectDocument& doc) {
            switch (command) {
            case Move: return tryCopyLamps(selection, doc, false, 0.5, 0.0, 0.0, false);
            case Rotate: return tryCopyLamps(selection, doc, false, 0.0, 0.0, 30.0, false);
            case Mirror: return tryCopyLamps(selection, doc, false, 0.0, 0.0, 0.0, true);
            case Delete: return tryDeleteLamps(selection, doc);
            case Copy: return tryCopyLamps(selection, doc, true, 0.5, 0.5, 0.0, false);
            }
            return std::optional<std::string>("unknown command");
        });
        if (done && (command == Delete || command == Copy)) {
            if (timed)
                state.PauseTiming();
            session.undo();
            if (timed)
                state.ResumeTiming();
        }
        return done;
    };
    const auto firstStart = std::chrono::steady_clock::now();
    step(false);
    state.counters["first_ms"] = 1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - firstStart).count();
    for (auto _ : state) {
        if (!step(true)) {
            state.SkipWithError("command refused");
            return;
        }
    }
}

void BM_SessionSelectionCommand(benchmark::State& state)
{
    const auto command = static_cast<SelectionCommand>(state.range(2));
    const auto lines = static_cast<std::size_t>(state.range(1));
    // A copy needs room under the project's lamp limit: one lamp a line less.
    const auto lamps = static_cast<std::size_t>(state.range(0)) - (command == Copy ? lines : 0);
    runSelectionCommands(state, lamps, lines, command);
}

void commandCells(benchmark::internal::Benchmark* bench)
{
    for (std::int64_t lines : {2'000, 1})
        for (std::int64_t command : {Move, Rotate, Mirror, Delete, Copy})
            bench->Args({2'000'000, lines, command});
}
BENCHMARK(BM_SessionSelectionCommand)->ArgNames({"lamps", "lines", "command"})->Apply(commandCells)
    ->Unit(benchmark::kMillisecond)->Iterations(20);

// The move command alone, as the canvas drags one lamp.
void BM_SessionMoveCommand(benchmark::State& state)
{
    runSelectionCommands(state, static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)), Move);
}
BENCHMARK(BM_SessionMoveCommand)->ArgNames({"lamps", "lines"})->Args({2'000'000, 2'000})->Args({2'000'000, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(20);

// The edit path while the recovery copy of the unsaved project is written in the background, one
// copy after another (interval 0), beside the same edits without it (keeper 0): the anchor. Figure:
// ms per edit, which must not grow with the copy. The design has no frames and its lines no edges;
// at 2,000,000 lamps its index still exceeds the container's 128 MiB (a save refuses it too), so
// each copy ends after the design text is made; at 200,000 every copy is whole.
void BM_SessionEditWhileRecoveryCopyWrites(benchmark::State& state)
{
    static int argc = 1;
    static char name[] = "orvane_bench";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv); // for the keeper's timer and the written copy's answer
    const auto lamps = static_cast<std::size_t>(state.range(0));
    const auto lines = static_cast<std::size_t>(state.range(1));
    const std::size_t perLine = lamps / lines;
    ProjectSession session;
    if (!session.editDocument("load", [&](ProjectDocument& doc) -> std::optional<std::string> {
            std::vector<LightGraph> built;
            for (std::size_t l = 0; l < lines; ++l) {
                built.push_back(bench::gridLine(perLine, l * perLine));
                built.back().id = static_cast<std::int32_t>(l + 1);
            }
            doc.editableGraphs() = std::move(built);
            return std::nullopt;
        })) {
        state.SkipWithError("load refused");
        return;
    }
    QTemporaryDir folder;
    std::optional<RecoveryKeeper> keeper;
    int copies = 0;
    if (state.range(2) != 0) {
        keeper.emplace(session, folder.path(), 0);
        QObject::connect(&*keeper, &RecoveryKeeper::copyWritten, [&copies](const QString& error) {
            copies += error.isEmpty() ? 1 : 0;
        });
    }
    std::mt19937_64 random(42);
    for (auto _ : state) {
        const std::size_t line = random() % lines;
        const std::size_t lamp = random() % perLine;
        if (!session.editDocument("move", [&](ProjectDocument& doc) -> std::optional<std::string> {
                doc.editableGraph(line).points.editable(lamp).x += 0.5;
                return std::nullopt;
            })) {
            state.SkipWithError("edit refused");
            return;
        }
        state.PauseTiming();
        session.undo();
        QCoreApplication::processEvents(); // the keeper starts its next copy here
        state.ResumeTiming();
    }
    keeper.reset();
    state.counters["copies_written"] = copies; // within the timed edits, and the last one waited for
}
BENCHMARK(BM_SessionEditWhileRecoveryCopyWrites)->ArgNames({"lamps", "lines", "keeper"})
    ->Args({2'000'000, 2'000, 0})->Args({2'000'000, 2'000, 1})->Args({200'000, 200, 0})
    ->Args({200'000, 200, 1})->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_CopyLampArray(benchmark::State& state)
{
    const std::vector<LightPoint> lamps = bench::gridLine(static_cast<std::size_t>(state.range(0))).points.toVector();
    for (auto _ : state) {
        std::vector<LightPoint> copy = lamps;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyLampArray)->ArgName("lamps")->Arg(200'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace orvane
