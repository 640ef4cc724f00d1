#pragma once

#include "model/ProjectDocument.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// How lamps made by copying or arraying are wired.
struct CopiedWiringOptions {
    enum Mode : std::int32_t {
        ContinuePort = 0,  // after the chosen port's lamps, then on the following empty ports
        NextFreePort = 1,  // from the first empty port after the chosen one
        NewControllers = 2,
        NoWiring = 3,
    };

    std::int32_t mode = ContinuePort;
    std::int32_t controllerIndex = -1; // -1: none; new controllers come from the template
    std::int32_t portIndex = 0;
    bool expand = false; // add controllers of the same model while lamps remain
};

struct CopiedWiringSegment {
    std::uint64_t controller = 0; // index in the controller list after the new ones are appended
    std::uint64_t port = 0;
    std::uint64_t count = 0;
};

// Which new lamps go to which port; the lamps are dealt to the segments in order.
struct CopiedWiringPlan {
    std::vector<CopiedWiringSegment> segments;
    ControllerRecord controllerTemplate; // the model of every new controller: no key, no number, empty routes
    std::uint64_t newControllers = 0;

    bool empty() const { return segments.empty() && newControllers == 0; }
};

using ControllerKeyFactory = std::function<std::string()>;

// The options pointed at the one port on which all the wired lamps of the selection lie.
CopiedWiringOptions suggestCopiedWiring(const ProjectDocument& document, const std::vector<std::uint64_t>& lamps,
                                        CopiedWiringOptions options);

// Throws std::invalid_argument when the lamps cannot be placed as the options ask.
CopiedWiringPlan planCopiedWiring(const ProjectDocument& document, std::uint64_t lampCount,
                                  const CopiedWiringOptions& options, const ControllerRecord& controllerTemplate);

void requireValidModelCapacity(const ControllerRecord& record);

// Appends segments for `controller` (at `slot` in the final list) from `start` on, taking lamps off
// `remaining`. Only empty ports take lamps, and the start port too when `continueStart` is set.
void planControllerPorts(CopiedWiringPlan& plan, std::uint64_t& remaining, const ControllerRecord& controller,
                         std::uint64_t slot, std::int32_t start, bool continueStart);

// Wires the new lamps, in order, as the plan for them says. Returns the refusal text, and then the
// document is unchanged.
std::optional<std::string> applyCopiedWiring(ProjectDocument& document, const std::vector<std::uint64_t>& lamps,
                                             const CopiedWiringOptions& options,
                                             const ControllerRecord& controllerTemplate,
                                             const ControllerKeyFactory& keyFactory);

} // namespace orvane
