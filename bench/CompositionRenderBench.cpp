// Composition rendering at the editor's 960-pixel preview size and at the full 2048 x 1024 canvas
// with 1, 8 and 32 mixed layers (solid, rectangle, ellipse, text, picture; turned, half
// transparent, keyed), beside a bare QPainter::fillRect of the same picture size; and capture of
// the 8-layer composition into lamp frames at 100k and 1M lamps, beside the bare per-frame raster
// work of a capture (fill plus conversion to RGBA8888). Figure: frames/s (counter "fps").
// Text needs the graphical application; the shared offscreen main makes one:
//   build/bin/orvane_bench_animation --benchmark_filter=Composition

#include "animation/AnimationCapture.h"
#include "animation/CompositionRenderer.h"
#include "generation/GeneratedFrames.h"
#include "model/AnimationModel.h"
#include "model/ProjectDocument.h"

#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace orvane {
namespace {

void reportFps(benchmark::State& state, std::int64_t framesPerIteration = 1)
{
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations() * framesPerIteration),
                                               benchmark::Counter::kIsRate);
}

// `lamps` lamps on one line, in a grid whose bounds are twice as wide as high: a 2048 x 1024 canvas.
ProjectDocument lampGrid(std::int64_t lamps)
{
    const auto columns = static_cast<std::int64_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(lamps))));
    const std::int64_t rows = (lamps + columns - 1) / columns;
    LightGraph line;
    line.id = 1;
    line.layerId = kDefaultLampLayerId;
    std::vector<LightPoint> points(static_cast<std::size_t>(lamps));
    for (std::int64_t i = 0; i < lamps; ++i) {
        LightPoint& point = points[static_cast<std::size_t>(i)];
        point.id = point.lampId = static_cast<std::uint64_t>(i + 1);
        point.radius = 0.1;
        point.x = 1000.0 * static_cast<double>(i % columns) / static_cast<double>(columns - 1);
        point.y = 500.0 * static_cast<double>(i / columns) / static_cast<double>(std::max<std::int64_t>(rows - 1, 1));
    }
    line.points = std::move(points);
    ProjectDocument document;
    document.editableGraphs().push_back(std::move(line));
    return document;
}

// A picture of the kind users place: 1024 x 768 with a gradient, written once per process.
const QString& picturePath()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        QImage image(1024, 768, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, 1024, 768);
        gradient.setColorAt(0, Qt::darkBlue);
        gradient.setColorAt(1, Qt::yellow);
        painter.fillRect(image.rect(), gradient);
        painter.end();
        const QString file = dir.filePath("picture.png");
        image.save(file, "PNG");
        return file;
    }();
    return path;
}

// `count` layers cycling through five kinds, spread over the canvas, each moving along a key.
void addMixedComposition(ProjectDocument& document, int count)
{
    AnimationAuthoring& authoring = document.editableAnimationAuthoring();
    AnimationMediaAsset picture;
    picture.id = "picture";
    picture.name = "picture";
    picture.path = picturePath().toStdString();
    picture.kind = AnimationLayerKind::Image;
    picture.width = 1024;
    picture.height = 768;
    authoring.assets = {picture};

    AnimationComposition composition;
    composition.id = "c";
    composition.name = "c";
    composition.durationUs = 60'000'000;
    composition.fps = 25;
    static constexpr AnimationLayerKind kKinds[] = {AnimationLayerKind::Solid, AnimationLayerKind::Ellipse,
                                                    AnimationLayerKind::Text, AnimationLayerKind::Image,
                                                    AnimationLayerKind::Rectangle};
    for (int i = 0; i < count; ++i) {
        AnimationLayer layer;
        layer.id = "layer" + std::to_string(i);
        layer.name = layer.id;
        layer.kind = kKinds[i % 5];
        layer.durationUs = composition.durationUs;
        if (layer.kind == AnimationLayerKind::Image)
            layer.assetId = "picture";
        if (i == 0) { // a full-canvas background
            layer.kind = AnimationLayerKind::Solid;
            layer.x.value = 1024;
            layer.y.value = 512;
            layer.width.value = 2048;
            layer.height.value = 1024;
        } else {
            layer.x.keys = {{0, 100.0 + 60 * i, 0}, {60'000'000, 1900.0 - 40 * i, 1}};
            layer.y.value = 100 + (i * 97) % 800;
            layer.width.value = 400 + 20 * (i % 7);
            layer.height.value = 300;
            layer.rotation.value = 15.0 * (i % 4);
            layer.opacity.value = 0.6;
        }
        layer.rgba = (0x20406080u + static_cast<std::uint32_t>(i) * 0x1F3D5B00u) | 0xFFu;
        composition.layers.push_back(std::move(layer));
    }
    authoring.compositions = {std::move(composition)};
}

void BM_CompositionRender(benchmark::State& state)
{
    const int layers = static_cast<int>(state.range(0));
    const int maxPreviewSize = static_cast<int>(state.range(1));
    // Two lamps in opposite corners are enough to span the 2048 x 1024 canvas.
    ProjectDocument document = lampGrid(2);
    document.editableGraph(0).points.editable(1).y = 500.0;
    addMixedComposition(document, layers);
    GenerationControl control;
    const auto renderer = openCompositionRenderer(document, "c", maxPreviewSize);
    std::int64_t timeUs = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(renderCompositionFrame(*renderer, timeUs, control));
        timeUs = (timeUs + 40'000) % 60'000'000;
    }
    state.SetLabel(std::to_string(renderer->outputSize().width()) + "x" + std::to_string(renderer->outputSize().height()));
    reportFps(state);
}
BENCHMARK(BM_CompositionRender)
    ->ArgNames({"layers", "maxSide"})
    ->ArgsProduct({{1, 8, 32}, {960, 0}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: one opaque fill of a picture of the same size, the least a frame can cost.
void BM_CompositionRenderAnchorFillRect(benchmark::State& state)
{
    const QSize size = state.range(0) == 960 ? QSize(960, 480) : QSize(2048, 1024);
    for (auto _ : state) {
        QImage picture(size, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&picture);
        painter.fillRect(picture.rect(), Qt::black);
        painter.end();
        benchmark::DoNotOptimize(picture);
    }
    reportFps(state);
}
BENCHMARK(BM_CompositionRenderAnchorFillRect)->ArgName("maxSide")->Arg(960)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::int64_t kCaptureFrames = 10;

const ProjectDocument& captureProject(std::int64_t lamps)
{
    static std::map<std::int64_t, std::unique_ptr<ProjectDocument>> made;
    auto& slot = made[lamps];
    if (!slot) {
        slot = std::make_unique<ProjectDocument>(lampGrid(lamps));
        addMixedComposition(*slot, 8);
    }
    return *slot;
}

void BM_CompositionCapture(benchmark::State& state)
{
    const ProjectDocument& document = captureProject(state.range(0));
    for (auto _ : state) {
        GenerationControl control;
        const GeneratedFrames result =
            captureAnimationFrames(document, "c", 0, kCaptureFrames * 40'000, control);
        if (!result.error.isEmpty()) {
            state.SkipWithError(result.error.toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(result.frames.data());
    }
    reportFps(state, kCaptureFrames);
}
BENCHMARK(BM_CompositionCapture)->ArgName("lamps")->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor of a captured frame: fill the full canvas and convert it for sampling.
void BM_CompositionCaptureAnchorFillAndConvert(benchmark::State& state)
{
    for (auto _ : state) {
        QImage picture(2048, 1024, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&picture);
        painter.fillRect(picture.rect(), Qt::black);
        painter.end();
        benchmark::DoNotOptimize(picture.convertToFormat(QImage::Format_RGBA8888));
    }
    reportFps(state);
}
BENCHMARK(BM_CompositionCaptureAnchorFillAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace orvane
