#include "model/LampDrawing.h"
#include "model/ProjectSession.h"

#include <benchmark/benchmark.h>

namespace orvane {
namespace {

// Draws a 300,000-lamp matrix as one session edit into a project with 1,000 frames (every frame
// is re-pointed through the new lamp-slot mapping). Figure: ms per command.
void BM_DrawMatrix300kInto1000Frames(benchmark::State& state)
{
    ProjectSession session;
    session.editDocument("setup", [](ProjectDocument& doc) -> std::optional<std::string> {
        LampShapeSpec seed;
        seed.kind = LampShapeSpec::Line;
        seed.x2 = 99;
        addDrawnLamps(doc, 0, 0, seed);
        TimelineEffect effect;
        effect.id = 1;
        const FramePayload colors = FramePayload::fromColors(ColorList(100));
        for (std::uint64_t i = 0; i < 1000; ++i)
            effect.frames.push_back(AnimationFrame{i + 1, 40, colors});
        doc.effects.push_back(std::move(effect));
        return std::nullopt;
    });
    LampShapeSpec matrix;
    matrix.kind = LampShapeSpec::Matrix;
    matrix.rows = 500;
    matrix.columns = 600;
    matrix.lockCount = true;
    matrix.y1 = 10;
    for (auto _ : state) {
        QString error;
        if (!session.editDocument("生成布灯", [&](ProjectDocument& doc) { return tryAddDrawnLamps(doc, 0, 0, matrix); },
                                  &error))
            state.SkipWithError(error.toStdString().c_str());
        state.PauseTiming();
        session.undo();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DrawMatrix300kInto1000Frames)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
} // namespace orvane
