#include "model/ControllerRecord.h"

namespace orvane {

std::int64_t ControllerRecord::portCapacity(std::int32_t port) const
{
    if (port >= 0 && static_cast<std::size_t>(port) < portLampLimits.size()
        && portLampLimits[static_cast<std::size_t>(port)] >= 1)
        return portLampLimits[static_cast<std::size_t>(port)];
    return maxPixelsPerPort;
}

std::int64_t ControllerRecord::totalCapacity() const
{
    if (maxPixelsTotal > 0)
        return maxPixelsTotal;
    std::int64_t total = 0;
    for (std::int32_t port = 0; port < portCount; ++port)
        total += portCapacity(port);
    return total;
}

} // namespace orvane
