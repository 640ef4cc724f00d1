#pragma once

#include "model/ProjectDocument.h"

#include <QMatrix4x4>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace orvane {

// The canvas view transform: screen = world * zoom + pan. Screen units are logical pixels with
// the origin at the top left; world units are the project's, y growing downwards.
class CanvasView {
public:
    static constexpr double kMinZoom = 0.02;
    static constexpr double kMaxZoom = 500.0;
    static constexpr double kWheelBase = 1.0015;
    static constexpr double kFitMargin = 128.0;

    double zoom = 1.0;
    QPointF pan{40.0, 40.0};

    QPointF toWorld(QPointF screen) const { return (screen - pan) / zoom; }
    QPointF toScreen(QPointF world) const { return world * zoom + pan; }

    // Zooms by 1.0015^angleDelta about `screen`, keeping the world point under it in place.
    void zoomAt(QPointF screen, double angleDelta);
    // "X: 12.50  Y: -3.00  Zoom: 250.0%" for the world point under `screen`.
    QString statusText(QPointF screen) const;
    // Six screen pixels in world units, never below a quarter unit.
    double hitRadius() const;
    // Frames the bounds in a view of the given size; without bounds goes back to zoom 1 at (40, 40).
    void fit(const std::optional<LampBounds>& bounds, QSizeF viewSize);
    // Centres `world` when it lies within 20 pixels of an edge of the view or outside it.
    void reveal(QPointF world, QSizeF viewSize);
    QMatrix4x4 worldToClip(QSizeF viewSize) const;
};

// What fitting the view takes into account: lamps (without the lines of hidden layers in design
// view) and visible reference images (in timeline view only when images are shown there).
std::optional<LampBounds> canvasContentBounds(const ProjectDocument& document, bool timelineView);

// Corners of a reference layer's placed image, rotated about its centre:
// top-left, top-right, bottom-right, bottom-left.
std::array<QPointF, 4> referenceImageCorners(const DesignLayer& layer);

// Grid dots covering the view, row by row from the top; empty when the spacing is unusable or
// the dots would lie closer than 8 pixels.
std::vector<QPointF> dotGridPositions(const CanvasView& view, QSizeF viewSize, double spacing,
                                      std::size_t limit = 40000);

// The nearest multiple of the grid spacing in each coordinate when snapping is on.
QPointF snapToDocumentGrid(QPointF world, const ProjectDocument& document);

} // namespace orvane
