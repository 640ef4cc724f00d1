// Refreshing the animation editor page from the project and synchronising its views, with 1M lamps,
// a composition of 256 layers and 3 effects captured from it: the lists, boxes, summary line,
// property panel, canvas, timeline and preview request.
// Figure: ms per refresh (Time, real time). Goal: < 100 ms.
// Anchors: BM_EditorCanvasMapping, building the project's animation canvas mapping once (the work the
// page keeps while the lamps stay where they are, instead of repeating it for every refresh), and
// BM_EditorSessionEdit, the edits of BM_EditorEditAndRefresh without a page.
// Run under xvfb-run: build/bin/orvane_bench_gui --benchmark_filter=Editor

#include "animation/AnimationCanvasMapping.h"
#include "animation/AnimationEditorWidget.h"
#include "model/ProjectSession.h"
#include "BenchProjects.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

namespace orvane {
namespace {

constexpr std::size_t kLamps = 1'000'000;
constexpr std::size_t kLineLamps = 4096;

ProjectDocument editorProject()
{
    ProjectDocument document;
    GraphList& lines = document.editableGraphs();
    for (std::size_t first = 0; first < kLamps; first += kLineLamps) {
        LightGraph line = bench::gridLine(std::min(kLineLamps, kLamps - first), first);
        line.id = static_cast<std::int32_t>(lines.size() + 1);
        lines.push_back(std::move(line));
    }
    AnimationComposition composition;
    composition.id = "composition";
    composition.name = "composition";
    for (int i = 0; i < 256; ++i) {
        AnimationLayer layer;
        layer.id = "layer-" + std::to_string(i);
        layer.name = layer.id;
        layer.x.value = 8.0 * i;
        composition.layers.push_back(std::move(layer));
    }
    document.editableAnimationAuthoring().compositions = {composition};
    const std::string signature = buildAnimationCanvasMapping(document).signature;
    for (std::uint64_t id = 1; id <= 3; ++id) {
        TimelineEffect effect;
        effect.id = id;
        effect.name = "capture " + std::to_string(id);
        AnimationFrame frame;
        frame.id = id;
        frame.payload = FramePayload::fromColors(ColorList(kLamps));
        effect.frames.push_back(std::move(frame));
        effect.animationSource = AnimationCaptureSource{composition.id, signature, 1, 0, 10'000'000, 25, false};
        document.effects.push_back(std::move(effect));
    }
    return document;
}

const ProjectDocument& project()
{
    static const ProjectDocument document = editorProject();
    return document;
}

bool loadProject(ProjectSession& session, benchmark::State& state)
{
    QString error;
    const bool loaded = session.editDocument(
        QStringLiteral("load"),
        [](ProjectDocument& document) -> std::optional<std::string> {
            document = project();
            return std::nullopt;
        },
        &error);
    if (!loaded)
        state.SkipWithError(error.toStdString().c_str());
    return loaded;
}

// A layer edit that changes what the composition renders, as the property panel makes it.
bool moveLayer(ProjectSession& session, std::int64_t step)
{
    return session.editDocument(QStringLiteral("move"), [step](ProjectDocument& document) -> std::optional<std::string> {
        AnimationComposition& composition = document.editableAnimationAuthoring().compositions.front();
        composition.layers[128].x.value = static_cast<double>(step % 100);
        ++composition.revision;
        return std::nullopt;
    });
}

void BM_EditorRefresh(benchmark::State& state)
{
    ProjectSession session;
    if (!loadProject(session, state))
        return;
    AnimationEditorWidget editor(&session, nullptr, {}, {}, AnimationEditorEnvironment{});
    editor.selectLayer(QStringLiteral("layer-128"));
    for (auto _ : state)
        editor.refreshFromDocument();
    state.counters["layers"] = 256;
}
BENCHMARK(BM_EditorRefresh)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// An edit of a layer and the refresh it causes: the lamps did not move, so the mapping stays.
void BM_EditorEditAndRefresh(benchmark::State& state)
{
    ProjectSession session;
    if (!loadProject(session, state))
        return;
    AnimationEditorWidget editor(&session, nullptr, {}, {}, AnimationEditorEnvironment{});
    editor.selectLayer(QStringLiteral("layer-128"));
    std::int64_t step = 0;
    for (auto _ : state)
        moveLayer(session, ++step);
}
BENCHMARK(BM_EditorEditAndRefresh)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same edits without an editor page.
void BM_EditorSessionEdit(benchmark::State& state)
{
    ProjectSession session;
    if (!loadProject(session, state))
        return;
    std::int64_t step = 0;
    for (auto _ : state)
        moveLayer(session, ++step);
}
BENCHMARK(BM_EditorSessionEdit)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EditorCanvasMapping(benchmark::State& state)
{
    const ProjectDocument& document = project();
    for (auto _ : state) {
        AnimationCanvasMapping mapping = buildAnimationCanvasMapping(document);
        benchmark::DoNotOptimize(mapping.signature.data());
    }
}
BENCHMARK(BM_EditorCanvasMapping)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace orvane
