#pragma once

// The model headers come before any Qt header: Qt's keyword macros (slots) would break them.
#include "model/LightGraph.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"

#include <QPointF>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

enum class PointArrayKind : std::int32_t { Rectangular = 0, Path = 1, Circular = 2 };


// Settings of one array, as the point array dialog fills them.
struct PointArrayParameters {
    PointArrayKind kind = PointArrayKind::Rectangular;
    double originX = 0.0; // base point: the point of the selection each copy carries to its place
    double originY = 0.0;
    double centerX = 0.0; // circular: centre of rotation
    double centerY = 0.0;
    std::int32_t rows = 1;    // rectangular; the selection sits at row 0, column 0
    std::int32_t columns = 1;
    std::int32_t copies = 2; // circular, and path when dividing; the selection's own place included
    double columnSpacing = 0.0;
    double rowSpacing = 0.0;
    double angle = 0.0;       // rectangular: turn of the whole grid, degrees
    double fillAngle = 360.0; // circular: spread of the copies, degrees
    bool rotateCopies = false;
    std::vector<QPointF> pathNodes;
    bool closedPath = false;
    std::int32_t pathMode = 0; // 0 divides the path into `copies` places; else fixed distance
    double pathSpacing = 0.0;
};

// One place of an array; rotation in degrees.
struct ArrayPlacement {
    double x = 0.0;
    double y = 0.0;
    double rotation = 0.0;
};

// Refuse values that are not finite or beyond 1e9 in magnitude.
void requireArrayScalar(double value);
void requireArrayValue(QPointF point);
// The number of places, truncated, when it lies in 1..300001.
std::uint64_t checkArrayCount(double count);

// The places of an array, starting with the selection's own place. Throws std::invalid_argument
// with the user-facing text; the dialog's preview calls it as well.
std::vector<ArrayPlacement> computeArrayPlacements(const PointArrayParameters& parameters);

// Carries p, a point of the selection relative to `origin`, to `placement`.
QPointF transformArrayPoint(QPointF point, QPointF origin, const ArrayPlacement& placement);
// The same for every anchor and handle of a curve; node kinds are kept.
void transformArrayBezier(std::vector<BezierNode>& nodes, QPointF origin, const ArrayPlacement& placement);

// Edit body for ProjectSession::editDocument: repeats the lines that hold the selected lamps at
// every place after the first, as lines added after the project's own. New lamps get fresh
// identities, no port labels or routes, and in every frame the colour of the lamp they copy. A
// path array also moves the selection onto the start of the path. No text on success, else the
// failure's text.
std::optional<std::string> createLampArray(ProjectDocument& document, const std::vector<std::uint64_t>& selectedLampIds,
                                           const PointArrayParameters& parameters);

} // namespace orvane
