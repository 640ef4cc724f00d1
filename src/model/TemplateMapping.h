#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

struct TemplateMappingCell {
    std::uint64_t lampId = 0;
    double x = 0.0;      // design position when the mapping was made
    double y = 0.0;
    double column = 0.0; // pixel coordinates in the picture
    double row = 0.0;

    friend bool operator==(const TemplateMappingCell&, const TemplateMappingCell&) = default;
};

// Ties a reference picture's pixel frame to the lamps.
struct TemplateMapping {
    enum Kind : std::int32_t { WholeCells = 1, Continuous = 2 };

    std::int32_t kind = Continuous;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    std::vector<TemplateMappingCell> cells; // in lamp order

    // Whether the mapping's values are in range (the check a sampling profile applies).
    bool isValid() const;

    friend bool operator==(const TemplateMapping&, const TemplateMapping&) = default;
};

} // namespace orvane
