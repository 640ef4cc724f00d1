#pragma once

#include "model/Color.h"
#include "tools/DxfImport.h"
#include "tools/DxfLampReader.h"
#include "tools/DxfSpatialIndex.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane {

// Lamp mode: every CIRCLE is a lamp; each C<n>-P<m> label's wiring, followed along LINE and
// LWPOLYLINE segments, makes one line of lamps. Refusals and memory exhaustion come back
// in `error`; reading only flipY and maxPoints of the options.
DxfImportResult importLampDxf(std::string_view text, const DxfImportOptions& options);

// Traces every label of the drawing into result.lines. Writes the circles' owner and
// contested marks and appends the polyline segments to drawing.lines. Throws
// detail::ImportError. `crowded` is the spatial index's setting (kCrowdedNodeItems); the result
// does not depend on it.
void traceDxfPortWiring(LampDxfDrawing& drawing, const DxfImportOptions& options, DxfImportResult& result,
                        std::size_t crowded = kCrowdedNodeItems);

// The segments reached from a point through ends within 0.1 of each other, in the order
// first reached (depth first, earliest candidate first).
std::vector<std::uint64_t> traceLabelSegments(double x, double y, const LampSpatialIndex& index,
                                              const std::vector<LampSegment>& segments, TraversalBudget& budget);

// The median spacing (upper median) of distinct values more than 0.001 apart; 1.0 when none.
double gridStep(std::vector<float> values);
// 1-based grid position of value; throws detail::ImportError beyond the int32 range.
std::int32_t gridIndex(double value, double minimum, double step);

// A lamp colour from a circle's colour index (group 62), as the legacy palette had it.
Color lampColorForAci(std::int32_t aci);

} // namespace orvane
