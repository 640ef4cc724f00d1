// Lamp canvas costs for 100k, 1M and 2M lamps in the design view (edges, wiring, labels) and the
// timeline view. Needs an X server with OpenGL 3.3 core, for example:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/orvane_bench_gui
// Figures: ms per operation (Time, real time; the GPU work is waited for with glFinish).

#include "BareLampDraw.h"

#include "model/HugePageRestart.h"
#include "model/ProjectDocument.h"
#include "shell/CanvasView.h"
#include "shell/LightCanvasWidget.h"
#include "shell/NativeLightCanvasWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>
#include <QWheelEvent>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>
#include <memory>

namespace orvane {
namespace {

constexpr int kLampsPerLine = 512;
constexpr int kPortsPerController = 8;

// Lamps on a square lattice of pitch 2, in lines of 512; every line is wired alone onto one port,
// eight ports to a controller, so the design view has wiring, route labels and numbered lamps.
const ProjectDocument& project(std::int64_t lamps)
{
    static std::map<std::int64_t, std::unique_ptr<ProjectDocument>> cache;
    auto& slot = cache[lamps];
    if (slot)
        return *slot;
    slot = std::make_unique<ProjectDocument>();
    ProjectDocument& document = *slot;
    document.showGrid = true;
    const auto side = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(lamps))));
    auto& graphs = document.editableGraphs();
    auto& controllers = document.editableControllers();
    std::uint64_t lampId = 1;
    std::int64_t placed = 0;
    int port = kPortsPerController;
    while (placed < lamps) {
        LightGraph graph;
        graph.id = static_cast<std::int32_t>(graphs.size() + 1);
        graph.layerId = kDefaultLampLayerId;
        const std::int64_t count = std::min<std::int64_t>(kLampsPerLine, lamps - placed);
        graph.points.reserve(static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k, ++placed) {
            LightPoint point;
            point.id = lampId;
            point.lampId = lampId++;
            point.x = 2.0 * static_cast<double>(placed % side);
            point.y = 2.0 * static_cast<double>(placed / side);
            point.radius = 0.5;
            point.color = Color{static_cast<std::uint8_t>(placed), 80, 160, 255, 0};
            graph.points.push_back(point);
        }
        graph.rebuildChainEdges();
        if (port == kPortsPerController) {
            ControllerRecord controller;
            controller.portCount = kPortsPerController;
            controller.portRoutes.resize(kPortsPerController);
            controllers.push_back(std::move(controller));
            port = 0;
        }
        auto& route = controllers.back().portRoutes[static_cast<std::size_t>(port++)];
        for (const LightPoint& point : graph.points)
            route.push_back(point.lampId);
        graphs.push_back(std::move(graph));
    }
    return document;
}

// One shown canvas for every benchmark, so the OpenGL context is made once.
struct Bench {
    Bench()
    {
        canvas.resize(1280, 800);
        canvas.show();
        QElapsedTimer timer;
        timer.start();
        bool swapped = false;
        QObject::connect(&canvas, &LightCanvasWidget::frameSwapped, &canvas, [&swapped] { swapped = true; });
        while (!swapped && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!swapped) {
            std::fprintf(stderr, "the canvas window never showed a frame (is there an X server with OpenGL?)\n");
            std::exit(1);
        }
        QObject::disconnect(&canvas, &LightCanvasWidget::frameSwapped, &canvas, nullptr);
    }

    // zoomIn > 1 magnifies the fitted view about the window's centre, as a designer panning
    // over part of a large design sees it.
    void show(std::int64_t lamps, bool timeline, double zoomIn = 1.0)
    {
        canvas.setTimelineView(timeline);
        canvas.setDocument(&project(lamps));
        canvas.fitToContent();
        if (zoomIn > 1.0) {
            const QPointF centre(canvas.width() / 2.0, canvas.height() / 2.0);
            const int delta = static_cast<int>(std::lround(std::log(zoomIn) / std::log(CanvasView::kWheelBase)));
            QWheelEvent wheel(centre, centre, QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(canvas.nativeWindow(), &wheel);
        }
        QCoreApplication::processEvents();
        current();
        canvas.uploadGeometry();
        finish();
    }

    void current() { canvas.nativeWindow()->makeCurrent(); }
    void finish() { QOpenGLContext::currentContext()->functions()->glFinish(); }

    LightCanvasWidget canvas;
};

// Made on first use and destroyed by main while the application object still exists; the
// second canvas serves the paired benchmark, which keeps one canvas in each view.
std::unique_ptr<Bench> benchInstance;
std::unique_ptr<Bench> secondBenchInstance;

Bench& bench()
{
    if (!benchInstance)
        benchInstance = std::make_unique<Bench>();
    return *benchInstance;
}

Bench& secondBench()
{
    if (!secondBenchInstance)
        secondBenchInstance = std::make_unique<Bench>();
    return *secondBenchInstance;
}

void lampArguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"lamps", "timeline"});
    for (const std::int64_t lamps : {100'000, 1'000'000, 2'000'000})
        for (const std::int64_t timeline : {0, 1})
            b->Args({lamps, timeline});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Turning the document into canvas points, line segments, labels and the spatial grid.
void BM_CanvasGeometryRebuild(benchmark::State& state)
{
    Bench& b = bench();
    b.show(state.range(0), state.range(1) != 0);
    for (auto _ : state)
        b.canvas.rebuildGeometry();
    state.counters["points"] = static_cast<double>(b.canvas.scene().points().size());
    state.counters["segments"] = static_cast<double>(b.canvas.scene().edgePairs().size());
}
BENCHMARK(BM_CanvasGeometryRebuild)->Apply(lampArguments);

// Filling and uploading the lamp and line vertex buffers after a rebuild.
void BM_CanvasBufferUpload(benchmark::State& state)
{
    Bench& b = bench();
    b.show(state.range(0), state.range(1) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        b.canvas.rebuildGeometry();
        b.current();
        state.ResumeTiming();
        b.canvas.uploadGeometry();
        b.finish();
    }
}
BENCHMARK(BM_CanvasBufferUpload)->Apply(lampArguments);

// One frame of a fitted view with nothing to upload.
void BM_CanvasPaint(benchmark::State& state)
{
    Bench& b = bench();
    b.show(state.range(0), state.range(1) != 0);
    b.current();
    for (auto _ : state) {
        b.canvas.paintGL();
        b.finish();
    }
}
BENCHMARK(BM_CanvasPaint)->Apply(lampArguments);

// Showing the next frame of an effect: new colours, re-uploaded lamp vertices, one paint; the
// scene is not rebuilt.
void BM_CanvasFramePlayback(benchmark::State& state)
{
    Bench& b = bench();
    b.show(state.range(0), state.range(1) != 0);
    const auto count = static_cast<std::size_t>(project(state.range(0)).graphPointCount());
    const SharedColors frames[] = {std::make_shared<const ColorList>(count, Color{255, 0, 0, 255, 0}),
                                   std::make_shared<const ColorList>(count, Color{0, 0, 255, 255, 0})};
    const std::uint64_t revision = b.canvas.scene().revision();
    std::size_t next = 0;
    b.current();
    for (auto _ : state) {
        b.canvas.setFrameColors(frames[next++ % 2]);
        b.canvas.paintGL();
        b.finish();
    }
    if (b.canvas.scene().revision() != revision)
        state.SkipWithError("a frame rebuilt the scene");
}
BENCHMARK(BM_CanvasFramePlayback)->Apply(lampArguments);

// The design view (edges, wiring, labels) against its anchor, the timeline view of the same
// lamps, each in a canvas of its own so that neither is rebuilt: one fitted frame of each per run,
// the two taking turns at going first so that neither always meets a warmer or colder machine.
// /frame:0 is a plain paint (a pan or a zoom), /frame:1 shows new frame colours first; /zoom:1 is
// the fitted view, /zoom:8 eight times closer about the centre. Figures: ms per frame of both
// ("design_ms", "timeline_ms") and "vs_timeline", the median ratio of the pairs; the goal is at
// most 1.3. With ORVANE_BENCH_EVERY_SEGMENT set the design view draws every wire segment, also
// those outside the window, which gives the figures from before that was left out.
void BM_CanvasDesignVsTimeline(benchmark::State& state)
{
    const std::int64_t lamps = state.range(0);
    const bool newColors = state.range(1) != 0;
    const auto zoomIn = static_cast<double>(state.range(2));
    Bench& design = bench();
    Bench& timeline = secondBench();
    design.show(lamps, false, zoomIn);
    timeline.show(lamps, true, zoomIn);
    if (qEnvironmentVariableIsSet("ORVANE_BENCH_EVERY_SEGMENT"))
        design.canvas.setEverySegmentDrawn(true);
    const auto count = static_cast<std::size_t>(project(lamps).graphPointCount());
    const SharedColors frames[] = {std::make_shared<const ColorList>(count, Color{255, 0, 0, 255, 0}),
                                   std::make_shared<const ColorList>(count, Color{0, 0, 255, 255, 0})};
    std::size_t next = 0;
    const auto frame = [&](Bench& b) {
        b.current();
        QElapsedTimer timer;
        timer.start();
        if (newColors)
            b.canvas.setFrameColors(frames[next % 2]);
        b.canvas.paintGL();
        b.finish();
        return static_cast<double>(timer.nsecsElapsed()) / 1e6;
    };
    double designTotal = 0.0;
    double timelineTotal = 0.0;
    std::vector<double> ratios;
    bool timelineFirst = false;
    for (auto _ : state) {
        const double timelineBefore = timelineFirst ? frame(timeline) : 0.0;
        const double designMs = frame(design);
        const double timelineMs = timelineFirst ? timelineBefore : frame(timeline);
        timelineFirst = !timelineFirst;
        ++next;
        designTotal += designMs;
        timelineTotal += timelineMs;
        ratios.push_back(designMs / timelineMs);
        state.SetIterationTime(designMs / 1000.0);
    }
    std::sort(ratios.begin(), ratios.end());
    const auto runs = static_cast<double>(state.iterations());
    state.counters["design_ms"] = designTotal / runs;
    state.counters["timeline_ms"] = timelineTotal / runs;
    state.counters["vs_timeline"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_CanvasDesignVsTimeline)->ArgNames({"lamps", "frame", "zoom"})
    ->ArgsProduct({{100'000, 1'000'000, 2'000'000}, {0, 1}, {1, 8}})->Iterations(21)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Anchor of the playback: the bare OpenGL work of one frame of new colours for the same number of
// lamps, in the canvas's context: rewrite a 4-byte colour per lamp in place and draw the lamps as
// round points from a static position buffer. Figure: ms per frame; playback / anchor is the ratio.
void BM_BareColorFrame(benchmark::State& state)
{
    Bench& b = bench();
    b.show(100'000, true);
    b.current();
    const auto count = static_cast<std::size_t>(project(state.range(0)).graphPointCount());
    std::vector<LampPosition> positions(count);
    const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count))));
    for (std::size_t i = 0; i < count; ++i)
        positions[i] = LampPosition{2.0f * static_cast<float>(i % side), 2.0f * static_cast<float>(i / side), 0.5f};
    const std::vector<LampColor> colors[2] = {std::vector<LampColor>(count, LampColor{255, 0, 0, 255}),
                                              std::vector<LampColor>(count, LampColor{0, 0, 255, 255})};
    QMatrix4x4 worldToClip;
    worldToClip.ortho(0.0f, 2.0f * static_cast<float>(side), 2.0f * static_cast<float>(side), 0.0f, -1.0f, 1.0f);
    bench::BareLampDraw bare(positions);
    std::size_t next = 0;
    for (auto _ : state) {
        bare.draw(colors[next++ % 2], worldToClip, 1.0f);
        bare.finish();
    }
}
BENCHMARK(BM_BareColorFrame)->ArgName("lamps")->Arg(100'000)->Arg(1'000'000)->Arg(2'000'000)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace orvane

int main(int argc, char** argv)
{
    orvane::restartWithHugePages(argv); // as the program runs, anchors alike
    QSurfaceFormat format = orvane::canvasSurfaceFormat();
    if (qEnvironmentVariableIsSet("ORVANE_BENCH_SAMPLES"))
        format.setSamples(qEnvironmentVariableIntValue("ORVANE_BENCH_SAMPLES"));
    QSurfaceFormat::setDefaultFormat(format);
    orvane::useImmediateWindowUpdates();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    orvane::benchInstance.reset();
    orvane::secondBenchInstance.reset();
    return 0;
}
