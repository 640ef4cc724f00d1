#pragma once

#include "model/LightGraph.h"
#include "model/ProjectLimits.h"

#include <QPointF>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class ProjectDocument;


// A lamp drawing request: what the workbench's lamp tool fills in.
struct LampShapeSpec {
    enum Kind : std::int32_t { Single = 0, Line = 1, Circle = 2, Matrix = 3, Path = 4, Bezier = 5 };
    enum WiringMode : std::int32_t { SerpentineRows = 0, SerpentineColumns = 1, RowsOneWay = 2, ColumnsOneWay = 3 };
    enum StartCorner : std::int32_t { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };

    std::int32_t kind = Single;
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    double circleRadius = 0.0;
    double lampRadius = 0.5;
    double spacing = 0.0;    // gap between neighbouring lamp edges
    double rowSpacing = 0.0; // gap between neighbouring matrix rows
    std::int32_t count = 1;
    std::int32_t rows = 1;
    std::int32_t columns = 1;
    bool serpentine = false;
    bool autoWire = false;
    bool lockCount = false;
    bool twoCorners = false;
    std::optional<bool> mirrorX;
    std::optional<bool> mirrorY;
    std::optional<std::int32_t> wiringMode;
    std::int32_t startCorner = TopLeft;
    std::vector<QPointF> nodes;
    std::optional<BezierPath> bezier;

    double pitch() const { return 2.0 * lampRadius + spacing; }
    double rowPitch() const { return 2.0 * lampRadius + rowSpacing; }
};

// Checks a request and fills in what the geometry derives (counts, matrix size, far corner).
LampShapeSpec normalizeLampShape(LampShapeSpec shape);
// Lamp positions of a request, in wiring order.
std::vector<QPointF> buildPathLamps(const LampShapeSpec& shape);
// Adds the request's lamps as one new line on the active lamp layer.
void addDrawnLamps(ProjectDocument& document, std::int32_t controllerIndex, std::int32_t portIndex,
                   const LampShapeSpec& shape);
std::optional<std::string> tryAddDrawnLamps(ProjectDocument& document, std::int32_t controllerIndex,
                                            std::int32_t portIndex, const LampShapeSpec& shape);

} // namespace orvane
