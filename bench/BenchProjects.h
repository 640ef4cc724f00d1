#pragma once

#include "model/ProjectDocument.h"

namespace orvane::bench {

// One line of `lamps` lamps on the default layer, 1000 to a row, with LampIds 1, 2, ...
inline LightGraph gridLine(std::size_t lamps)
{
    LightGraph line;
    line.id = 1;
    line.layerId = kDefaultLampLayerId;
    line.points.resize(lamps);
    for (std::size_t i = 0; i < lamps; ++i) {
        LightPoint& p = line.points.editable(i);
        p.id = p.lampId = i + 1;
        p.x = static_cast<double>(i % 1000);
        p.y = static_cast<double>(i / 1000);
    }
    return line;
}

} // namespace orvane::bench
