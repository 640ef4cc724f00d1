#pragma once

#include "model/ProjectDocument.h"

namespace orvane::bench {

// One line of `lamps` lamps on the default layer, 1000 to a row, with LampIds first + 1, first + 2, ...
inline LightGraph gridLine(std::size_t lamps, std::size_t first = 0)
{
    LightGraph line;
    line.id = 1;
    line.layerId = kDefaultLampLayerId;
    std::vector<LightPoint> points(lamps);
    for (std::size_t i = 0; i < lamps; ++i) {
        LightPoint& p = points[i];
        p.id = p.lampId = first + i + 1;
        p.x = static_cast<double>((first + i) % 1000);
        p.y = static_cast<double>((first + i) / 1000);
    }
    line.points = std::move(points);
    return line;
}

} // namespace orvane::bench
