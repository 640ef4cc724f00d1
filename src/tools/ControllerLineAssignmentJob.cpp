/*
 * Carries one planning step from input to outcome. A fresh proposal is first turned into the same
 * kind of requests that manual choices give, so both go through moveLinesToDevice, and the row
 * texts and the device overview are derived from that final plan. The input is read and never
 * changed; progress and cancelling go through the PlanningControl, which another thread may watch.
 * Errors end up as text in the outcome, and a cancelled step comes back without any other result.
 */
#include "tools/ControllerLineAssignmentJob.h"

#include "tools/ControllerAssignmentPreview.h"

#include <exception>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace orvane {

namespace {

// Goes by the lines of the document, so an id given twice counts once and an id the document lacks
// adds nothing.
std::uint64_t selectedLamps(const ProjectDocument& document, const std::vector<std::int32_t>& lineIds)
{
    const LineIdSet selected(lineIds.begin(), lineIds.end());
    std::uint64_t lamps = 0;
    for (const LightGraph& line : *document.graphs)
        if (selected.contains(line.id))
            lamps += line.points.size();
    return lamps;
}

std::uint64_t wiredLamps(const std::vector<ControllerRecord>& controllers)
{
    std::uint64_t lamps = 0;
    for (const ControllerRecord& controller : controllers)
        lamps += controller.wiredLampCount();
    return lamps;
}

// What the line rows say of the plan: nothing for a placed line, else the messages about it.
std::vector<QString> rowProblems(const ProjectDocument& document, const std::vector<LinePortRequest>& requests,
                                 const ControllerMappingPlan& plan)
{
    std::unordered_set<std::int32_t> placed;
    for (const ControllerMappingEntry& entry : plan.assignments)
        placed.insert(entry.lineId);
    // Should two lines share an id, emplace keeps the first.
    std::unordered_map<std::int32_t, const LightGraph*> lines;
    for (const LightGraph& line : *document.graphs)
        lines.emplace(line.id, &line);
    std::vector<QString> problems;
    problems.reserve(requests.size());
    // One text per request in the same order, since the page matches them by row. An unplaced line
    // missing from the document makes at() throw, which ends the step as a failure.
    for (const LinePortRequest& request : requests)
        problems.push_back(placed.contains(request.lineId) ? QString()
                                                           : messagesAboutLine(plan, *lines.at(request.lineId)));
    return problems;
}

// The order of `devices` gives the order of the rows. Routes and capacities come from the planned
// record with the same key, while number, existing and chosen are looked up by key in the device
// list, the project and the requests.
std::vector<DeviceOverview> describeDevices(const LineAssignmentInput& input,
                                            const std::vector<ControllerRecord>& devices,
                                            const std::vector<LinePortRequest>& requests,
                                            const ControllerMappingPlan& plan, PlanningControl& control)
{
    const LampLineIndex lineOfLamp(input.document);
    control.advance(0);
    const auto numbers = numbersByKey(devices);
    std::unordered_map<std::string, const ControllerRecord*> planned;
    for (const ControllerRecord& controller : plan.controllers)
        planned.emplace(controller.key, &controller);
    // Taken from the project and not from the plan, whose controllers can include the new devices
    // too.
    std::unordered_set<std::string> existing;
    for (const ControllerRecord& controller : *input.document.controllers)
        existing.insert(controller.key);
    std::unordered_set<std::string> chosen;
    for (const LinePortRequest& request : requests)
        if (!request.controllerKey.empty())
            chosen.insert(request.controllerKey);

    std::vector<DeviceOverview> overview;
    overview.reserve(devices.size());
    for (const ControllerRecord& device : devices) {
        const auto found = planned.find(device.key);
        // A reference into the plan or the device list, both of which outlive the loop, so no
        // routes are copied.
        const ControllerRecord& shown = found == planned.end() ? device : *found->second;
        DeviceOverview row;
        row.number = numbers.at(device.key);
        row.modelName = shown.modelName;
        row.existing = existing.contains(device.key);
        row.chosen = chosen.contains(device.key);
        row.ports.reserve(shown.portRoutes.size());
        for (std::size_t port = 0; port < shown.portRoutes.size(); ++port) {
            const std::vector<std::uint64_t>& route = shown.portRoutes[port];
            row.ports.push_back(PortOverview{routeLineLabels(route, lineOfLamp), route.size(),
                                             shown.portCapacity(static_cast<std::int32_t>(port))});
            // Counting by route length lets long ports move the progress bar further than short
            // ones.
            control.advance(route.size());
        }
        overview.push_back(std::move(row));
    }
    return overview;
}

LineAssignmentOutcome plan(const LineAssignmentInput& input, PlanningControl& control)
{
    LineAssignmentOutcome outcome;
    // The total is an estimate. With 1,000 selected and 5,000 wired lamps, a proposal gives 2,000
    // + 5,000 + 1,000 = 8,000 and a manual step 7,000. Selected lines that are already wired count
    // in both of the last two terms.
    const std::uint64_t lamps = selectedLamps(input.document, input.lines);
    // Each planner places the selected lamps once; the overview reads every route.
    control.setTotal(lamps * (input.propose ? 2 : 1) + wiredLamps(*input.document.controllers) + lamps);

    // Copies, because the input is const and a proposal replaces both lists.
    std::vector<ControllerRecord> devices = input.devices;
    std::vector<LinePortRequest> requests = input.requests;
    if (input.propose) {
        ControllerMappingPlan proposal = editControllerLines(input.document, input.lines, input.model,
                                                             input.preferExisting, input.newKey, true, &control);
        control.advance(0);
        outcome.proposalMessages = std::move(proposal.messages);
        // The proposal's controllers are moved out only after requestsFromPlan has read the
        // proposal.
        requests = requestsFromPlan(input.document, input.lines, proposal);
        devices = std::move(proposal.controllers);
    }
    // The document brings its own controllers along, so only the devices it does not yet hold are
    // passed beside it.
    outcome.plan = moveLinesToDevice(input.document, input.lines, input.model, devicesNewTo(input.document, devices),
                                     requests, &control);
    control.advance(0);
    outcome.rowProblems = rowProblems(input.document, requests, outcome.plan);
    outcome.overview = describeDevices(input, devices, requests, outcome.plan, control);
    // Moved last, since the row texts and the overview above still read both lists.
    outcome.devices = std::move(devices);
    outcome.requests = std::move(requests);
    return outcome;
}

} // namespace

LineAssignmentOutcome runLineAssignment(const LineAssignmentInput& input, PlanningControl& control)
{
    LineAssignmentOutcome outcome;
    try {
        // bad_alloc is caught ahead of its base std::exception to get a readable text of its own.
        outcome = plan(input, control);
    } catch (const std::bad_alloc&) {
        outcome = {};
        outcome.failure = QStringLiteral("内存不足，无法完成分配。");
    } catch (const std::exception& error) {
        outcome = {};
        outcome.failure = QString::fromUtf8(error.what());
    } catch (...) {
        outcome = {};
        outcome.failure = QStringLiteral("发生未知错误。");
    }
    // Looked at after all the ways the plan can end: a cancel replaces a failure text, and a plan
    // that was completed just as the cancel came in is dropped as well.
    if (control.cancelled()) {
        outcome = {};
        outcome.cancelled = true;
    }
    return outcome;
}

} // namespace orvane
