/*
 * Works out how the canvas maps world to screen and what it shows there. The member functions read
 * or replace the shared `zoom` and `pan`; `toScreen`, `toWorld` and `worldToClip` express the same
 * mapping, so they have to change together. `canvasContentBounds` gathers the box that `fit`
 * frames, and its empty result sends `fit` to the default view. The free functions work in world
 * units and leave their inputs unchanged.
 */
#include "shell/CanvasView.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvane {

void CanvasView::zoomAt(QPointF screen, double angleDelta)
{
    // A delta of 120 gives a factor of about 1.2 and -120 its inverse, so turning back and forth
    // cancels out unless a limit is hit.
    const double factor = std::pow(kWheelBase, angleDelta);
    double newZoom = zoom * factor;
    // A huge delta can overflow the power to infinity; the direction of the turn then picks the
    // limit.
    if (!std::isfinite(newZoom))
        newZoom = factor > 1.0 ? kMaxZoom : kMinZoom;
    newZoom = std::clamp(newZoom, kMinZoom, kMaxZoom);
    // Needs the old `zoom` and the clamped new one, so it has to stay between the two. With pan
    // 40, zoom 1 and screen 100 the world point is 60; zooming to 2 gives pan 100 - 60 * 2 = -20,
    // and 60 * 2 - 20 is 100 again.
    pan = screen - (screen - pan) / zoom * newZoom;
    zoom = newZoom;
}

QString CanvasView::statusText(QPointF screen) const
{
    const QPointF world = toWorld(screen);
    return QCoreApplication::translate("orvane::LightCanvasWidget", "X: %1  Y: %2  Zoom: %3%")
        .arg(world.x(), 0, 'f', 2)
        .arg(world.y(), 0, 'f', 2)
        .arg(zoom * 100.0, 0, 'f', 1);
}

double CanvasView::hitRadius() const
{
    return std::max(0.25, 6.0 / zoom);
}

void CanvasView::fit(const std::optional<LampBounds>& bounds, QSizeF viewSize)
{
    if (!bounds) {
        zoom = 1.0;
        pan = QPointF(40.0, 40.0);
        return;
    }
    const double boundsWidth = bounds->maxX - bounds->minX;
    const double boundsHeight = bounds->maxY - bounds->minY;
    // Half of `kFitMargin` stays free on each side of the tighter axis: a view 1128 wide and
    // bounds 500 wide give zoom 2 and 64 pixels left and right. The floors of 1 cover a single
    // point and a view smaller than the margin.
    const double zx = std::max(viewSize.width() - kFitMargin, 1.0) / std::max(boundsWidth, 1.0);
    const double zy = std::max(viewSize.height() - kFitMargin, 1.0) / std::max(boundsHeight, 1.0);
    double fitted = std::min(zx, zy);
    // `std::clamp` would let a NaN through.
    if (std::isnan(fitted))
        fitted = kMinZoom;
    zoom = std::clamp(fitted, kMinZoom, kMaxZoom);
    pan = QPointF(viewSize.width() / 2.0 - (bounds->minX + bounds->maxX) / 2.0 * zoom,
                  viewSize.height() / 2.0 - (bounds->minY + bounds->maxY) / 2.0 * zoom);
}

void CanvasView::reveal(QPointF world, QSizeF viewSize)
{
    const QPointF s = toScreen(world);
    constexpr double margin = 20.0;
    if (s.x() < margin || s.y() < margin || s.x() > viewSize.width() - margin ||
        s.y() > viewSize.height() - margin)
        pan = QPointF(viewSize.width() / 2.0 - zoom * world.x(), viewSize.height() / 2.0 - zoom * world.y());
}

QMatrix4x4 CanvasView::worldToClip(QSizeF viewSize) const
{
    QMatrix4x4 matrix;
    // Each call multiplies on the right, so a vertex is scaled first, then panned, then projected.
    // Passing the height as the bottom makes y grow downwards.
    matrix.ortho(0.0f, static_cast<float>(viewSize.width()), static_cast<float>(viewSize.height()), 0.0f,
                 -1.0f, 1.0f);
    matrix.translate(static_cast<float>(pan.x()), static_cast<float>(pan.y()));
    matrix.scale(static_cast<float>(zoom));
    return matrix;
}

namespace {

struct BoundsBuilder {
    std::optional<LampBounds> bounds;

    void add(double x, double y)
    {
        if (!bounds) {
            bounds = LampBounds{x, y, x, y};
            return;
        }
        bounds->minX = std::min(bounds->minX, x);
        bounds->minY = std::min(bounds->minY, y);
        bounds->maxX = std::max(bounds->maxX, x);
        bounds->maxY = std::max(bounds->maxY, y);
    }

    void addLamp(const LightPoint& point)
    {
        // A negative radius counts as 0, so such a lamp adds just its centre.
        const double r = std::max(point.radius, 0.0);
        add(point.x - r, point.y - r);
        add(point.x + r, point.y + r);
    }
};

bool lineHiddenInDesign(const ProjectDocument& document, const LightGraph& graph)
{
    // A line whose layer is not found counts as shown.
    const DesignLayer* layer = document.findDesignLayer(graph.layerId);
    return layer && !layer->visible;
}

} // namespace

std::optional<LampBounds> canvasContentBounds(const ProjectDocument& document, bool timelineView)
{
    BoundsBuilder builder;
    for (const LightPoint& point : *document.backgroundPoints)
        builder.addLamp(point);
    for (const LightGraph& graph : *document.graphs) {
        if (!timelineView && lineHiddenInDesign(document, graph))
            continue;
        for (const LightPoint& point : graph.points)
            builder.addLamp(point);
    }
    if (!timelineView || document.layers->showImagesInAnimation) {
        for (const DesignLayer& layer : document.layers->layers) {
            if (layer.kind != DesignLayer::ReferenceImage || !layer.visible)
                continue;
            for (const QPointF& corner : referenceImageCorners(layer))
                builder.add(corner.x(), corner.y());
        }
    }
    return builder.bounds;
}

std::array<QPointF, 4> referenceImageCorners(const DesignLayer& layer)
{
    // `x` and `y` are the top-left corner before rotation, so the centre lies half the scaled size
    // further on.
    const double a = layer.pixelWidth * layer.scale / 2.0;
    const double b = layer.pixelHeight * layer.scale / 2.0;
    const double cx = layer.x + a;
    const double cy = layer.y + b;
    const double theta = layer.rotation * std::numbers::pi / 180.0;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    const auto rotated = [&](double dx, double dy) { return QPointF(cx + dx * c - dy * s, cy + dx * s + dy * c); };
    return {rotated(-a, -b), rotated(a, -b), rotated(a, b), rotated(-a, b)};
}

std::vector<QPointF> dotGridPositions(const CanvasView& view, QSizeF viewSize, double spacing, std::size_t limit)
{
    std::vector<QPointF> dots;
    if (viewSize.width() <= 0.0 || viewSize.height() <= 0.0 || !std::isfinite(spacing) || spacing <= 0.0 ||
        view.zoom * spacing < 8.0)
        return dots;
    // The first multiple of the spacing at or inside the left edge: pan 40, zoom 1 and spacing 25
    // give ceil(-1.6) * 25 = -25, which is pixel 15.
    const double x0 = std::ceil((0.0 - view.pan.x()) / view.zoom / spacing) * spacing;
    const double y0 = std::ceil((0.0 - view.pan.y()) / view.zoom / spacing) * spacing;
    if (!std::isfinite(x0) || !std::isfinite(y0))
        return dots;
    const double xEnd = (viewSize.width() - view.pan.x()) / view.zoom;
    const double yEnd = (viewSize.height() - view.pan.y()) / view.zoom;
    // Positions are first + i * spacing, so long rows do not collect rounding drift.
    for (std::size_t row = 0;; ++row) {
        const double y = y0 + static_cast<double>(row) * spacing;
        if (y > yEnd)
            break;
        for (std::size_t column = 0;; ++column) {
            const double x = x0 + static_cast<double>(column) * spacing;
            if (x > xEnd)
                break;
            // The limit can cut a row short; the rows below it then get no dots.
            if (dots.size() >= limit)
                return dots;
            dots.emplace_back(x, y);
        }
    }
    return dots;
}

QPointF snapToDocumentGrid(QPointF world, const ProjectDocument& document)
{
    const double g = document.gridSpacing;
    if (!document.snapToGrid || !(g > 0.0) || !std::isfinite(g))
        return world;
    return QPointF(std::round(world.x() / g) * g, std::round(world.y() / g) * g);
}

} // namespace orvane
