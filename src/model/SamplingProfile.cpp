/*
 * Decides whether sampling numbers are usable: finite, within the placement limit, with a positive
 * size and a grid step of at least 1e-6.
 */
#include "model/SamplingProfile.h"

#include "model/ProjectLimits.h"
#include "model/TemplateMapping.h"

#include <cmath>

namespace orvane {

bool isPositiveFinite(double value)
{
    return std::isfinite(value) && value > 0.0;
}

bool SamplingProfile::isValid() const
{
    for (double v : {left, top, width, height, gridOriginX, gridOriginY, gridStep})
        if (!std::isfinite(v) || std::fabs(v) > kMaxPlacement)
            return false;
    if (!(width > 0.0) || !(height > 0.0) || !(gridStep >= 1e-6))
        return false;
    // Having no mapping is valid.
    return !templateMapping || templateMapping->isValid();
}

} // namespace orvane
