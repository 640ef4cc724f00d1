// Redrawing the animation canvas's lamp reference for one view change (zoom or pan) at 100k and
// 1M lamps, into a 1920 x 1080 picture as the canvas widget does.
// Figure: ms per view change (Time, real time). Goal: <= 50 ms at 100k, <= 200 ms at 1M.
// Anchor: BM_AnimationOverlayPainter, the same lamps drawn by one painter call each.

#include "animation/AnimationCanvasMapping.h"
#include "animation/AnimationLampOverlay.h"
#include "BenchProjects.h"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>

namespace orvane {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Scene {
    AnimationCanvasMapping mapping;
    AnimationLampOverlay overlay;
};

// Lamps 1000 to a row at pitch 1, radius 0.4, in lines of 4096: the whole project is on screen at
// the canvas's fitted view.
const Scene& scene(std::int64_t lamps)
{
    static std::map<std::int64_t, std::unique_ptr<Scene>> cache;
    auto& slot = cache[lamps];
    if (slot)
        return *slot;
    ProjectDocument document;
    GraphList& lines = document.editableGraphs();
    for (std::int64_t first = 0; first < lamps; first += 4096) {
        LightGraph line = bench::gridLine(static_cast<std::size_t>(std::min<std::int64_t>(4096, lamps - first)),
                                          static_cast<std::size_t>(first));
        line.id = static_cast<std::int32_t>(lines.size() + 1);
        lines.push_back(std::move(line));
    }
    slot = std::make_unique<Scene>();
    slot->mapping = buildAnimationCanvasMapping(document);
    slot->overlay.rebuild(document, slot->mapping);
    return *slot;
}

// The canvas view at one of a few zoom and pan steps around the fitted view (zoom 1 to 1.6).
QTransform view(const AnimationCanvasMapping& mapping, std::int64_t step)
{
    const double canvasWidth = mapping.canvasSize.width();
    const double canvasHeight = mapping.canvasSize.height();
    const double fit = std::min((kHeight - 32) / canvasHeight, (kWidth - 32) / canvasWidth);
    const double zoom = 1.0 + 0.1 * static_cast<double>(step % 7);
    QTransform transform;
    transform.translate(kWidth / 2.0 + static_cast<double>(step % 5) * 3.0, kHeight / 2.0);
    transform.scale(fit * zoom, fit * zoom);
    transform.translate(-canvasWidth / 2.0, -canvasHeight / 2.0);
    return transform;
}

template <typename Draw>
void runViews(benchmark::State& state, Draw&& draw)
{
    const Scene& s = scene(state.range(0));
    std::int64_t step = 0;
    for (auto _ : state) {
        const QTransform transform = view(s.mapping, ++step);
        const QRectF clip = transform.mapRect(QRectF(QPointF(0, 0), QSizeF(s.mapping.canvasSize)));
        QImage picture = draw(s.overlay, transform, clip);
        benchmark::DoNotOptimize(picture.constBits());
    }
    state.counters["lamps"] = static_cast<double>(s.overlay.size());
}

void BM_AnimationOverlay(benchmark::State& state)
{
    runViews(state, [](const AnimationLampOverlay& overlay, const QTransform& transform, const QRectF& clip) {
        return overlay.render(QSize(kWidth, kHeight), 1.0, transform, clip, AnimationLampOverlay::Outlines, 0.35);
    });
}

void BM_AnimationOverlayPainter(benchmark::State& state)
{
    runViews(state, [](const AnimationLampOverlay& overlay, const QTransform& transform, const QRectF& clip) {
        QImage picture(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        overlay.paint(painter, transform, clip, AnimationLampOverlay::Outlines, 0.35);
        painter.end();
        return picture;
    });
}

BENCHMARK(BM_AnimationOverlay)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnimationOverlayPainter)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace orvane
