#pragma once

#include "tools/DxfImport.h"
#include "tools/DxfTokenizer.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvane {

struct DxfPoint {
    double x = 0.0;
    double y = 0.0;
};

// A line while its lamps are placed: plain vectors, handed to the line's chunked lists at once.
struct SampledLine {
    std::string_view name; // views the drawing text
    std::vector<LightPoint> points;
    std::vector<GraphEdge> edges;
};

// Geometry sampling of a whole text: every LINE, CIRCLE, LWPOLYLINE and POINT of the
// ENTITIES section becomes one line of evenly spaced lamps. Options are checked by the caller.
DxfImportResult importGeometryDxf(std::string_view text, const DxfImportOptions& options);

// One sampler per entity type. Each takes the entity's pairs (after its type pair) and
// either appends one line with the given id, or one skip note, or sets result.error.
// `labelBytes`, when given, is the running total of lamp label bytes of the import.
void sampleDxfLine(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                   std::int32_t id, std::uint64_t* labelBytes = nullptr);
void sampleDxfCircle(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                     std::int32_t id, std::uint64_t* labelBytes = nullptr);
void sampleDxfPolyline(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                       std::int32_t id, std::uint64_t* labelBytes = nullptr);
void sampleDxfPoint(std::span<const DxfPair> pairs, const DxfImportOptions& options, DxfImportResult& result,
                    std::int32_t id, std::uint64_t* labelBytes = nullptr);

// Places lamps from a to b at a pitch of at most options.spacing: both ends and the evenly
// spaced lamps between them, each joined to the line's previous lamp.
void appendSampledSegment(SampledLine& line, DxfPoint a, DxfPoint b, const DxfImportOptions& options,
                          bool includeStart, bool includeEnd);

} // namespace orvane
