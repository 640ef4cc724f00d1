#pragma once

#include "model/ProjectLimits.h"
#include "tools/DxfImport.h"
#include "tools/DxfTokenizer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

using LampDxfPair = DxfPair;

struct LampSegment {
    double x1 = 0.0; // first end: LINE groups 10/20, or the earlier polyline vertex
    double y1 = 0.0;
    double x2 = 0.0; // second end: LINE groups 11/21, or the later vertex
    double y2 = 0.0;
};

struct LampCircle {
    double x = 0.0;
    double y = 0.0;
    double radius = 0.0;
    std::int32_t aci = -1;   // last group 62, -1 when none
    std::int32_t owner = -1; // id of the port line that took this circle as a lamp
    bool contested = false;  // reached from more than one port
};

struct PortLabel {
    double x = 0.0; // insertion point
    double y = 0.0;
    std::int32_t controller = 0; // >= 1
    std::int32_t port = 0;       // >= 1
    std::string text;            // trimmed
};

struct LampDxfDrawing {
    std::vector<LampSegment> lines; // one per LINE, in file order
    std::vector<LampSegment> polylineSegments;
    std::vector<LampCircle> circles;
    std::vector<PortLabel> labels; // sorted by (controller, port)
};

// Splits the text into group pairs (a leading byte-order mark and trailing blank lines are
// allowed). Throws detail::ImportError.
std::vector<LampDxfPair> readLampDxfPairs(std::string_view text);

// Reads the ENTITIES section into segments, circles and port labels; counts entities and
// appends notes into the result. Throws detail::ImportError.
LampDxfDrawing parseLampDxf(std::span<const LampDxfPair> pairs, DxfImportResult& result);

std::int32_t parseLampInt(std::string_view value, std::uint64_t line);
double parseLampDouble(const LampDxfPair& pair);
// The value of the last pair of the code; every pair of the code must convert.
std::optional<double> findLampNumber(std::span<const LampDxfPair> entity, std::int32_t code);
// A present group within +/-1,000,000.
double requireLampCoordinate(std::span<const LampDxfPair> entity, std::string_view type, std::int32_t code);

} // namespace orvane
