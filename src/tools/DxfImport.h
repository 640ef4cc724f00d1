#pragma once

#include "model/LightGraph.h"
#include "model/ProjectLimits.h"

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

enum class DxfImportMode : std::int32_t {
    Lamps = 0,            // every CIRCLE is a lamp, wired from C<n>-P<m> port labels
    GeometrySampling = 1, // lamps placed along LINE, CIRCLE, LWPOLYLINE and POINT
};

struct DxfImportOptions {
    double spacing = 1.0;     // geometry sampling: largest pitch between neighbouring lamps
    double pointRadius = 0.5; // geometry sampling: radius of every sampled lamp
    bool flipY = true;
    std::uint64_t maxPoints = kDxfMaxPointBudget; // most lamps the import may create
    DxfImportMode mode = DxfImportMode::Lamps;
};

struct DxfImportResult {
    std::vector<LightGraph> lines;  // empty whenever error is set
    std::vector<std::string> notes; // English warnings, UTF-8
    std::string error;              // empty on success; English failure text otherwise
    std::uint64_t entityCount = 0;  // entities met in ENTITIES, supported or not
    std::uint64_t importedCount = 0; // geometry: entities that became a line; lamps: lamps placed
    std::uint64_t skippedCount = 0;
    std::uint64_t pointCount = 0; // lamps placed in all lines
};

// Reads an ASCII DXF drawing (at most 128 MiB) and imports it. Every refusal, including
// memory exhaustion, comes back in `error`; bad input never throws.
DxfImportResult importDxfFile(const QString& path, DxfImportOptions options);

// The same on bytes already in memory (the whole file).
DxfImportResult importDxfEntities(std::string_view text, const DxfImportOptions& options);

} // namespace orvane
