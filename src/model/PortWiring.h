#pragma once

#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {


// Makes a controller ready to be appended when automatic wiring runs out of room.
using ControllerFactory = std::function<ControllerRecord()>;

// Capacity of `port` as wiring sees it: 0 for a port the controller does not have.
std::int64_t portCapacityAt(const ControllerRecord& controller, std::uint64_t port);

// The route of the given port in the document's (detached) controller list.
std::vector<std::uint64_t>& resolveTargetPort(ProjectDocument& document, std::uint64_t controllerIndex,
                                              std::uint64_t portIndex);

// A non-empty selection of distinct LampIds that line lamps carry.
void requireValidLampSelection(const ProjectDocument& document, const std::vector<std::uint64_t>& selection);

// Moves the selected lamps, in selection order, to the end of the port's route.
void wireLampsToPort(ProjectDocument& document, const std::vector<std::uint64_t>& selection,
                     std::int32_t controllerIndex, std::int32_t portIndex);

// Moves the start lamp and the lamps after it on its route to the end of the target port.
void wireFromStartLamp(ProjectDocument& document, std::uint64_t startLampId, std::int32_t controllerIndex,
                       std::int32_t portIndex);

// Spreads unwired lamps over the free capacity of the controller from the port on (wrapping to port 0
// unless `noWrap`), then over controllers from `factory` when `expand` is set. A negative controller
// index means the last controller.
void wireWithAutoControllers(ProjectDocument& document, const std::vector<std::uint64_t>& lamps,
                             std::int32_t controllerIndex, std::int32_t portIndex, bool expand,
                             const ControllerFactory& factory, bool noWrap);

// The record with the new per-port limits; refused when a port or the controller would hold more
// lamps than the limits allow.
ControllerRecord setPortLampLimits(ControllerRecord record, const std::vector<std::int32_t>& limits);

// Sets the limits of every controller of the model, or of none when one refuses.
void setModelPortLampLimits(const std::string& modelId, ProjectDocument& document,
                            const std::vector<std::int32_t>& limits);

// A new controller takes the limits of the project's first controller of its model.
ControllerRecord applySameModelPreset(const ProjectDocument& document, ControllerRecord record);

// Edit bodies for ProjectSession::editDocument.
std::optional<std::string> tryWireLampsToPort(ProjectDocument& document, const std::vector<std::uint64_t>& selection,
                                              std::int32_t controllerIndex, std::int32_t portIndex);
std::optional<std::string> trySetPortLampLimits(std::int32_t controllerIndex, ProjectDocument& document,
                                                const std::vector<std::int32_t>& limits);
std::optional<std::string> tryApplySameModelPreset(const std::string& modelId, ProjectDocument& document,
                                                   const std::vector<std::int32_t>& limits);
std::optional<std::string> tryReversePortRoute(ProjectDocument& document, std::int32_t controllerIndex,
                                               std::int32_t portIndex);
std::optional<std::string> tryUnwireLamps(ProjectDocument& document, const std::vector<std::uint64_t>& selection);
std::optional<std::string> tryWireFromStartLamp(ProjectDocument& document, std::uint64_t startLampId,
                                                std::int32_t controllerIndex, std::int32_t portIndex);
std::optional<std::string> tryWireWithAutoControllers(ProjectDocument& document,
                                                      const std::vector<std::uint64_t>& lamps,
                                                      std::int32_t controllerIndex, std::int32_t portIndex,
                                                      bool expand, const ControllerFactory& factory, bool noWrap);

} // namespace orvane
