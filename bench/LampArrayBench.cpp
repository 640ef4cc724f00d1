/*
 * Measures how the cost of repeated array edits adds up as a project grows. One base project is
 * built up front and copied into a fresh session for each iteration, outside the timed span. The
 * timed commands then run back to back on that session, each on the result of the one before.
 * Their elapsed time feeds both the manual iteration time and the per-command average.
 */
#include "model/LampArray.h"
#include "model/ProjectSession.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <numeric>

namespace orvane {
namespace {

constexpr int kLines = 100;
constexpr int kLampsPerLine = 100;
constexpr int kFrames = 1000;
constexpr int kCommands = 30;

// 100 lines of 100 lamps (LampIds 1..10,000) and one effect of 1,000 frames, each with its own colours.
ProjectDocument arrayBenchProject()
{
    ProjectDocument doc;
    GraphList& lines = doc.editableGraphs();
    std::uint64_t lampId = 0;
    for (int l = 0; l < kLines; ++l) {
        LightGraph line;
        line.id = l + 1;
        line.name = "line";
        line.layerId = kDefaultLampLayerId;
        for (int k = 0; k < kLampsPerLine; ++k) {
            LightPoint point;
            // Pre-increment makes ids start at 1 and run on across lines: line l, lamp k gets l *
            // 100 + k + 1, so the last is 10,000. The benchmark's selection relies on this
            // unbroken range.
            point.id = point.lampId = ++lampId;
            point.x = k;
            point.y = l;
            line.points.push_back(point);
        }
        line.rebuildChainEdges();
        lines.push_back(std::move(line));
    }
    TimelineEffect effect;
    effect.id = 1;
    effect.name = "effect";
    for (int f = 0; f < kFrames; ++f) {
        AnimationFrame frame;
        frame.id = static_cast<std::uint64_t>(f) + 1;
        // lampId now equals the lamp count, so the payload holds one colour per lamp. The red
        // level wraps at 256, so frame 256 is 0 again.
        frame.payload = FramePayload::fromColors(ColorList(lampId, Color{static_cast<std::uint8_t>(f), 0, 0, 255, 0}));
        effect.frames.push_back(std::move(frame));
    }
    doc.effects.push_back(std::move(effect));
    return doc;
}

// Arrays the same 10,000 lamps 30 times (one copy each, so the project grows by 10,000 lamps per
// command) through the session's edit path, in a project of 1,000 frames.
// Figure: ms_per_command (each command includes the session's copy, validation and history measure).
void BM_LampArray10kx30(benchmark::State& state)
{
    const ProjectDocument base = arrayBenchProject();
    std::vector<std::uint64_t> selection(static_cast<std::size_t>(kLines) * kLampsPerLine);
    std::iota(selection.begin(), selection.end(), std::uint64_t{1});
    double totalSeconds = 0.0;
    std::int64_t commands = 0;
    for (auto _ : state) {
        ProjectSession session;
        session.editDocument("load", [&](ProjectDocument& doc) -> std::optional<std::string> {
            doc = base;
            return std::nullopt;
        });
        const auto start = std::chrono::steady_clock::now();
        for (int c = 0; c < kCommands; ++c) {
            PointArrayParameters parameters;
            parameters.rows = 1;
            parameters.columns = 2;
            // The source lamps span x 0 to 99, so spacings of 200, 400, up to 6000 keep the copies
            // of different commands apart.
            parameters.columnSpacing = 200.0 * (c + 1);
            QString error;
            if (!session.editDocument(
                    "array", [&](ProjectDocument& doc) { return createLampArray(doc, selection, parameters); }, &error))
                state.SkipWithError(error.toStdString().c_str());
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        totalSeconds += elapsed.count();
        commands += kCommands;
        benchmark::DoNotOptimize(session.document().graphs->size());
    }
    // The guard avoids dividing by zero when no iteration ran.
    state.counters["ms_per_command"] = commands > 0 ? totalSeconds * 1000.0 / static_cast<double>(commands) : 0.0;
}
BENCHMARK(BM_LampArray10kx30)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace orvane
