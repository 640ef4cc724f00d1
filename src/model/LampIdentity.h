#pragma once

#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {


// Refuses NaN, infinities and magnitudes above 1e9.
void requireFiniteCoordinate(double value);

// The LampId of every line lamp: lines in document order, lamps in line order.
std::vector<std::uint64_t> graphLampOrder(const ProjectDocument& document);

// Last step of every command that adds, removes or reorders line lamps: refuses a timeline that
// would exceed the colour-sample limit, else re-points every frame through one lamp-slot mapping
// so each surviving lamp keeps its colour and no colour data is copied.
void checkColorCapacity(ProjectDocument& document, const std::vector<std::uint64_t>& previousOrder);

// The same for a command that keeps the line lamps in their order: it removed the lamps at
// `removedSlots` (ascending slots of the previous lamp order of `previousCount` lamps) and may have
// appended new lamps after the rest. Every line lamp must have a LampId, and the LampIds must be
// unique, as in every valid document; the mapping then equals the one checkColorCapacity builds,
// without reading the lamps.
void checkColorCapacityInOrder(ProjectDocument& document, std::uint64_t previousCount,
                               const std::vector<std::uint64_t>& removedSlots);

inline constexpr const char* kLockedLayerSelectionMessage = "接线或编辑范围包含隐藏或锁定图层的灯。";

// Every line that holds one of the given lamps must sit on an editable lamp layer.
void requireEditableLampLayers(const ProjectDocument& document, const std::vector<std::uint64_t>& lampIds);

// Identity for a newly drawn or copied line: largest id + 1 (at least 0).
std::int32_t nextLineId(const ProjectDocument& document);
// First of `count` consecutive identities for pasted lines: largest id (at least 0) + 1.
std::int32_t firstPastedLineId(const ProjectDocument& document, std::uint64_t count);

// Files can carry lines without an identity or with one an earlier line already has. Each such
// line gets the largest identity in use plus one, so the file opens and commands that find lines
// by identity cannot hit the wrong one. `idPresent[i]` tells whether line i carried an identity.
void repairLineIdentities(std::vector<LightGraph>& graphs, const std::vector<bool>& idPresent);

// Runs an editing command as an edit body: no text when it returns, else the exception's text.
std::optional<std::string> editErrorOf(const std::function<void()>& command);

// The active lamp layer, which must be an editable lamp layer; `message` otherwise.
const DesignLayer& requireActiveLampLayer(const ProjectDocument& document, const char* message);

} // namespace orvane
