/*
 * Works out what a controller can carry from its stored model values and its own port limits, and
 * checks that those limits fit the ports. The total builds on the single-port answer.
 */
#include "model/ControllerRecord.h"

#include "model/ProjectLimits.h"

#include <algorithm>

namespace orvane {

std::int64_t ControllerRecord::portCapacity(std::int32_t port) const
{
    if (port < 0 || port >= portCount)
        return 0;
    // The size test guards the lookup, since the list may be empty. With limits {0, 300} and a
    // default of 1024, port 0 holds 1024 and port 1 holds 300.
    if (static_cast<std::size_t>(port) < portLampLimits.size()
        && portLampLimits[static_cast<std::size_t>(port)] >= 1)
        return portLampLimits[static_cast<std::size_t>(port)];
    return maxPixelsPerPort;
}

std::int64_t ControllerRecord::totalCapacity() const
{
    if (maxPixelsTotal > 0)
        return maxPixelsTotal;
    // Reached only without a stated total: 4 ports of 1024 give 4096, summed in 64 bits.
    std::int64_t total = 0;
    for (std::int32_t port = 0; port < portCount; ++port)
        total += portCapacity(port);
    return total;
}

bool ControllerRecord::hasValidPortLampLimits() const
{
    if (portLampLimits.empty())
        return true;
    // A negative portCount counts as 0, so the cast cannot make a huge size of it.
    if (portLampLimits.size() != static_cast<std::size_t>(std::max(portCount, 0)))
        return false;
    for (std::int32_t limit : portLampLimits)
        if (limit < 0 || limit > kMaxLampsPerPort)
            return false;
    return true;
}

std::uint64_t ControllerRecord::wiredLampCount() const
{
    std::uint64_t wired = 0;
    for (const auto& route : portRoutes)
        wired += route.size();
    return wired;
}

bool ControllerRecord::sameModelAs(const ControllerRecord& other) const
{
    return modelId == other.modelId && profileId == other.profileId && portCount == other.portCount
           && maxPixelsPerPort == other.maxPixelsPerPort && maxPixelsTotal == other.maxPixelsTotal
           && controllerCode == other.controllerCode && chipCode == other.chipCode
           && timingClass == other.timingClass;
}

} // namespace orvane
