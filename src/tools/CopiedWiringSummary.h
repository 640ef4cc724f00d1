#pragma once

#include "model/CopiedWiring.h"
#include "model/ProjectDocument.h"

#include <QString>

#include <cstdint>

namespace orvane {

// The line the copied-wiring options show under their controls: which controller ports take how
// many of `lampCount` new lamps, and how many controllers are added. With wiring off it says that
// only lamps are made. Throws std::invalid_argument with the planner's text when the options
// cannot be planned.
QString copiedWiringSummary(const ProjectDocument& document, std::uint64_t lampCount,
                            const CopiedWiringOptions& options, const ControllerRecord& drawingTemplate);

} // namespace orvane
