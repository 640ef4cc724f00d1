#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// One controller of the project, with a snapshot of its catalogue values.
struct ControllerRecord {
    std::string key;
    std::string modelId;
    std::string modelName;
    std::string profileId;
    std::string chipName;
    std::string catalogRevision;
    std::int32_t controllerCode = 0;
    std::int32_t chipCode = 0;
    std::int32_t timingClass = 0;
    std::int32_t portCount = 1;
    std::int32_t maxPixelsPerPort = 1024;
    std::int32_t maxPixelsTotal = 0; // 0 = the sum of the port capacities
    std::int32_t sourceControllerNumber = 0;
    std::vector<std::vector<std::uint64_t>> portRoutes; // LampIds per port, in output order
    std::vector<std::int32_t> portLampLimits;            // 0 = the model's default

    // Lamp capacity of port `port`: its own limit when at least 1, else the model's; 0 for a port
    // the controller does not have.
    std::int64_t portCapacity(std::int32_t port) const;
    // Lamp capacity of the whole controller.
    std::int64_t totalCapacity() const;
    // Empty, or one entry per port, each 0..65535 (0 = the model's default).
    bool hasValidPortLampLimits() const;
    // Lamps routed to all ports together.
    std::uint64_t wiredLampCount() const;
    // Same catalogue model, chip profile, capacities and protocol codes; key, names, number, routes
    // and port limits do not count.
    bool sameModelAs(const ControllerRecord& other) const;
};

} // namespace orvane
