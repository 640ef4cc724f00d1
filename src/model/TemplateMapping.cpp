/*
 * Checks a mapping's kind, picture size and cells, stopping at the first value out of range. The
 * limits on sides and cell count come from the project's limits.
 */
#include "model/TemplateMapping.h"

#include "model/ProjectLimits.h"

#include <cmath>

namespace orvane {

namespace {

bool inPixelRange(double v, std::int32_t size) { return std::isfinite(v) && v >= 0.0 && v < size; }

} // namespace

bool TemplateMapping::isValid() const
{
    if (kind != WholeCells && kind != Continuous)
        return false;
    if (columns < 1 || columns > kMaxTemplateMappingSide || rows < 1 || rows > kMaxTemplateMappingSide)
        return false;
    if (cells.empty() || cells.size() > kMaxTemplateMappingCells)
        return false;
    for (const TemplateMappingCell& cell : cells) {
        if (cell.lampId == 0 || !std::isfinite(cell.x) || !std::isfinite(cell.y))
            return false;
        if (!inPixelRange(cell.column, columns) || !inPixelRange(cell.row, rows))
            return false;
        // With 8 columns, column 7.5 passes as Continuous but not as WholeCells; 8.0 fails for
        // both, since the range ends below the size.
        if (kind == WholeCells && (cell.column != std::floor(cell.column) || cell.row != std::floor(cell.row)))
            return false;
    }
    return true;
}

} // namespace orvane
