#pragma once

// Curve helpers shared by drawing, curve editing, arrays and the canvas. The BezierPath record
// and its member operations are declared in model/LightGraph.h.

#include "model/LightGraph.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"

#include <QPointF>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {


// Distance from p to the segment a-b (to a when the segment is degenerate).
double distanceToSegment(QPointF p, QPointF a, QPointF b);

// Appends the end points of the pieces of one cubic segment to `output`, subdividing until every
// piece lies within `tolerance`. Start with budget = tolerance and depth = 0.
void flattenCubicSegment(QPointF p0, QPointF p1, QPointF p2, QPointF p3, double tolerance,
                         std::vector<QPointF>& output, double budget, int depth);

// Lamp centres along a polyline: `fixedLampCount` lamps spread evenly by arc length, or with
// fixedLampCount 0 as many as fit with neighbours exactly `pitch` apart in straight line.
std::vector<QPointF> layoutLampsAlongPath(const std::vector<QPointF>& polyline, double pitch, bool closed,
                                          std::uint64_t fixedLampCount);

// Gives the curve line `lineId` the path `path` and lays its lamps out again; kept lamps keep
// their identity, wiring and frame colours. Throws with the user-facing text.
void editCurve(ProjectDocument& document, std::int32_t lineId, bool lockCount, BezierPath path);
// Edit body for ProjectSession::editDocument: no text on success, else the failure's text.
std::optional<std::string> tryEditCurve(ProjectDocument& document, std::int32_t lineId, bool lockCount,
                                        const BezierPath& path);

} // namespace orvane
