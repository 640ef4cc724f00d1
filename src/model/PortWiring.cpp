/*
 * Assigns lamps to controller ports, where a port's route is the ordered list of its lamp ids, and
 * keeps per-port and whole-controller limits. The plain functions refuse by exception; the try
 * forms wrap them in editErrorOf(), which turns the outcome into an optional message. Wiring and
 * limit changes check everything first, or work on a copy, and touch the document last, so that a
 * refusal leaves the routes as they were. Code that adds a check should keep it ahead of
 * editableControllers() or the final assignment.
 */
#include "model/PortWiring.h"

#include "model/IdSet.h"
#include "model/LampIdentity.h"
#include "model/ProjectLimits.h"
#include "model/Refusal.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

namespace {

// Selections hold no LampId 0: requireValidLampSelection refuses it first.
using LampSet = IdSet;

// A negative index becomes a huge one, so it fails every range check.
std::uint64_t asIndex(std::int32_t value)
{
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

std::int64_t asCount(std::size_t value)
{
    return static_cast<std::int64_t>(value);
}

// Counts the lamps of a route that stay when `lamps` are taken off it, which is what the capacity
// checks need for a move.
std::uint64_t wiredOutside(const std::vector<std::uint64_t>& route, const LampSet& lamps)
{
    return static_cast<std::uint64_t>(
        std::count_if(route.begin(), route.end(), [&](std::uint64_t id) { return !lamps.contains(id); }));
}

void removeFromRoutes(std::vector<ControllerRecord>& controllers, const LampSet& lamps)
{
    for (ControllerRecord& controller : controllers)
        for (auto& route : controller.portRoutes)
            std::erase_if(route, [&](std::uint64_t id) { return lamps.contains(id); });
}

} // namespace

std::int64_t portCapacityAt(const ControllerRecord& controller, std::uint64_t port)
{
    // A negative port count is treated as zero, and a port out of range has capacity 0, so lamps
    // on it fail a limit check instead of reading past the settings. Beyond this test the
    // narrowing cast below is exact.
    if (port >= static_cast<std::uint64_t>(std::max(controller.portCount, 0)))
        return 0;
    return controller.portCapacity(static_cast<std::int32_t>(port));
}

namespace {

// Works on the const document, so a bad target is refused before the controllers are opened for
// editing. The port is checked against `portRoutes`, the list that callers index next, and not
// against `portCount`.
const ControllerRecord& checkTargetPort(const ProjectDocument& document, std::uint64_t controllerIndex,
                                        std::uint64_t portIndex)
{
    if (controllerIndex >= document.controllers->size())
        refuse("请先选择目标控制器及端口。");
    const ControllerRecord& controller = (*document.controllers)[controllerIndex];
    if (portIndex >= controller.portRoutes.size())
        refuse("目标端口无效。");
    return controller;
}

} // namespace

std::vector<std::uint64_t>& resolveTargetPort(ProjectDocument& document, std::uint64_t controllerIndex,
                                              std::uint64_t portIndex)
{
    checkTargetPort(document, controllerIndex, portIndex);
    return document.editableControllers()[controllerIndex].portRoutes[portIndex];
}

void requireValidLampSelection(const ProjectDocument& document, const std::vector<std::uint64_t>& selection)
{
    if (selection.empty())
        refuse("请先选择灯点。");
    // The lines are searched for the selection, not the other way round: a set of every lamp of
    // a large project would cost far more than the few lamps usually wired.
    LampSet missing(selection.size());
    // An id that cannot be inserted a second time is a duplicate and is refused here, before the
    // lines are searched.
    for (std::uint64_t id : selection)
        if (!missing.insert(id))
            refuse("选中灯身份不存在或重复。");
    for (const LightGraph& graph : *document.graphs) {
        // Stops going through the lines as soon as each selected lamp has been found. What the
        // last line resolves is seen by the test after the loop.
        if (missing.size() == 0)
            return;
        for (const LightPoint& point : graph.points)
            missing.erase(point.lampId);
    }
    if (missing.size() != 0)
        refuse("选中灯身份不存在或重复。");
}

// Moves the selection to the end of one port's route, in selection order. Lamps wired elsewhere
// are taken off their old routes, so a lamp does not end up on two ports.
void wireLampsToPort(ProjectDocument& document, const std::vector<std::uint64_t>& selection,
                     std::int32_t controllerIndex, std::int32_t portIndex)
{
    requireValidLampSelection(document, selection);
    requireEditableLampLayers(document, selection);
    const std::uint64_t controllerSlot = asIndex(controllerIndex);
    const std::uint64_t port = asIndex(portIndex);
    const ControllerRecord& target = checkTargetPort(document, controllerSlot, port);

    const LampSet selected = IdSet::of(selection);
    const std::int64_t count = asCount(selection.size());
    {
        // Selected lamps already on this port are not counted twice. With a capacity of 100, 95
        // lamps wired of which 10 are selected, and 12 selected in all, the result is 85 + 12 =
        // 97, which fits.
        const auto others = static_cast<std::int64_t>(wiredOutside(target.portRoutes[port], selected));
        if (others + count > portCapacityAt(target, port))
            refuse("接线超过目标端口容量。");
        std::int64_t othersOnController = 0;
        // The same reckoning over the whole controller: a lamp that moves between two of its ports
        // adds nothing to the total.
        for (const auto& route : target.portRoutes)
            othersOnController += static_cast<std::int64_t>(wiredOutside(route, selected));
        if (count + othersOnController > target.totalCapacity())
            refuse("接线超过整机总容量。");
    }
    // The editable list may be a different vector from the one `target` refers to, so the route is
    // looked up again below. Removal must come before the insert, or it would take out the lamps
    // just added.
    std::vector<ControllerRecord>& controllers = document.editableControllers();
    removeFromRoutes(controllers, selected);
    auto& route = controllers[controllerSlot].portRoutes[port];
    route.insert(route.end(), selection.begin(), selection.end());
}

void wireFromStartLamp(ProjectDocument& document, std::uint64_t startLampId, std::int32_t controllerIndex,
                       std::int32_t portIndex)
{
    // A copy, because the routes it comes from are changed by the move. The start lamp is
    // included: from route 4, 7, 9, 2 with start lamp 9 the tail is 9, 2, and lamps 4 and 7 stay
    // where they are.
    std::vector<std::uint64_t> tail;
    bool found = false;
    for (const ControllerRecord& controller : *document.controllers) {
        for (const auto& route : controller.portRoutes) {
            const auto start = std::find(route.begin(), route.end(), startLampId);
            if (start != route.end()) {
                tail.assign(start, route.end());
                found = true;
                break;
            }
        }
        if (found)
            break;
    }
    if (!found)
        refuse("起点灯尚未接线。");
    // Whatever standard exception the move raises leaves here as a refusal with the same text.
    try {
        wireLampsToPort(document, tail, controllerIndex, portIndex);
    } catch (const std::exception& error) {
        refuse(error.what());
    }
}

// Fills ports from a starting point on, in the order of `lamps`, and goes on to newly made
// controllers when `expand` allows it. One pass of the outer loop fills one controller.
void wireWithAutoControllers(ProjectDocument& document, const std::vector<std::uint64_t>& lamps,
                             std::int32_t controllerIndex, std::int32_t portIndex, bool expand,
                             const ControllerFactory& factory, bool noWrap)
{
    requireValidLampSelection(document, lamps);
    requireEditableLampLayers(document, lamps);
    const LampSet newLamps = IdSet::of(lamps);
    // The fill below only appends, so a lamp that is already wired would end up on two routes.
    for (const ControllerRecord& controller : *document.controllers)
        for (const auto& route : controller.portRoutes)
            if (std::any_of(route.begin(), route.end(), [&](std::uint64_t id) { return newLamps.contains(id); }))
                refuse("自动扩容仅接线尚未分配的新增灯。");

    // All filling happens on this copy; a refusal halfway, even after controllers were added,
    // drops it and leaves the document alone.
    std::vector<ControllerRecord> working = *document.controllers;
    std::int64_t current = controllerIndex;
    std::int64_t port = portIndex;
    // A negative index means the last controller. With no controllers it stays negative, and the
    // loop starts by making one.
    if (current < 0 && !working.empty())
        current = asCount(working.size()) - 1;
    if (current >= asCount(working.size()) || port < 0)
        refuse("当前控制器或端口已不存在。");

    const std::size_t total = lamps.size();
    std::size_t placed = 0;
    while (placed < total) {
        if (current < 0) {
            if (!expand || !factory)
                refuse("控制器容量不足；请启用自动增加控制器或手动增加。");
            // A pass that does not finish the lamps leads to another controller, so this limit
            // also bounds the loop.
            if (working.size() >= kMaxControllers)
                refuse("自动增加控制器将超过工程容量。");
            ControllerRecord added = factory();
            // The fill indexes `portRoutes` by port number, so a new record must bring exactly one
            // route for each port.
            if (added.portCount < 1 || added.portCount > kMaxControllerPorts || added.maxPixelsPerPort < 1
                || added.portRoutes.size() != static_cast<std::size_t>(added.portCount) || added.key.empty())
                refuse("自动增加控制器的型号容量无效。");
            working.push_back(std::move(added));
            current = asCount(working.size()) - 1;
            port = 0;
        }

        ControllerRecord& controller = working[static_cast<std::size_t>(current)];
        // Routes short of the port count come from damaged data; writing past them is never safe.
        if (port >= controller.portCount || controller.maxPixelsPerPort < 1
            || controller.portRoutes.size() < static_cast<std::size_t>(controller.portCount))
            refuse("当前控制器端口容量无效。");
        if (!controller.hasValidPortLampLimits())
            refuse("端口上限设置无效。");
        const std::int64_t capacity = controller.totalCapacity();
        const auto wired = static_cast<std::int64_t>(controller.wiredLampCount());
        // Going on would make `free` negative, and the cast of `take` to an unsigned size would
        // turn that into a huge count. The check on each route's size below guards against the
        // same thing.
        if (wired > capacity)
            refuse("已接灯数超过整机容量。");

        std::int64_t free = capacity - wired;
        for (std::int64_t k = 0; k < controller.portCount; ++k) {
            if (placed == total || free == 0)
                break;
            if (noWrap && port + k >= controller.portCount)
                break;
            // Starts at `port` and wraps around: with 4 ports and a start at 2 the order is 2, 3,
            // 0, 1, while `noWrap` ends it after 3.
            const auto p = static_cast<std::size_t>((port + k) % controller.portCount);
            auto& route = controller.portRoutes[p];
            const std::int64_t portCapacity = portCapacityAt(controller, p);
            if (asCount(route.size()) > portCapacity)
                refuse("当前端口已超过设置容量。");
            // The tightest of three limits wins. With 30 places left on the port, 50 lamps to
            // place and 40 free on the controller, 30 go here, and the next port can then take at
            // most 10.
            const auto take = static_cast<std::size_t>(
                std::min({portCapacity - asCount(route.size()), asCount(total - placed), free}));
            route.insert(route.end(), lamps.begin() + static_cast<std::ptrdiff_t>(placed),
                         lamps.begin() + static_cast<std::ptrdiff_t>(placed + take));
            placed += take;
            free -= asCount(take);
        }
        current = -1; // a further pass needs a new controller
    }
    // Installs a new list instead of changing the old one, so other holders of the old pointer see
    // no change.
    document.controllers = std::make_shared<std::vector<ControllerRecord>>(std::move(working));
}

// Takes the record by value and returns it changed, so the caller's own record is untouched when
// the limits are refused.
ControllerRecord setPortLampLimits(ControllerRecord record, const std::vector<std::int32_t>& limits)
{
    record.portLampLimits = limits;
    if (!record.hasValidPortLampLimits())
        refuse("每口上限须为0至65535，0表示型号默认；设置数量须与端口数一致。");
    for (std::size_t i = 0; i < record.portRoutes.size(); ++i) {
        const std::size_t wired = record.portRoutes[i].size();
        // Uses the limits just set. A route beyond the port count has capacity 0 here, so lamps on
        // it are refused as well. The message numbers ports from 1, so index 0 is P1.
        if (portCapacityAt(record, i) < asCount(wired)) {
            std::string message = "P";
            message.append(std::to_string(i + 1)).append(" 已有 ").append(std::to_string(wired));
            refuse(message.append(" 灯，上限不能小于已接灯数。"));
        }
    }
    // Checked apart from the ports, since the whole controller has a limit of its own.
    if (record.totalCapacity() < static_cast<std::int64_t>(record.wiredLampCount()))
        refuse("已接灯数超过整机总容量。");
    return record;
}

void setModelPortLampLimits(const std::string& modelId, ProjectDocument& document,
                            const std::vector<std::int32_t>& limits)
{
    if (modelId.empty())
        refuse("控制器缺少型号标识，不能设置同型号预设。");
    // Every changed record is worked out before the first is stored, so one controller that cannot
    // take the limits stops the change for all of them. Positions are kept instead of references
    // because the editable list may be another vector.
    std::vector<std::pair<std::size_t, ControllerRecord>> changed;
    const std::vector<ControllerRecord>& controllers = *document.controllers;
    for (std::size_t i = 0; i < controllers.size(); ++i)
        if (controllers[i].modelId == modelId)
            changed.emplace_back(i, setPortLampLimits(controllers[i], limits));
    if (changed.empty())
        refuse("工程中没有该型号控制器。");
    std::vector<ControllerRecord>& editable = document.editableControllers();
    for (auto& [index, record] : changed)
        editable[index] = std::move(record);
}

ControllerRecord applySameModelPreset(const ProjectDocument& document, ControllerRecord record)
{
    if (record.modelId.empty())
        return record;
    const std::vector<ControllerRecord>& controllers = *document.controllers;
    // The first controller of the model stands for its preset. When there is none, the record goes
    // back unchanged.
    const auto existing = std::find_if(controllers.begin(), controllers.end(),
                                       [&](const ControllerRecord& c) { return c.modelId == record.modelId; });
    if (existing == controllers.end())
        return record;
    if (existing->portCount != record.portCount || !existing->hasValidPortLampLimits())
        refuse("工程中同型号预设的端口配置与当前型号不一致，请先检查控制器设置。");
    // Goes through the full check again, because the record may already carry wired lamps that the
    // preset has no room for.
    return setPortLampLimits(std::move(record), existing->portLampLimits);
}

std::optional<std::string> tryWireLampsToPort(ProjectDocument& document, const std::vector<std::uint64_t>& selection,
                                              std::int32_t controllerIndex, std::int32_t portIndex)
{
    return editErrorOf([&] { wireLampsToPort(document, selection, controllerIndex, portIndex); });
}

std::optional<std::string> trySetPortLampLimits(std::int32_t controllerIndex, ProjectDocument& document,
                                                const std::vector<std::int32_t>& limits)
{
    return editErrorOf([&] {
        const std::uint64_t index = asIndex(controllerIndex);
        if (index >= document.controllers->size())
            refuse("请选择有效控制器。");
        // Computed before the list is opened for editing, so refused limits change nothing. The
        // index test above also catches negative values, which asIndex() makes huge.
        ControllerRecord updated = setPortLampLimits((*document.controllers)[index], limits);
        document.editableControllers()[index] = std::move(updated);
    });
}

std::optional<std::string> tryApplySameModelPreset(const std::string& modelId, ProjectDocument& document,
                                                   const std::vector<std::int32_t>& limits)
{
    return editErrorOf([&] { setModelPortLampLimits(modelId, document, limits); });
}

std::optional<std::string> tryReversePortRoute(ProjectDocument& document, std::int32_t controllerIndex,
                                               std::int32_t portIndex)
{
    return editErrorOf([&] {
        auto& route = resolveTargetPort(document, asIndex(controllerIndex), asIndex(portIndex));
        // The route itself serves as the selection here, and it is reversed only after this check
        // has passed: 3, 8, 5 becomes 5, 8, 3.
        requireEditableLampLayers(document, route);
        std::reverse(route.begin(), route.end());
    });
}

std::optional<std::string> tryUnwireLamps(ProjectDocument& document, const std::vector<std::uint64_t>& selection)
{
    return editErrorOf([&] {
        requireValidLampSelection(document, selection);
        requireEditableLampLayers(document, selection);
        // Selected lamps that are on no route are passed over without an error, and the lamps left
        // on a route keep their order.
        removeFromRoutes(document.editableControllers(), IdSet::of(selection));
    });
}

std::optional<std::string> tryWireFromStartLamp(ProjectDocument& document, std::uint64_t startLampId,
                                                std::int32_t controllerIndex, std::int32_t portIndex)
{
    return editErrorOf([&] { wireFromStartLamp(document, startLampId, controllerIndex, portIndex); });
}

std::optional<std::string> tryWireWithAutoControllers(ProjectDocument& document,
                                                      const std::vector<std::uint64_t>& lamps,
                                                      std::int32_t controllerIndex, std::int32_t portIndex,
                                                      bool expand, const ControllerFactory& factory, bool noWrap)
{
    return editErrorOf(
        [&] { wireWithAutoControllers(document, lamps, controllerIndex, portIndex, expand, factory, noWrap); });
}

} // namespace orvane
