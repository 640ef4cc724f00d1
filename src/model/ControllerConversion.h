#pragma once

#include "model/ControllerAssignment.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// The device and port the user chose for one line.
struct LinePortRequest {
    std::int32_t lineId = 0;
    std::string controllerKey; // an existing controller or one of the new devices
    std::int32_t port = 0;
};

// Takes the selected lines off their ports and puts each on the port requested for it. New devices
// of the model are appended whether or not a line goes to them.
ControllerMappingPlan moveLinesToDevice(const ProjectDocument& document, const std::vector<std::int32_t>& lineIds,
                                        const ControllerRecord& model, const std::vector<ControllerRecord>& newDevices,
                                        const std::vector<LinePortRequest>& requests,
                                        PlanningControl* control = nullptr);

// Replaces the selected controllers by controllers of the model, carrying every route over whole.
// A controller that fits keeps its port layout; one that does not is packed, and further
// controllers of the model take the routes that do not fit.
ControllerMappingPlan convertControllerModel(const ProjectDocument& document,
                                             const std::vector<std::string>& controllerKeys,
                                             const ControllerRecord& model, const ControllerKeyGenerator& newKey);

} // namespace orvane
