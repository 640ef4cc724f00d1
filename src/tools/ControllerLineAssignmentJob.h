#pragma once

#include "model/ControllerAssignment.h"
#include "model/ControllerConversion.h"
#include "model/ProjectDocument.h"

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// The work behind the line assignment page, free of widgets, so that it can run on a worker over
// the page's own copy of the project.

namespace orvane {

struct LineAssignmentInput {
    ProjectDocument document;
    std::vector<std::int32_t> lines;
    ControllerRecord model; // the chosen model and chip with the project's preset
    // A fresh proposal replaces `devices` and `requests`; otherwise they are planned as they are.
    bool propose = false;
    bool preferExisting = true;
    ControllerKeyGenerator newKey;
    std::vector<ControllerRecord> devices;
    std::vector<LinePortRequest> requests;
};

// One port of the device overview.
struct PortOverview {
    QString lines; // routeLineLabels
    std::uint64_t lamps = 0;
    std::int64_t capacity = 0;
};

// One device of the overview: as the plan has it, or as it is when the plan lacks it.
struct DeviceOverview {
    std::int32_t number = 0; // display number among the devices
    std::string modelName;
    bool existing = false; // the project already holds it
    bool chosen = false;   // a line is meant to go to it
    std::vector<PortOverview> ports;
};

struct LineAssignmentOutcome {
    bool cancelled = false;
    QString failure; // the work stopped on an error; nothing else is set
    std::vector<std::string> proposalMessages;
    std::vector<ControllerRecord> devices;
    std::vector<LinePortRequest> requests;
    ControllerMappingPlan plan;
    std::vector<QString> rowProblems; // one per request: empty when the plan placed its line
    std::vector<DeviceOverview> overview;
};

// Proposes when asked, plans the requests and describes the result. Never throws; a cancelled
// control ends it early with `cancelled` set. Counts the lamps it works through on the control,
// whose total it sets.
LineAssignmentOutcome runLineAssignment(const LineAssignmentInput& input, PlanningControl& control);

} // namespace orvane
