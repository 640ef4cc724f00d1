#include "BenchProjects.h"
#include "model/ProjectSession.h"

#include <benchmark/benchmark.h>

namespace orvane {
namespace {

// Frames that claim their colour count without holding colours: the edit path never reads them.
class CountOnlySource final : public FrameSource {
public:
    SharedColors read(std::uint64_t) const override { return nullptr; }
    void visitStorage(const StorageVisitor& visitor) const override { visitor(this, 0); }
    void visitResident(const StorageVisitor&) const override {}
};

ProjectDocument project(std::size_t lamps, std::size_t frames)
{
    ProjectDocument doc;
    doc.editableGraphs().push_back(bench::gridLine(lamps));
    auto source = std::make_shared<CountOnlySource>();
    TimelineEffect effect;
    effect.id = 1;
    effect.frames.resize(frames);
    for (std::size_t i = 0; i < frames; ++i)
        effect.frames[i] = AnimationFrame{i + 1, 40, FramePayload::fromSource(source, i, lamps)};
    doc.effects.push_back(std::move(effect));
    return doc;
}

// One small lamp edit (moving one lamp) through the whole edit path, with `depth` undo steps
// already on the stack. Figure: ms per edit; it must not grow with the undo depth.
void BM_SessionLampEdit(benchmark::State& state)
{
    const auto lamps = static_cast<std::size_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    const auto depth = static_cast<int>(state.range(2));
    ProjectSession session;
    ProjectDocument start = project(lamps, frames);
    QString error;
    if (!session.editDocument("load", [&](ProjectDocument& doc) -> std::optional<std::string> {
            doc = start;
            return std::nullopt;
        }, &error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    int step = 0;
    auto moveOneLamp = [&] {
        return session.editDocument("move", [&](ProjectDocument& doc) -> std::optional<std::string> {
            doc.editableGraph(0).points.editable(static_cast<std::size_t>(step) % lamps).x += 0.5;
            return std::nullopt;
        });
    };
    for (; step < depth; ++step)
        moveOneLamp();
    for (auto _ : state) {
        moveOneLamp();
        state.PauseTiming();
        session.undo(); // keep the depth constant
        state.ResumeTiming();
        ++step;
    }
    state.counters["undo_depth"] = static_cast<double>(session.undoStack().size());
}

void sessionCells(benchmark::internal::Benchmark* bench)
{
    for (std::int64_t lamps : {10'000, 200'000, 2'000'000})
        for (std::int64_t frames : {1'000, 100'000})
            for (std::int64_t depth : {1, 50, 200})
                // Each undo step keeps its own copy of the lamp list (about 180 MB at 2M lamps), and
                // a project holds at most 16e9 colour samples (so 100k frames allow 160k lamps).
                if (!(lamps == 2'000'000 && depth == 200) && lamps * frames <= 16'000'000'000)
                    bench->Args({lamps, frames, depth});
}
BENCHMARK(BM_SessionLampEdit)->ArgNames({"lamps", "frames", "depth"})->Apply(sessionCells)
    ->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
} // namespace orvane
